"use client";
// Dashboard: live backend health, the last 24 hours of outcomes, errors and
// latencies, the newest errors with their stored request and response, and
// the tail of the system log. It only reads.
import clsx from "clsx";
import { Loader2 } from "lucide-react";
import dynamic from "next/dynamic";
import { useState, type ReactNode } from "react";
import useSWR from "swr";
import CopyButton from "@/components/CopyButton";
import useEscape from "@/components/useEscape";
import StatusBadge from "@/components/StatusBadge";
import { apiFetch } from "@/lib/api";
import {
  dashboardHardwareLine,
  latencyHistogram,
  prettyRaw,
  shortBackend,
  successRate,
  type HardwareInfo,
} from "@/lib/dashboard";

const Ring = dynamic(() => import("./_dashboard/Charts").then((m) => m.Ring), { ssr: false });
const PercentileBars = dynamic(() => import("./_dashboard/Charts").then((m) => m.PercentileBars), { ssr: false });
const Histogram = dynamic(() => import("./_dashboard/Charts").then((m) => m.Histogram), { ssr: false });

interface ServerRow {
  is_healthy?: boolean;
}
interface RecentError {
  id: string;
  ts: string;
  server_id: string;
  model_id: string;
  error_type?: string | null;
  status_code: number;
  error_message?: string | null;
}
interface ErrorStats {
  total_requests: number;
  total_errors: number;
  by_type: { error_type: string; count: number }[];
  recent: RecentError[];
}
interface LatencyStats {
  by_backend: { backend: string; requests: number; p50_ms: number; p95_ms: number; p99_ms: number }[];
}
interface LogRow {
  status_code: number;
  latency_ms: number;
}
interface LogDetail {
  status_code: number;
  error_type?: string | null;
  server_id: string;
  model_id: string;
  ts: string;
  latency_ms: number;
  error_message?: string | null;
  prompt_raw?: string | null;
  response_raw?: string | null;
}
interface SystemLog {
  path: string;
  lines: { level: string; source: string; message: string; raw: string }[];
}

function Card({ title, caption, children }: { title: string; caption?: ReactNode; children: ReactNode }) {
  return (
    <section className="glass-panel rounded-xl border border-white/10 p-4">
      <header className="mb-3 flex items-baseline justify-between gap-2">
        <h2 className="text-sm font-medium">{title}</h2>
        {caption !== undefined && <span className="text-xs text-zinc-500">{caption}</span>}
      </header>
      {children}
    </section>
  );
}

function Placeholder() {
  return <div className="h-40 animate-pulse rounded-lg bg-white/5" aria-label="Loading" />;
}

function Empty({ title, text }: { title: string; text: string }) {
  return (
    <div className="flex h-40 flex-col items-center justify-center text-center">
      <p className="text-sm">{title}</p>
      <p className="mt-1 max-w-xs text-xs text-zinc-500">{text}</p>
    </div>
  );
}

const blanks = (s: string) => s.replaceAll("_", " ");

function DetailDialog({ detail, onClose }: { detail: LogDetail; onClose: () => void }) {
  const sections: [string, string | null | undefined][] = [
    ["Request", detail.prompt_raw],
    ["Response", detail.response_raw],
  ];
  const stored = sections.filter(([, v]) => v !== null && v !== undefined);
  useEscape(true, onClose);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" onClick={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        className="max-h-[85vh] w-full max-w-3xl overflow-auto rounded-xl border border-white/10 bg-zinc-900 p-5"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex items-center gap-2">
          <StatusBadge code={detail.status_code} type={detail.error_type} message={detail.error_message} />
          {detail.error_type && <span className="text-sm">{blanks(detail.error_type)}</span>}
          <span className="text-sm text-zinc-400">{detail.server_id}</span>
        </div>
        <p className="mt-1 text-xs text-zinc-500">
          {new Date(detail.ts).toLocaleString()} · {detail.model_id} · {detail.latency_ms}ms
        </p>
        {detail.error_message && <p className="mt-3 text-sm text-rose-300">{detail.error_message}</p>}
        {stored.length === 0 ? (
          <p className="mt-4 text-sm text-zinc-400">No request/response data stored for this entry</p>
        ) : (
          stored.map(([label, raw]) => (
            <div key={label} className="mt-4">
              <div className="flex items-center justify-between">
                <h3 className="text-xs font-medium uppercase tracking-wider text-zinc-400">{label}</h3>
                <CopyButton text={prettyRaw(raw as string)} />
              </div>
              <pre className="mt-1 max-h-64 overflow-auto rounded bg-black/40 p-2 font-mono text-xs whitespace-pre-wrap">
                {prettyRaw(raw as string)}
              </pre>
            </div>
          ))
        )}
      </div>
    </div>
  );
}

