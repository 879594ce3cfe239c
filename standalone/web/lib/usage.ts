// The Usage page's figures and formats, apart from how they are drawn.
export type UsageRange = "24h" | "7d" | "30d";
export const RANGE_HOURS: Record<UsageRange, number> = { "24h": 24, "7d": 168, "30d": 720 };

// Tokens, compact: plain below 1,000, "k" with one decimal below a million,
// then "M" and "B" with two.
export function formatUsageTokens(n: number): string {
  if (n < 1_000) return String(n);
  if (n < 1_000_000) return `${(n / 1_000).toFixed(1)}k`;
  if (n < 1_000_000_000) return `${(n / 1_000_000).toFixed(2)}M`;
  return `${(n / 1_000_000_000).toFixed(2)}B`;
}

export function formatMoney(usd: number): string {
  if (usd === 0) return "$0";
  const a = Math.abs(usd);
  if (a < 0.0001) return `$${usd.toPrecision(2)}`;
  if (a < 0.01) return `$${usd.toFixed(4)}`;
  if (a < 1) return `$${usd.toFixed(3)}`;
  return `$${usd.toFixed(2)}`;
}

export function formatAvgLatency(ms: number): string {
  if (!(ms > 0)) return "—";
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}

export function formatLogLatency(ms: number): { text: string; tone: "red" | "yellow" | "plain" } {
  const text = ms >= 1000 ? `${(ms / 1000).toFixed(1)}s` : `${ms}ms`;
  return { text, tone: ms > 10_000 ? "red" : ms > 3_000 ? "yellow" : "plain" };
}

export interface RateInput {
  completion_tokens?: number | null;
  latency_ms?: number | null;
  ttft_ms?: number | null;
}

// Output tokens per second after the first token, or null when the request
// gives no measurable decode window (under 2 ms per output token).
export function requestRate(r: RateInput): number | null {
  const out = r.completion_tokens ?? 0;
  const latency = r.latency_ms ?? 0;
  const ttft = r.ttft_ms;
  if (!(out > 0) || !(latency > 0)) return null;
  if (ttft === null || ttft === undefined || !(ttft >= 0) || !(ttft < latency)) return null;
  const window = latency - ttft;
  if (window < 2 * out) return null;
  return (1000 * out) / window;
}

export function formatRate(rate: number | null | undefined): string {
  return rate === null || rate === undefined ? "—" : rate.toFixed(1);
}

