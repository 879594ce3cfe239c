"use client";
// Usage: tokens, estimated cost, latency and generation speed over a range,
// breakdowns by model, backend and API key, and a paged log of recent
// requests whose stored prompt and response can be opened. It only reads.
import clsx from "clsx";
import { ChevronDown, ChevronRight, Loader2, Maximize2, X } from "lucide-react";
import dynamic from "next/dynamic";
import { Fragment, useEffect, useState, type ReactNode } from "react";
import useSWR from "swr";
import CopyButton from "@/components/CopyButton";
import Panel, { PageHead, buttonClass } from "@/components/Panel";
import StatusBadge from "@/components/StatusBadge";
import { apiFetch } from "@/lib/api";
import { prettyRaw } from "@/lib/dashboard";
import {
  averageSpeed,
  bucketLabel,
  costCell,
  costNote,
  detailIsLarge,
  formatAvgLatency,
  formatLogLatency,
  formatMoney,
  formatRate,
  formatUsageTokens,
  logCost,
  promptView,
  requestRate,
  responseView,
  splitModelName,
  timeAgo,
  weightedLatency,
  type UsageRange,
} from "@/lib/usage";

const TokenBars = dynamic(() => import("../_usage/Charts").then((m) => m.TokenBars), { ssr: false });
const RequestsAndTokens = dynamic(() => import("../_usage/Charts").then((m) => m.RequestsAndTokens), { ssr: false });

const PAGE_SIZE = 50;
const COST_HEADER_TIP =
  "Cost is a token-based estimate from provider rates and/or local cloud-equivalent assumptions — not a billing invoice. Rows with no price on record show '—'.";
const DOTS = ["#60a5fa", "#34d399", "#fbbf24", "#f472b6", "#a78bfa", "#22d3ee", "#f87171", "#a3e635", "#fb923c", "#e879f9"];

interface MetricRow {
  bucket: string;
  tokens: number;
  requests: number;
}
interface BreakdownRow {
  name: string;
  requests: number;
  tokens: number;
  prompt_tokens: number;
  completion_tokens: number;
  avg_ttft_ms?: number | null;
  avg_latency_ms?: number | null;
  decode_tok_s?: number | null;
  decode_completion_tokens?: number | null;
  input_cost_usd: number;
  output_cost_usd: number;
  priced_requests?: number | null;
  unpriced_requests?: number | null;
}
interface Stats {
  summary?: { tokens: number; requests: number; input_cost_usd: number; output_cost_usd: number };
  by_model: BreakdownRow[];
  by_backend: BreakdownRow[];
  by_key: BreakdownRow[];
  pricing?: { priced_requests: number; unpriced_requests: number };
  pricing_rollup_started_at?: string;
}
interface LogRow {
  id: string;
  seq: number;
  ts: string;
  model_id: string;
  served_model?: string | null;
  server_id: string;
  api_key_name?: string | null;
  prompt_tokens: number;
  completion_tokens: number;
  cost_usd?: number | null;
  price_status?: string | null;
  price_source?: string | null;
  price_pattern?: string | null;
  input_rate_per_m?: number | null;
  output_rate_per_m?: number | null;
  latency_ms: number;
  ttft_ms?: number | null;
  status_code: number;
  error_type?: string | null;
  error_message?: string | null;
}
interface LogDetail extends LogRow {
  prompt_raw?: string | null;
  response_raw?: string | null;
  total_tokens?: number | null;
}
interface Latency {
  by_backend: { avg_ms: number; requests: number }[];
  by_client: { api_key_name: string; requests: number }[];
}

function Cell({
  label,
  value,
  sub,
  warn,
  tip,
  children,
}: {
  label: string;
  value: ReactNode;
  sub?: ReactNode;
  warn?: boolean;
  tip?: string;
  children?: ReactNode;
}) {
  return (
    <div className="glass-panel min-w-0 rounded-xl border border-white/10 p-3" data-testid={`cell-${label}`}>
      <p className="text-xs text-zinc-500">{label}</p>
      <p title={tip} className={clsx("mt-1 text-lg font-semibold [overflow-wrap:anywhere]", warn && "text-amber-300")}>
        {value}
      </p>
      {sub !== undefined && (
        <p className={clsx("text-xs [overflow-wrap:anywhere]", warn ? "text-amber-300/80" : "text-zinc-500")}>{sub}</p>
      )}
      {children}
    </div>
  );
}