export default function Dashboard() {
  const { data: servers } = useSWR<ServerRow[] | undefined>("/api/servers", { refreshInterval: 30_000 });
  const { data: errors } = useSWR<ErrorStats | undefined>("/api/metrics/errors?range=24h", { refreshInterval: 120_000 });
  const { data: latency } = useSWR<LatencyStats | undefined>("/api/metrics/latency?range=24h", {
    refreshInterval: 120_000,
  });
  const { data: logs } = useSWR<LogRow[] | undefined>("/api/logs?range=24h&limit=500", { refreshInterval: 120_000 });
  const { data: hw } = useSWR<{ value?: HardwareInfo | null } | undefined>("/api/settings/hw.system_info");
  const { data: syslog, error: syslogError } = useSWR<SystemLog | undefined>("/api/system-log", {
    refreshInterval: 5_000,
    revalidateOnFocus: false,
  });
  const [opening, setOpening] = useState<string | null>(null);
  const [detail, setDetail] = useState<LogDetail | null>(null);

  const hwLine = dashboardHardwareLine(hw?.value);
  const healthy = servers?.filter((s) => s.is_healthy === true).length ?? 0;
  const total = servers?.length ?? 0;
  const histogram = logs ? latencyHistogram(logs) : null;
  const bars = (latency?.by_backend ?? [])
    .filter((b) => b.requests > 0)
    .map((b) => ({ name: shortBackend(b.backend), p50: b.p50_ms, p95: b.p95_ms, p99: b.p99_ms }));

  const openDetail = async (id: string) => {
    setOpening(id);
    try {
      const d = await apiFetch<LogDetail>(`/api/logs/${id}`);
      if (d) setDetail(d);
    } catch {
      // a failed read opens nothing
    } finally {
      setOpening(null);
    }
  };

  return (
    <div className="space-y-6">
      <div>
        <h1 className="text-2xl font-semibold">Dashboard</h1>
        <p className="text-sm text-zinc-400">Ruru RA — live system status</p>
        {hwLine && <p className="mt-1 text-xs text-zinc-500">{hwLine}</p>}
      </div>

      <div className="grid gap-4 md:grid-cols-3">
        <Card title="Backend health · live" caption={servers ? `${healthy} of ${total}` : undefined}>
          {!servers ? (
            <Placeholder />
          ) : total === 0 ? (
            <Empty title="No backends configured yet" text="Add one in Providers to start routing traffic." />
          ) : (
            <div className="flex flex-wrap items-center justify-around gap-4">
              <div className="min-w-0">
                <Ring
                  data={[
                    { name: "Online", value: healthy },
                    { name: "Offline", value: total - healthy },
                  ]}
                />
              </div>
              <div className="text-center">
                <p className="text-2xl font-semibold">
                  {healthy}/{total}
                </p>
                <p className="text-xs text-zinc-500">healthy</p>
              </div>
            </div>
          )}
        </Card>

        <Card
          title="Request status · 24h"
          caption={errors ? `${errors.total_requests.toLocaleString()} total` : undefined}
        >
          {!errors ? (
            <Placeholder />
          ) : errors.total_requests === 0 ? (
            <Empty
              title="No requests in the last 24h"
              text="Orvane will start tracking the success/error split as soon as traffic flows."
            />
          ) : (
            (() => {
              const rate = successRate(errors.total_requests, errors.total_errors);
              return (
                <div className="flex flex-wrap items-center justify-around gap-4">
                  <div className="min-w-0">
                    <Ring
                      data={[
                        { name: "Successful (2xx-3xx)", value: errors.total_requests - errors.total_errors },
                        { name: "Errored (4xx-5xx)", value: errors.total_errors },
                      ]}
                    />
                  </div>
                  <div className="text-center">
                    <p
                      data-testid="success-rate"
                      className={clsx(
                        "text-2xl font-semibold",
                        rate.tone === "green" && "text-emerald-400",
                        rate.tone === "amber" && "text-amber-400",
                        rate.tone === "red" && "text-rose-400",
                      )}
                    >
                      {rate.text}
                    </p>
                    <p className="text-xs text-zinc-500">2xx-3xx</p>
                  </div>
                </div>
              );
            })()
          )}
        </Card>

        <Card
          title="Error breakdown · 24h"
          caption={errors ? (errors.total_errors > 0 ? `${errors.total_errors} of ${errors.total_requests}` : "no errors") : undefined}
        >
          {!errors ? (
            <Placeholder />
          ) : errors.by_type.length === 0 ? (
            <Empty
              title="No errors classified yet"
              text="When something fails, the error type appears here (upstream_5xx, timeout, template_error, …)."
            />
          ) : (
            <Ring data={errors.by_type.map((t) => ({ name: blanks(t.error_type), value: t.count }))} />
          )}
        </Card>
      </div>

      <div className="grid gap-4 md:grid-cols-2">
        <Card title="Latency percentiles · per backend · 24h" caption="lower is better">
          {!latency ? (
            <Placeholder />
          ) : bars.length === 0 ? (
            <Empty
              title="No latency samples yet"
              text="Run a few requests through any backend — p50 / p95 / p99 populate as soon as data arrives."
            />
          ) : (
            <PercentileBars data={bars} />
          )}
        </Card>
        <Card title="Latency distribution · 24h" caption={histogram ? `${histogram.successful} successful` : undefined}>
          {!histogram ? (
            <Placeholder />
          ) : histogram.buckets.every((b) => b.count === 0) ? (
            <Empty
              title="No requests in the last 24h"
              text="Each successful request will be binned by its end-to-end latency."
            />
          ) : (
            <Histogram data={histogram.buckets} />
          )}
        </Card>
      </div>

      {errors && errors.total_errors > 0 && errors.recent.length > 0 && (
        <Card title="Recent errors · 24h" caption="click a row to inspect request & response">
          <div className="overflow-x-auto">
          <table className="w-full text-left text-sm [&_td]:pr-3 [&_th]:pr-3">
            <thead className="text-xs text-zinc-500">
              <tr>
                <th className="py-1">Time</th>
                <th>Provider</th>
                <th>Model</th>
                <th>Type</th>
                <th>Status</th>
              </tr>
            </thead>
            <tbody>
              {errors.recent.map((r) => (
                <tr key={r.id} className="cursor-pointer border-t border-white/5 hover:bg-white/5" onClick={() => openDetail(r.id)}>
                  <td className="py-1.5">
                    {opening === r.id ? <Loader2 className="h-4 w-4 animate-spin" /> : new Date(r.ts).toLocaleTimeString()}
                  </td>
                  <td>{r.server_id}</td>
                  <td>{r.model_id}</td>
                  <td>{r.error_type ? blanks(r.error_type) : "—"}</td>
                  <td>
                    <StatusBadge code={r.status_code} type={r.error_type} message={r.error_message} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          </div>
        </Card>
      )}

      <Card title="System Log" caption={syslog ? syslog.path : "loading..."}>
        {syslogError && !syslog ? (
          <p className="text-sm text-rose-300">Could not read the system log.</p>
        ) : !syslog ? (
          <p className="text-sm text-zinc-500">Loading system log...</p>
        ) : syslog.lines.length === 0 ? (
          <p className="text-sm text-zinc-500">No system events have been written yet.</p>
        ) : (
          <div className="max-h-96 overflow-auto font-mono text-xs">
            {syslog.lines.map((l, i) => (
              <div key={i} className="flex gap-2 py-0.5">
                <span
                  className={clsx(
                    "w-10 shrink-0",
                    l.level === "error" ? "text-rose-400" : l.level === "warn" ? "text-amber-400" : "text-zinc-500",
                  )}
                >
                  {l.level}
                </span>
                <span
                  title={l.source}
                  className={clsx(
                    "shrink-0 rounded px-1",
                    l.source.startsWith("Inference Server:") ? "bg-sky-500/15 text-sky-300" : "bg-white/5 text-zinc-400",
                  )}
                >
                  {l.source === "" ? "Orvane" : l.source}
                </span>
                <span className="break-all">{l.message}</span>
              </div>
            ))}
          </div>
        )}
      </Card>

      {detail && <DetailDialog detail={detail} onClose={() => setDetail(null)} />}
    </div>
  );
}
