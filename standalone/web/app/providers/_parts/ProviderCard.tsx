"use client";
// A backend's card: health, 30-day figures, status, models; and the card of
// an aggregator with the state of its main and fallback models.
import clsx from "clsx";
import { RefreshCw } from "lucide-react";
import { useState } from "react";
import useEscape from "@/components/useEscape";
import {
  aggregateState,
  checkedAt,
  costText,
  deleteQuestion,
  enabledModels,
  formatCardTokens,
  modelsHeading,
  providerType,
  type BackendRow,
  type StatsBackendRow,
} from "@/lib/providers";

const btn = "rounded-md border border-white/10 px-2.5 py-1 text-xs hover:bg-white/10 disabled:opacity-40";

export interface LatencyRow {
  backend: string;
  requests: number;
  tokens: number;
}

export function ProviderCard(props: {
  row: BackendRow;
  latency: LatencyRow | undefined;
  stats: StatsBackendRow | undefined;
  onEdit: () => void;
  onDelete: () => void;
  onEditModels: () => void;
  onRefresh: () => void;
}) {
  const { row } = props;
  const [confirm, setConfirm] = useState(false);
  const [showAll, setShowAll] = useState(false);
  useEscape(showAll, () => setShowAll(false));
  const enabled = enabledModels(row);
  const question = deleteQuestion(row);
  const cost = props.stats && props.stats.requests > 0 ? costText(props.stats) : null;

  return (
    <article data-provider={row.name} className="glass-panel rounded-xl border border-white/10 p-4">
      <div className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <div className="flex items-center gap-2">
            <span
              className={clsx("h-2 w-2 rounded-full", row.is_healthy ? "bg-emerald-400" : "bg-rose-400")}
              aria-hidden="true"
            />
            <h3 className="truncate font-medium">{row.name}</h3>
            {!row.is_active && <span className="text-xs text-zinc-500">disabled</span>}
          </div>
          <p className="truncate font-mono text-xs text-zinc-500">{row.base_url}</p>
          <p className="text-xs text-zinc-400">{providerType(row.type)?.label ?? row.type}</p>
        </div>
        <div className="flex gap-1">
          <button type="button" className={btn} onClick={props.onEdit}>
            Edit
          </button>
          <button type="button" className={btn} onClick={() => setConfirm(true)}>
            Delete
          </button>
        </div>
      </div>

      {confirm && (
        <div className="mt-2 rounded-md border border-rose-400/30 p-2 text-xs">
          <p className="font-medium">{question.title}</p>
          <p className="text-zinc-400">{question.text}</p>
          <div className="mt-2 flex gap-2">
            <button type="button" className={btn} onClick={() => setConfirm(false)}>
              Keep
            </button>
            <button
              type="button"
              className={clsx(btn, "text-rose-300")}
              onClick={() => {
                setConfirm(false);
                props.onDelete();
              }}
            >
              Remove
            </button>
          </div>
        </div>
      )}

      {(props.latency && props.latency.tokens > 0) || cost ? (
        <p className="mt-2 flex flex-wrap gap-x-3 text-xs text-zinc-400">
          {props.latency && props.latency.tokens > 0 && (
            <span>{`30 d · ${props.latency.requests} req · ${formatCardTokens(props.latency.tokens)} tok`}</span>
          )}
          {cost && <span title={cost.tooltip}>est. cost {cost.text}</span>}
        </p>
      ) : null}

      <p className="mt-2 text-xs">
        {row.last_checked_at ? (
          <>
            <span className={row.is_healthy ? "text-emerald-300" : "text-rose-300"}>
              {row.is_healthy ? "Online" : "Offline"}
            </span>{" "}
            <span className="text-zinc-500">checked {checkedAt(row.last_checked_at)}</span>
          </>
        ) : (
          <>
            <span className="text-amber-300">Setting up</span> <span className="text-zinc-500">waiting for first check</span>
          </>
        )}
      </p>
      {row.is_healthy && row.available_models.length === 0 && (
        <p className="mt-1 text-xs text-zinc-500">Waiting for health check...</p>
      )}

      {row.available_models.length > 0 && (
        <div className="mt-3">
          <div className="flex items-center justify-between">
            <span className="text-xs text-zinc-400">{modelsHeading(row)}</span>
            <div className="flex gap-1">
              <button type="button" className={btn} onClick={props.onEditModels}>
                Edit
              </button>
              <button type="button" className={btn} title="Refresh model list" aria-label="Refresh model list" onClick={props.onRefresh}>
                <RefreshCw className="h-3 w-3" />
              </button>
            </div>
          </div>
          <ul className="mt-1 flex flex-wrap gap-1">
            {enabled.slice(0, 6).map((m) => (
              <li key={m} className="rounded bg-white/5 px-1.5 py-0.5 font-mono text-[11px]">
                {m}
                {m === row.default_model ? " *" : ""}
              </li>
            ))}
            {enabled.length > 6 && (
              <li>
                <button type="button" className="rounded px-1.5 py-0.5 text-[11px] text-sky-300 hover:bg-white/5" onClick={() => setShowAll(true)}>
                  +{enabled.length - 6} more
                </button>
              </li>
            )}
          </ul>
        </div>
      )}

      {showAll && (
        <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" onClick={() => setShowAll(false)}>
          <div
            role="dialog"
            aria-modal="true"
            className="max-h-[80vh] w-full max-w-md overflow-auto rounded-xl border border-white/10 bg-zinc-900 p-5"
            onClick={(e) => e.stopPropagation()}
          >
            <h2 className="font-medium">{`${row.name} — ${enabled.length} models`}</h2>
            <ul className="mt-2 space-y-0.5 font-mono text-xs">
              {enabled.map((m) => (
                <li key={m}>
                  {m}
                  {m === row.default_model ? " *" : ""}
                </li>
              ))}
            </ul>
            <div className="mt-3 flex justify-end gap-2">
              <button
                type="button"
                className={btn}
                onClick={() => {
                  setShowAll(false);
                  props.onEditModels();
                }}
              >
                Edit
              </button>
              <button type="button" className={btn} onClick={() => setShowAll(false)}>
                Close
              </button>
            </div>
          </div>
        </div>
      )}
    </article>
  );
}