function Breakdown({
  title,
  rows,
  limit,
  note,
}: {
  title: string;
  rows: BreakdownRow[] | undefined;
  limit?: number;
  note?: { text: string; tooltip: string } | null;
}) {
  const all = rows ?? [];
  const shown = limit ? all.slice(0, limit) : all;
  const top = shown[0]?.requests || 1;
  return (
    <Panel
      title={title}
      actions={
        <span className="text-xs text-zinc-500" title={COST_HEADER_TIP}>
          est. cost
        </span>
      }
    >
      {note && (
        <p className="mb-2 text-xs text-amber-300/80" title={note.tooltip}>
          {note.text}
        </p>
      )}
      {shown.length === 0 ? (
        <p className="py-4 text-center text-sm text-zinc-500">No data yet</p>
      ) : (
        <table className="w-full table-fixed text-left text-sm">
          <thead className="text-xs text-zinc-500">
            <tr>
              <th className="py-1">Name</th>
              <th className="w-[4.5rem] pl-2">Tokens</th>
              <th className="w-12 pl-2">gen/s</th>
              <th className="w-[6.5rem] pl-2 text-right">Cost</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((r, i) => {
              const cost = costCell(r);
              return (
                <tr key={`${r.name}-${i}`} className="border-t border-white/5 align-top">
                  <td className="py-1.5">
                    <div className="flex min-w-0 items-center gap-1.5">
                      <span className="h-2 w-2 shrink-0 rounded-full" style={{ background: DOTS[i % DOTS.length] }} />
                      <span className="truncate" title={r.name}>
                        {r.name}
                      </span>
                    </div>
                    <div className="mt-1 h-1 rounded bg-white/5">
                      <div className="h-1 rounded bg-sky-500/60" style={{ width: `${Math.min(100, (r.requests / top) * 100)}%` }} />
                    </div>
                    <p className="mt-0.5 text-xs text-zinc-500">
                      {r.requests} req · {Math.round(r.avg_ttft_ms ?? 0)}ms ttft · {formatRate(r.decode_tok_s || null)} tok/s
                    </p>
                  </td>
                  <td className="pl-2">
                    <span title={r.tokens.toLocaleString()}>{formatUsageTokens(r.tokens)}</span>
                    <p className="text-xs text-zinc-500">
                      {formatUsageTokens(r.prompt_tokens)} in / {formatUsageTokens(r.completion_tokens)} out
                    </p>
                  </td>
                  <td className="pl-2">{formatRate(r.decode_tok_s || null)}</td>
                  <td className="pl-2 text-right [overflow-wrap:anywhere]" title={cost.tooltip}>
                    <span className={clsx(!cost.estimate && "text-zinc-500")}>{cost.amount}</span>
                    {cost.detail && <p className="text-xs text-zinc-500">{cost.detail}</p>}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {limit && all.length > limit && (
        <p className="mt-2 text-xs text-zinc-500">
          Showing top {limit} of {all.length}
        </p>
      )}
    </Panel>
  );
}

function DetailBody({ d, raw }: { d: LogDetail; raw: boolean }) {
  if (raw) {
    const sections: [string, string | null | undefined][] = [
      ["prompt_raw", d.prompt_raw],
      ["response_raw", d.response_raw],
    ];
    return (
      <div className="space-y-3">
        {(d.error_type || d.error_message) && (
          <p className="text-sm text-rose-300">
            {d.error_type} {d.error_message}
          </p>
        )}
        {sections.map(([label, text]) => (
          <div key={label}>
            <div className="flex items-center justify-between">
              <h4 className="font-mono text-xs text-zinc-400">{label}</h4>
              <span className="flex items-center gap-1 text-xs text-zinc-500">
                Copy JSON <CopyButton text={text ? prettyRaw(text) : ""} label="Copy JSON" />
              </span>
            </div>
            <pre className="mt-1 max-h-96 overflow-auto rounded bg-black/40 p-2 font-mono text-xs whitespace-pre-wrap">
              {text ? prettyRaw(text) : ""}
            </pre>
          </div>
        ))}
      </div>
    );
  }
  const prompt = promptView(d.prompt_raw);
  const response = responseView(d.response_raw);
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <div>
        <h4 className="text-xs font-medium uppercase tracking-wider text-zinc-400">Prompt</h4>
        {prompt.kind === "empty" ? (
          <p className="mt-1 text-sm text-zinc-500">Prompt not stored (streaming or disabled)</p>
        ) : prompt.kind === "unparsed" ? (
          <p className="mt-1 text-sm text-zinc-500">Could not parse prompt</p>
        ) : (
          <div className="mt-1 space-y-2">
            {prompt.messages.map((m, i) => (
              <div key={i} className="rounded bg-black/30 p-2">
                <p className="text-xs text-zinc-500">{m.role}</p>
                <pre className="font-sans text-sm whitespace-pre-wrap">{m.text}</pre>
              </div>
            ))}
          </div>
        )}
      </div>
      <div>
        <h4 className="text-xs font-medium uppercase tracking-wider text-zinc-400">Response</h4>
        {response === null ? (
          <p className="mt-1 text-sm text-zinc-500">Response not stored (streaming)</p>
        ) : (
          <pre className="mt-1 rounded bg-black/30 p-2 font-sans text-sm whitespace-pre-wrap">{response}</pre>
        )}
      </div>
    </div>
  );
}

export default function UsagePage() {
  const [range, setRange] = useState<UsageRange>("24h");
  const [page, setPage] = useState(0);
  const { data: metrics } = useSWR<MetricRow[] | undefined>(`/api/metrics?range=${range}`, { refreshInterval: 120_000 });
  const { data: stats, error: statsError } = useSWR<Stats | undefined>(`/api/stats?range=${range}`, {
    refreshInterval: 120_000,
  });
  const { data: logs } = useSWR<LogRow[] | undefined>(
    `/api/logs?range=${range}&limit=${PAGE_SIZE}&offset=${PAGE_SIZE * page}`,
    { refreshInterval: 120_000 },
  );
  const { data: servers } = useSWR<{ is_healthy?: boolean }[] | undefined>("/api/servers", { refreshInterval: 60_000 });
  const { data: latency } = useSWR<Latency | undefined>(`/api/metrics/latency?range=${range}`, {
    refreshInterval: 120_000,
  });
  const [details, setDetails] = useState<Record<string, LogDetail>>({});
  const [openId, setOpenId] = useState<string | null>(null);
  const [loadingId, setLoadingId] = useState<string | null>(null);
  const [full, setFull] = useState<LogDetail | null>(null);
  const [raw, setRaw] = useState(false);

  useEffect(() => {
    if (!full) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setFull(null);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [full]);

  const metricRows = Array.isArray(metrics) ? metrics : [];
  const tokens = stats?.summary?.tokens ?? metricRows.reduce((a, r) => a + r.tokens, 0);
  const requests = stats?.summary?.requests ?? metricRows.reduce((a, r) => a + r.requests, 0);
  const backends = stats?.by_backend ?? [];
  const cost = stats?.summary
    ? stats.summary.input_cost_usd + stats.summary.output_cost_usd
    : backends.reduce((a, r) => a + r.input_cost_usd + r.output_cost_usd, 0);
  const latencyRows = latency?.by_backend ?? [];
  const avgLatency = weightedLatency(latencyRows);
  const speed = averageSpeed(backends);
  const topModel = stats?.by_model?.[0]?.name;
  const logRows = Array.isArray(logs) ? logs : [];
  const errorCount = logRows.filter((r) => r.status_code >= 400).length;
  const healthy = (servers ?? []).filter((s) => s.is_healthy === true).length;
  const total = servers?.length ?? 0;
  const topClient = latency?.by_client?.[0];
  const note = costNote(stats?.pricing_rollup_started_at, range);
  const chartRows = metricRows.map((r) => ({ label: bucketLabel(r.bucket, range), tokens: r.tokens, requests: r.requests }));

  let costValue: ReactNode;
  let costSub: ReactNode;
  let costWarn = false;
  let costTip: string | undefined;
  let costExtra: string | null = null;
  if (!stats && statsError) {
    costValue = "—";
    costSub = "stats unavailable";
    costWarn = true;
    costTip = "Could not load usage stats — cost estimate unavailable";
  } else if (!stats) {
    costValue = "—";
    costSub = "loading";
  } else if (requests === 0) {
    costValue = "$0";
    costSub = "no requests in range";
  } else if (cost === 0 && tokens > 0) {
    costValue = "—";
    costSub = "no priced usage on record";
    costWarn = true;
    costTip =
      "Tokens were recorded, but the stored hourly estimate is zero. Check the model price patterns; older requests cannot be priced accurately after the fact.";
  } else {
    costValue = formatMoney(cost);
    costSub = "stored estimate · selected range";
    costTip =
      "Stored token-based estimates from the hourly usage rollup. Older requests may have used a different or missing model price; this is not a bill.";
    const covered = (stats.pricing?.priced_requests ?? 0) + (stats.pricing?.unpriced_requests ?? 0);
    if (covered < requests) costExtra = `${requests - covered} requests predate the newer per-model pricing coverage in this range.`;
  }

  const openRow = async (id: string) => {
    if (openId === id) {
      setOpenId(null);
      return;
    }
    let d: LogDetail | undefined = details[id];
    if (!d) {
      setLoadingId(id);
      try {
        d = await apiFetch<LogDetail>(`/api/logs/${encodeURIComponent(id)}`);
      } catch {
        d = undefined;
      } finally {
        setLoadingId(null);
      }
      if (!d) return;
      const loaded = d;
      setDetails((m) => ({ ...m, [id]: loaded }));
    }
    if (detailIsLarge(d)) {
      setOpenId(null);
      setFull(d);
    } else {
      setOpenId(id);
    }
  };

  const fullRate = full ? requestRate(full) : null;
  const split = topModel ? splitModelName(topModel) : null;

  return (
    <div className="space-y-6">
      <PageHead title="Usage" subtitle="Token consumption, request log, and breakdowns">
        <div className="flex gap-1" role="group" aria-label="Range">
          {(["24h", "7d", "30d"] as const).map((r) => (
            <button
              key={r}
              type="button"
              aria-pressed={range === r}
              onClick={() => {
                setRange(r);
                setPage(0);
              }}
              className={clsx(
                "rounded-md px-3 py-1.5 text-sm",
                range === r ? "bg-white/10 text-white" : "text-zinc-400 hover:text-zinc-100",
              )}
            >
              {r}
            </button>
          ))}
        </div>
      </PageHead>

      <div className="grid grid-cols-2 gap-3 sm:grid-cols-3">
        <Cell label="Tokens" value={<span title={tokens.toLocaleString()}>{formatUsageTokens(tokens)}</span>} />
        <Cell label="Est. cost" value={costValue} sub={costSub} warn={costWarn} tip={costTip}>
          {costExtra && <p className="mt-1 text-xs text-zinc-500">{costExtra}</p>}
        </Cell>
        <Cell label="Requests" value={requests.toLocaleString()} />
        <Cell label="Avg latency" value={formatAvgLatency(avgLatency)} sub="weighted across backends" />
        <Cell label="Avg speed" value={speed === null ? "—" : `${speed.toFixed(1)} tok/s`} sub="gen rate" />
        <Cell label="Top model" value={<span title={topModel}>{split ? split.main : "—"}</span>} sub={split?.sub ?? undefined} />
        <Cell
          label="Errors"
          value={errorCount}
          sub={errorCount > 0 ? "non-2xx responses" : "all requests ok"}
          warn={errorCount > 0}
        />
        <Cell
          label="Providers"
          value={total > 0 ? `${healthy} / ${total}` : "—"}
          sub={total === 0 ? "no backends" : healthy === total ? "all healthy" : `${total - healthy} offline`}
          warn={total > 0 && healthy < total}
        />
        <Cell
          label="Top client"
          value={topClient ? topClient.api_key_name : "—"}
          sub={topClient ? `${topClient.requests} requests` : "no activity"}
        />
      </div>

      <div className="grid gap-4 md:grid-cols-2">
        <Panel title="Token usage">
          {chartRows.length > 0 ? <TokenBars data={chartRows} /> : <p className="py-16 text-center text-sm text-zinc-500">No data yet</p>}
        </Panel>
        <Panel title="Requests · tokens (line)">
          {chartRows.length > 0 ? (
            <RequestsAndTokens data={chartRows} />
          ) : (
            <p className="py-16 text-center text-sm text-zinc-500">No data yet</p>
          )}
        </Panel>
      </div>

      <div className="grid gap-4 lg:grid-cols-3">
        <Breakdown title="By model" rows={stats?.by_model} limit={10} note={note} />
        <Breakdown title="By backend" rows={stats?.by_backend} limit={10} />
        <Breakdown title="By API key" rows={stats?.by_key} note={note} />
      </div>

      <Panel
        title="Recent requests · most recent, not filtered by the range above"
        caption={`${logRows.length} entries · click a row to view prompt`}
      >
        {logRows.length === 0 ? (
          <p className="py-6 text-center text-sm text-zinc-500">No requests yet</p>
        ) : (
          <div className="overflow-x-auto">
            <table className="w-full whitespace-nowrap text-left text-sm [&_td]:px-2 [&_th]:px-2">
              <thead className="text-xs text-zinc-500">
                <tr>
                  <th className="w-6" />
                  <th className="py-1">#</th>
                  <th>Time</th>
                  <th>Model</th>
                  <th>Backend</th>
                  <th>API Key</th>
                  <th>In</th>
                  <th>Out</th>
                  <th>Est. cost</th>
                  <th>Latency</th>
                  <th>gen/s</th>
                  <th>Status</th>
                </tr>
              </thead>
              <tbody>
                {logRows.map((r) => {
                  const c = logCost(r);
                  const lat = formatLogLatency(r.latency_ms);
                  const d = details[r.id];
                  return (
                    <Fragment key={r.id}>
                      <tr
                        data-testid="log-row"
                        onClick={() => void openRow(r.id)}
                        className={clsx(
                          "cursor-pointer border-t border-white/5 hover:bg-white/5",
                          r.status_code >= 400 && "bg-rose-500/10",
                        )}
                      >
                        <td>
                          {loadingId === r.id ? (
                            <Loader2 className="h-3.5 w-3.5 animate-spin" />
                          ) : openId === r.id ? (
                            <ChevronDown className="h-3.5 w-3.5" />
                          ) : (
                            <ChevronRight className="h-3.5 w-3.5" />
                          )}
                        </td>
                        <td className="py-1.5">{r.seq}</td>
                        <td title={new Date(r.ts).toLocaleString()}>{timeAgo(r.ts)}</td>
                        <td
                          className="max-w-[18rem] truncate"
                          title={r.served_model ? `${r.model_id} → ${r.served_model}` : r.model_id}
                        >
                          {r.model_id}
                        </td>
                        <td>{r.server_id}</td>
                        <td>{r.api_key_name || "unknown"}</td>
                        <td>{r.prompt_tokens.toLocaleString()}</td>
                        <td>{r.completion_tokens.toLocaleString()}</td>
                        <td title={c.tooltip} className={clsx(c.muted && "text-zinc-500")}>
                          {c.text}
                        </td>
                        <td
                          className={clsx(lat.tone === "red" && "text-rose-400", lat.tone === "yellow" && "text-yellow-300")}
                        >
                          {lat.text}
                        </td>
                        <td>{formatRate(requestRate(r))}</td>
                        <td>
                          <StatusBadge code={r.status_code} type={r.error_type} message={r.error_message} />
                        </td>
                      </tr>
                      {openId === r.id && d && (
                        <tr>
                          <td colSpan={12} className="whitespace-normal bg-black/20 p-3">
                            <div className="mb-2 flex items-center gap-3 text-xs text-zinc-400">
                              <span>{(d.prompt_raw?.length ?? 0) + (d.response_raw?.length ?? 0)} chars</span>
                              <button type="button" className={buttonClass} onClick={() => setRaw((x) => !x)}>
                                Raw JSON
                              </button>
                              <button
                                type="button"
                                className={buttonClass}
                                onClick={() => {
                                  setOpenId(null);
                                  setFull(d);
                                }}
                              >
                                <Maximize2 className="h-3.5 w-3.5" /> Fullscreen
                              </button>
                            </div>
                            <DetailBody d={d} raw={raw} />
                          </td>
                        </tr>
                      )}
                    </Fragment>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
        <div className="mt-3 flex items-center gap-3 text-sm">
          <button type="button" className={buttonClass} disabled={page === 0} onClick={() => setPage((p) => p - 1)}>
            ← Previous
          </button>
          <span>
            Page {page + 1}
            {logRows.length < PAGE_SIZE && " (last page)"}
          </span>
          <button
            type="button"
            className={buttonClass}
            disabled={logRows.length < PAGE_SIZE}
            onClick={() => setPage((p) => p + 1)}
          >
            Next →
          </button>
        </div>
      </Panel>

      {full && (
        <div className="fixed inset-0 z-50 overflow-auto bg-zinc-950/95 p-6" role="dialog" aria-modal="true">
          <div className="mx-auto max-w-5xl">
            <div className="flex items-start justify-between gap-3">
              <div>
                <h2 className="text-lg font-semibold">{full.model_id}</h2>
                <p className="text-xs text-zinc-400">
                  {new Date(full.ts).toLocaleString()} · {full.server_id} · {full.total_tokens ?? 0} tokens ·{" "}
                  {full.latency_ms}ms
                  {full.ttft_ms !== null && full.ttft_ms !== undefined && ` · ${full.ttft_ms}ms ttft`}
                  {fullRate !== null && ` · ${formatRate(fullRate)} gen/s`}
                </p>
              </div>
              <div className="flex gap-2">
                <button type="button" className={buttonClass} onClick={() => setRaw((x) => !x)}>
                  Raw
                </button>
                <button type="button" aria-label="Close" className={buttonClass} onClick={() => setFull(null)}>
                  <X className="h-4 w-4" />
                </button>
              </div>
            </div>
            <div className="mt-4">
              <DetailBody d={full} raw={raw} />
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
