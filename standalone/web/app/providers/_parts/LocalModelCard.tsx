"use client";
// One local model of this machine: its sizes and state, the Inference
// Server controls (native actions), download, removal and auto-start.
import clsx from "clsx";
import { Loader2 } from "lucide-react";
import { useState } from "react";
import {
  STATE_BADGE,
  controlButtons,
  diskBytes,
  effectiveState,
  engineHint,
  formatSize,
  memoryBytes,
  type ControlAction,
  type LocalModelStatus,
} from "@/lib/providers";

const btn = "rounded-md border border-white/10 px-2.5 py-1 text-xs hover:bg-white/10 disabled:opacity-40";

export default function LocalModelCard(props: {
  s: LocalModelStatus;
  running: LocalModelStatus | null; // another card's running model
  busy: boolean;
  pending: ControlAction | null; // a start or restart being followed
  autoStart: boolean;
  onControl: (action: ControlAction) => void;
  onRemove: () => void;
  onDownload: () => void;
  onAutoStart: (enabled: boolean) => void;
}) {
  const { s } = props;
  const state = effectiveState(s);
  const [confirmStart, setConfirmStart] = useState(false);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const buttons = controlButtons(state, props.busy, props.pending !== null);
  const disk = diskBytes(s);
  const other = props.running && props.running.id !== s.id ? props.running : null;

  return (
    <article data-local-model={s.id} className="glass-panel rounded-xl border border-white/10 p-4">
      <div className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <h3 className="font-medium">{s.displayName}</h3>
          <p className="text-xs text-zinc-500">This machine</p>
          <p className="truncate font-mono text-xs text-zinc-500">{s.id}</p>
        </div>
        <span
          className={clsx(
            "rounded-full px-2 py-0.5 text-xs",
            state === "running" ? "bg-emerald-500/20 text-emerald-300" : "bg-white/10 text-zinc-300",
          )}
        >
          {props.pending === "start" ? "Starting…" : props.pending === "restart" ? "Restarting…" : STATE_BADGE[state]}
        </span>
      </div>
      <p className="mt-2 truncate text-xs text-zinc-400">Provider: {s.providerName ?? s.providerId ?? "None"}</p>
      <dl className="mt-2 grid grid-cols-2 gap-2 text-xs">
        <div>
          <dt className="text-zinc-500">Disk</dt>
          <dd>{formatSize(disk)}</dd>
        </div>
        <div>
          <dt className="text-zinc-500">Memory</dt>
          <dd>{formatSize(memoryBytes(s))}</dd>
        </div>
      </dl>

      {props.busy && (
        <p className="mt-3 flex items-center gap-2 text-xs text-sky-300">
          <Loader2 className="h-3.5 w-3.5 animate-spin" /> Orvane is working on this model. This card will update
          automatically.
        </p>
      )}

      {s.modelFilePresent ? (
        <div className="mt-3 space-y-2">
          <div>
            <div className="text-sm">Manage Inference Engine</div>
            <p className="text-xs text-zinc-500">{engineHint(s)}</p>
          </div>
          <div className="flex flex-wrap gap-2">
            <button
              type="button"
              className={btn}
              disabled={!buttons.start}
              onClick={() => (other ? setConfirmStart(true) : props.onControl("start"))}
            >
              Start
            </button>
            <button type="button" className={btn} disabled={!buttons.stop} onClick={() => props.onControl("stop")}>
              Stop
            </button>
            <button type="button" className={btn} disabled={!buttons.restart} onClick={() => props.onControl("restart")}>
              Restart
            </button>
            <button type="button" className={btn} disabled={props.busy} onClick={() => setConfirmRemove(true)}>
              Remove
            </button>
          </div>
          {confirmStart && other && (
            <div className="rounded-md border border-amber-400/30 bg-amber-400/5 p-2 text-xs">
              <p>
                {other.displayName} is running. Orvane runs one model at a time — starting {s.displayName} will stop it
                first.
              </p>
              <div className="mt-2 flex gap-2">
                <button type="button" className={btn} onClick={() => setConfirmStart(false)}>
                  Cancel
                </button>
                <button
                  type="button"
                  className={btn}
                  onClick={() => {
                    setConfirmStart(false);
                    props.onControl("start");
                  }}
                >
                  Stop &amp; start
                </button>
              </div>
            </div>
          )}
          {confirmRemove && (
            <div className="rounded-md border border-rose-400/30 p-2 text-xs">
              <p>Remove this local model and its provider entry?</p>
              <div className="mt-2 flex gap-2">
                <button type="button" className={btn} onClick={() => setConfirmRemove(false)}>
                  Keep
                </button>
                <button
                  type="button"
                  className={clsx(btn, "text-rose-300")}
                  onClick={() => {
                    setConfirmRemove(false);
                    props.onRemove();
                  }}
                >
                  Remove
                </button>
              </div>
            </div>
          )}
          <label className="flex items-center gap-2 text-xs">
            <input
              type="checkbox"
              role="switch"
              checked={props.autoStart}
              onChange={(e) => props.onAutoStart(e.target.checked)}
            />
            Auto-start when Orvane opens
          </label>
        </div>
      ) : (
        <div className="mt-3 flex flex-wrap items-center justify-between gap-2">
          <span className="text-xs text-zinc-500">
            {s.inferenceServerInstalled ? "Inference Server installed · model not downloaded" : "Not downloaded"}
          </span>
          <button type="button" className={btn} disabled={props.busy} onClick={props.onDownload}>
            {disk > 0 ? `Download · ${formatSize(disk)}` : "Download"}
          </button>
        </div>
      )}
    </article>
  );
}