export function AggregatorCard(props: { row: BackendRow; rows: BackendRow[]; onEdit: () => void; onDelete: () => void }) {
  const { row, rows } = props;
  const line = (label: string, backend: string, model: string) => {
    const state = aggregateState(rows, backend, model);
    return (
      <div className="flex items-center justify-between gap-2 text-xs">
        <span className="text-zinc-500">{label}</span>
        <span className="truncate font-mono">{`${backend}__${model}`}</span>
        <span className={clsx(state === "ok" ? "text-emerald-300" : state === "down" ? "text-rose-300" : "text-amber-300")}>
          {state}
        </span>
      </div>
    );
  };
  return (
    <article data-provider={row.name} className="glass-panel rounded-xl border border-white/10 p-4">
      <div className="flex items-center justify-between">
        <div className="flex items-center gap-2">
          <h3 className="font-medium">{row.name}</h3>
          <span className="rounded bg-sky-500/20 px-1.5 text-[10px] text-sky-300">HA</span>
        </div>
        <div className="flex gap-1">
          <button type="button" className={btn} onClick={props.onEdit}>
            Edit
          </button>
          <button type="button" className={btn} onClick={props.onDelete}>
            Delete
          </button>
        </div>
      </div>
      <div className="mt-2 space-y-1">
        {line("main", row.aggr_main_backend, row.aggr_main_model)}
        {line("fallback", row.aggr_fallback_backend, row.aggr_fallback_model)}
      </div>
      {row.default_model && (
        <p className="mt-2 text-xs text-zinc-400">{`Clients call ${row.name}__${row.default_model}`}</p>
      )}
    </article>
  );
}