export function timeAgo(ts: string, now: number = Date.now()): string {
  const t = new Date(ts).getTime();
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return new Date(t).toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

export interface BackendLatencyRow {
  avg_ms: number;
  requests: number;
}

export function weightedLatency(rows: BackendLatencyRow[]): number {
  const requests = rows.reduce((a, r) => a + r.requests, 0);
  if (requests === 0) return 0;
  return Math.round(rows.reduce((a, r) => a + r.avg_ms * r.requests, 0) / requests);
}

export interface SpeedRow {
  decode_tok_s?: number | null;
  decode_completion_tokens?: number | null;
}

// Completion tokens over the time spent decoding them, across backends.
export function averageSpeed(rows: SpeedRow[]): number | null {
  const tokens = rows.reduce((a, r) => a + (r.decode_completion_tokens ?? 0), 0);
  const seconds = rows
    .filter((r) => (r.decode_tok_s ?? 0) > 0)
    .reduce((a, r) => a + (r.decode_completion_tokens ?? 0) / (r.decode_tok_s as number), 0);
  return seconds > 0 ? tokens / seconds : null;
}

// "backend__model": the model as the headline and the backend below it.
export function splitModelName(name: string): { main: string; sub: string | null } {
  const last = name.lastIndexOf("__");
  if (last < 0) return { main: name, sub: null };
  return { main: name.slice(last + 2), sub: name.slice(0, name.indexOf("__")) };
}

export interface CostRow {
  requests: number;
  prompt_tokens?: number;
  completion_tokens?: number;
  input_cost_usd: number;
  output_cost_usd: number;
  priced_requests?: number | null;
  unpriced_requests?: number | null;
}

export interface CostCell {
  estimate: boolean;
  amount: string;
  detail: string | null;
  tooltip: string;
}

export function costCell(r: CostRow): CostCell {
  const cost = r.input_cost_usd + r.output_cost_usd;
  const known = (r.priced_requests ?? null) !== null || (r.unpriced_requests ?? null) !== null;
  const priced = r.priced_requests ?? 0;
  const unpriced = r.unpriced_requests ?? 0;
  const none = known ? priced === 0 && unpriced > 0 : cost === 0;
  if (none) {
    return {
      estimate: false,
      amount: "—",
      detail: null,
      tooltip: known
        ? `estimate unavailable — ${priced} priced, ${unpriced} unpriced`
        : "no cost recorded for this backend in the rollup window",
    };
  }
  let detail =
    known && unpriced === 0 && cost === 0
      ? "free or zero tokens"
      : `${formatMoney(r.input_cost_usd)} / ${formatMoney(r.output_cost_usd)}`;
  if (unpriced > 0) detail += ` · partial · ${unpriced} unpriced`;
  const lines = [
    `input ${formatMoney(r.input_cost_usd)} (${(r.prompt_tokens ?? 0).toLocaleString()} tokens)`,
    `output ${formatMoney(r.output_cost_usd)} (${(r.completion_tokens ?? 0).toLocaleString()} tokens)`,
  ];
  if (known) {
    let line = `${priced} of ${r.requests} requests priced`;
    if (unpriced > 0) line += ` · ${unpriced} with no price on record`;
    lines.push(line);
  } else {
    lines.push("per-backend rollup — pricing coverage is reported per model, not per backend");
  }
  return { estimate: true, amount: formatMoney(cost), detail, tooltip: lines.join("\n") };
}

export interface LogCostRow {
  model_id: string;
  served_model?: string | null;
  cost_usd?: number | null;
  price_status?: string | null;
  price_source?: string | null;
  price_pattern?: string | null;
  input_rate_per_m?: number | null;
  output_rate_per_m?: number | null;
}

// The log's cost cell: the text, whether it is muted, and its tooltip.
export function logCost(r: LogCostRow): { text: string; muted: boolean; tooltip: string } {
  if (r.cost_usd === null || r.cost_usd === undefined) {
    return {
      text: "—",
      muted: true,
      tooltip:
        r.price_status === "no_usage"
          ? "no token counts were reported, so a token-based price cannot be calculated"
          : "recorded before the pricing snapshot — no stored cost",
    };
  }
  const model = r.served_model || r.model_id;
  const amount = formatMoney(r.cost_usd);
  let text: string;
  let muted: boolean;
  let first: string;
  if (r.price_status === "estimated") {
    text = `~${amount}`;
    muted = true;
    first = `base estimate for ${model}; no specific model rate matched`;
  } else if (r.price_status === "known") {
    text = amount;
    muted = false;
    first = `priced from ${model} (${r.price_pattern || "catalog pattern"}), captured when the request finished`;
  } else {
    text = `~${amount}`;
    muted = true;
    first = "legacy estimate — priced from the requested id (no served model recorded)";
  }
  const lines = [first, r.price_source || "catalog rate"];
  if (typeof r.input_rate_per_m === "number" && typeof r.output_rate_per_m === "number") {
    lines.push(`$${r.input_rate_per_m}/M input · $${r.output_rate_per_m}/M output`);
  }
  return { text, muted, tooltip: lines.join("\n") };
}

// The cost note: shown when the by-model rollup starts inside the range.
export function costNote(startedAt: string | null | undefined, range: UsageRange, now: number = Date.now()) {
  if (!startedAt) return null;
  const t = Date.parse(startedAt.includes("T") || startedAt.endsWith("Z") ? startedAt : `${startedAt.replace(" ", "T")}Z`);
  if (Number.isNaN(t)) return null;
  if (t <= now - RANGE_HOURS[range] * 3_600_000) return null;
  const day = new Date(t).toLocaleDateString("en-US", { month: "short", day: "numeric", timeZone: "UTC" });
  return {
    text: `priced history from ${day}`,
    tooltip: `Cost totals are summed from hourly rollups that start at ${startedAt}. Requests in this range older than that carry no cost, so the amounts above cover only part of the selected window.`,
  };
}

// Chart labels: local hour and minute for a day, else the UTC month and day.
export function bucketLabel(bucket: string, range: UsageRange): string {
  const t = Date.parse(bucket.length === 10 ? `${bucket}T00:00:00Z` : bucket);
  if (Number.isNaN(t)) return bucket;
  if (range === "24h") return new Date(t).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  return new Date(t).toLocaleDateString("en-US", { month: "short", day: "numeric", timeZone: "UTC" });
}

export interface LogDetail {
  prompt_raw?: string | null;
  response_raw?: string | null;
}

// Stored prompt and response together above 800 characters open full-window.
export function detailIsLarge(d: LogDetail): boolean {
  return (d.prompt_raw?.length ?? 0) + (d.response_raw?.length ?? 0) > 800;
}

export type PromptView =
  | { kind: "messages"; messages: { role: string; text: string }[] }
  | { kind: "unparsed" }
  | { kind: "empty" };

export function promptView(raw: string | null | undefined): PromptView {
  if (!raw) return { kind: "empty" };
  try {
    const parsed = JSON.parse(raw) as { messages?: unknown };
    if (!parsed || !Array.isArray(parsed.messages)) return { kind: "unparsed" };
    return {
      kind: "messages",
      messages: parsed.messages.map((m: unknown) => {
        const msg = (m ?? {}) as { role?: unknown; content?: unknown };
        const role = typeof msg.role === "string" ? msg.role : "";
        const text =
          typeof msg.content === "string"
            ? msg.content
            : msg.content === undefined || msg.content === null
              ? "(tool call)"
              : JSON.stringify(msg.content, null, 2);
        return { role: role.charAt(0).toUpperCase() + role.slice(1), text };
      }),
    };
  } catch {
    return { kind: "unparsed" };
  }
}

export function responseView(raw: string | null | undefined): string | null {
  if (!raw) return null;
  try {
    const parsed = JSON.parse(raw) as { choices?: { message?: { content?: unknown } }[] };
    const c = parsed?.choices?.[0]?.message?.content;
    if (typeof c === "string") return c;
  } catch {
    // shown raw
  }
  return raw;
}
