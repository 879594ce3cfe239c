// The Settings page's figures: stored values read back with their defaults,
// the context choices, the two-request cap by memory and the memory modes.
export const CONTEXT_CHOICES = [
  { label: "16K", tokens: 16000 },
  { label: "32K", tokens: 32000 },
  { label: "64K", tokens: 64000 },
  { label: "80K", tokens: 80000 },
  { label: "100K", tokens: 100000 },
  { label: "132K", tokens: 132000 },
] as const;

export type MemoryMode = "balanced" | "long" | "compact" | "full";

export const MEMORY_MODES: { id: MemoryMode; title: string; detail: string; server: string; k: string; v: string }[] = [
  { id: "balanced", title: "Balanced", detail: "Recommended for daily use. Good quality and speed.", server: "mainline", k: "q8_0", v: "q8_0" },
  {
    id: "long",
    title: "Long memory",
    detail: "Uses less memory for larger windows. Good for Macs with 16–24 GB RAM.",
    server: "mainline",
    k: "q4_0",
    v: "q4_0",
  },
  {
    id: "compact",
    title: "Maximum savings",
    detail: "Best when memory is tight. Slower to read large prompts.",
    server: "turboquant",
    k: "q8_0",
    v: "turbo3",
  },
  {
    id: "full",
    title: "Full precision",
    detail: "Best quality, highest memory use. Fastest for large contexts on Apple Silicon.",
    server: "mainline",
    k: "f16",
    v: "f16",
  },
];

export interface SettingRow {
  key: string;
  value: unknown;
}

export function settingValue(rows: SettingRow[] | undefined, key: string): unknown {
  return rows?.find((r) => r.key === key)?.value;
}

// A numeric setting that is missing or not a finite number reads as its default.
export function numberSetting(rows: SettingRow[] | undefined, key: string, fallback: number): number {
  const v = settingValue(rows, key);
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

export function textSetting(rows: SettingRow[] | undefined, key: string, fallback: string): string {
  const v = settingValue(rows, key);
  return typeof v === "string" ? v : fallback;
}

// The choice nearest to a stored context (64K for 0); ties go to 64K when it
// is among them, else to the smaller choice.
export function nearestContext(stored: number): number {
  if (stored === 0) return 64000;
  let best: number[] = [];
  let bestDiff = Infinity;
  for (const c of CONTEXT_CHOICES) {
    const d = Math.abs(c.tokens - stored);
    if (d < bestDiff) {
      bestDiff = d;
      best = [c.tokens];
    } else if (d === bestDiff) {
      best.push(c.tokens);
    }
  }
  if (best.includes(64000)) return 64000;
  return Math.min(...best);
}

export function contextLabel(tokens: number): string {
  return CONTEXT_CHOICES.find((c) => c.tokens === tokens)?.label ?? `${Math.round(tokens / 1000)}K`;
}

// The machine's memory in whole GB: the gateway's host read-out (GET
// /api/system-info), which the Model Shop reads too, so both show one figure.
// Only while the read-out is missing or unknown (0) does the hardware setting
// the companion stores stand in, and without that 16.
export function machineMemoryGb(
  systemInfo: { totalRamGb?: unknown } | null | undefined,
  hwSetting: { total_ram_gb?: unknown } | null | undefined,
): number {
  const host = Number(systemInfo?.totalRamGb);
  if (Number.isFinite(host) && host > 0) return host;
  const stored = hwSetting?.total_ram_gb;
  return typeof stored === "number" && Number.isFinite(stored) ? stored : 16;
}

// The largest context two parallel requests may use on a Mac with this much memory.
export function twoRequestCap(memoryGb: number): number {
  if (memoryGb < 16) return 32000;
  if (memoryGb < 24) return 64000;
  if (memoryGb < 32) return 80000;
  return 132000;
}

export function detectMemoryMode(server: string, k: string, v: string): MemoryMode {
  if (server === "turboquant" || k.startsWith("turbo") || v.startsWith("turbo")) return "compact";
  if (k === "f16" || k === "bf16") return "full";
  if (k === "q4_0" && v === "q4_0") return "long";
  return "balanced";
}

// A port the companion accepts: an integer from 1024 to 65535.
export function validPort(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1024 && n <= 65535 ? n : null;
}

// "<engine> · <size>": one decimal GB from 10^9 bytes, else whole MB.
export function formatDiskSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}
