// The Dashboard's figures, apart from how they are drawn.
export const HISTOGRAM_BUCKETS = [
  { label: "<100ms", from: 0, to: 100 },
  { label: "100-500ms", from: 100, to: 500 },
  { label: "0.5-1s", from: 500, to: 1000 },
  { label: "1-3s", from: 1000, to: 3000 },
  { label: "3-10s", from: 3000, to: 10000 },
  { label: "10-30s", from: 10000, to: 30000 },
  { label: "30s+", from: 30000, to: Infinity },
] as const;

// Successful rows (status below 400) binned by latency; each bucket holds
// its lower bound and not its upper one.
export function latencyHistogram(rows: { status_code: number; latency_ms: number }[]) {
  const counts = HISTOGRAM_BUCKETS.map((b) => ({ label: b.label, count: 0 }));
  let successful = 0;
  for (const r of rows) {
    if (!(r.status_code < 400)) continue;
    successful += 1;
    const i = HISTOGRAM_BUCKETS.findIndex((b) => r.latency_ms >= b.from && r.latency_ms < b.to);
    if (i >= 0) counts[i].count += 1;
  }
  return { buckets: counts, successful };
}

export type RateTone = "green" | "amber" | "red";

export function successRate(total: number, errors: number): { text: string; tone: RateTone } {
  const ok = total - errors;
  const rate = total > 0 ? (ok / total) * 100 : 0;
  const tone: RateTone = rate >= 99 ? "green" : rate >= 95 ? "amber" : "red";
  return { text: `${rate.toFixed(1)}%`, tone };
}

export interface HardwareInfo {
  chip?: string;
  total_ram_gb?: number;
  gpu_cores?: number;
  perf_cores?: number;
  eff_cores?: number;
}

export function dashboardHardwareLine(v: HardwareInfo | null | undefined): string | null {
  if (!v || typeof v !== "object") return null;
  const perf = v.perf_cores ?? 0;
  const eff = v.eff_cores ?? 0;
  let line = `${v.chip ?? ""} · ${v.total_ram_gb ?? 0} GB`;
  if ((v.gpu_cores ?? 0) > 0) line += ` · ${v.gpu_cores} GPU cores`;
  if (perf > 0 || eff > 0) line += ` · ${perf + eff} CPU cores`;
  if (eff > 0) line += ` (${perf}P+${eff}E)`;
  return line;
}

// Backend names on the percentile chart: at most 14 characters.
export function shortBackend(name: string): string {
  return name.length > 14 ? `${name.slice(0, 13)}…` : name;
}

export function latencyAxis(ms: number): string {
  return ms >= 1000 ? `${(ms / 1000).toFixed(0)}s` : `${ms}ms`;
}

export function latencyTooltip(ms: number): string {
  return ms >= 1000 ? `${(ms / 1000).toFixed(1)}s` : `${ms}ms`;
}

// A stored request or response: indented JSON when it parses, else as is.
export function prettyRaw(raw: string): string {
  try {
    return JSON.stringify(JSON.parse(raw), null, 2);
  } catch {
    return raw;
  }
}
