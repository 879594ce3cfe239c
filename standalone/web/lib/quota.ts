// The API Keys page's monthly quota panel: the value sent, the derived
// weekly and five-hour figures, and how counts are shown.
export const QUOTA_UNITS = { K: 1_000, M: 1_000_000, B: 1_000_000_000 } as const;
export type QuotaUnit = keyof typeof QUOTA_UNITS;

// null for an empty input, else max(0, floor(input × unit)). The product is
// rounded to a millionth first, so 2.3 M gives 2,300,000 and not the
// 2,299,999 that binary floating point would floor to.
export function quotaValue(input: string, unit: QuotaUnit): number | null {
  if (input.trim() === "") return null;
  const n = Number(input);
  if (!Number.isFinite(n)) return null;
  const product = Math.round(n * QUOTA_UNITS[unit] * 1e6) / 1e6;
  return Math.max(0, Math.floor(product));
}

export function weeklyQuota(value: number): number {
  return Math.max(Math.round(Math.floor((7 * value) / 30) / 1e6) * 1e6, 1e6);
}

export function fiveHourQuota(value: number): number {
  return Math.max(Math.round(Math.floor(value / 144) / 1e5) * 1e5, 1e5);
}

export function formatQuota(n: number | null | undefined): string {
  if (n === null || n === undefined) return "unlimited";
  if (n >= 1e9 && n % 1e9 === 0) return `${n / 1e9} B`;
  if (n >= 1e6 && n % 1e6 === 0) return `${n / 1e6} M`;
  if (n >= 1e3 && n % 1e3 === 0) return `${n / 1e3} K`;
  return n.toLocaleString();
}

// A loaded quota in the largest unit that divides it exactly; a count that
// none divides is shown in thousands with its fraction.
export function quotaInput(n: number | null | undefined): { input: string; unit: QuotaUnit } {
  if (n === null || n === undefined) return { input: "", unit: "M" };
  for (const unit of ["B", "M", "K"] as const) {
    if (n % QUOTA_UNITS[unit] === 0) return { input: String(n / QUOTA_UNITS[unit]), unit };
  }
  return { input: String(n / 1000), unit: "K" };
}
