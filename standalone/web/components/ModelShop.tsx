"use client";
// The Model Shop: the model catalog checked against this machine's memory,
// with downloads queued one at a time, carried out by the companion and
// followed through the gateway's download status route.
import clsx from "clsx";
import { Loader2, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { sendNativeAction } from "@/lib/native";
import { sessionHeaders } from "@/lib/session";
import useEscape from "./useEscape";
import type { DownloadStatusAnswer } from "@/lib/providers";
import {
  EMPTY_TRACKER,
  activeIds,
  applyStatus,
  buildTabs,
  cardAction,
  emptyTabText,
  enqueue,
  forget,
  initialFromStatus,
  isNewModel,
  markResumed,
  markStarted,
  memoryNote,
  nextToStart,
  parseCatalogText,
  shopSize,
  tabDescription,
  tabModels,
  type Catalog,
  type CatalogModel,
  type Tracker,
} from "@/lib/modelShop";

export const CATALOG_ADDRESS = "/api/model-catalog";

async function readStatus(id: string): Promise<DownloadStatusAnswer | null> {
  try {
    const res = await fetch(`/api/local-models/download-status/${encodeURIComponent(id)}`, {
      headers: sessionHeaders(),
    });
    if (!res.ok) return null;
    return (await res.json()) as DownloadStatusAnswer;
  } catch {
    return null;
  }
}

interface Props {
  onClose: () => void;
  installed: Set<string>;
  onChange: () => void;
}

export default function ModelShop({ onClose, installed, onChange }: Props) {
  const [ramGb, setRamGb] = useState(0);
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [tabId, setTabId] = useState<string | null>(null);
  const [tracker, setTracker] = useState<Tracker>(EMPTY_TRACKER);
  const trackerRef = useRef<Tracker>(EMPTY_TRACKER);
  const catalogRef = useRef<Catalog | null>(null);
  const changeRef = useRef(onChange);
  changeRef.current = onChange;

  const sizeOf = useCallback((id: string) => catalogRef.current?.models.find((m) => m.id === id)?.sizeBytes ?? 0, []);

  // Every change goes through here: apply it, then start the next queued
  // download when nothing runs.
  const update = useCallback((fn: (t: Tracker) => Tracker) => {
    let t = fn(trackerRef.current);
    const id = nextToStart(t);
    if (id) {
      t = markStarted(t, id, Date.now());
      sendNativeAction("install-model", { id });
      changeRef.current();
    }
    trackerRef.current = t;
    setTracker(t);
  }, []);

  useEffect(() => {
    let cancelled = false;
    (async () => {
      let ram = 0;
      try {
        const res = await fetch("/api/system-info", { headers: sessionHeaders() });
        if (res.ok) ram = Number((await res.json())?.totalRamGb) || 0;
      } catch {
        // unknown memory
      }
      if (cancelled) return;
      setRamGb(ram);
      try {
        await fetch("/api/model-catalog/refresh", { method: "POST", headers: sessionHeaders() });
      } catch {
        // the cached catalog still serves
      }
      let parsed: Catalog;
      try {
        const res = await fetch(CATALOG_ADDRESS, { headers: sessionHeaders() });
        if (!res.ok) throw new Error(`Catalog fetch failed (${res.status})`);
        parsed = parseCatalogText(await res.text());
      } catch (e) {
        if (!cancelled) setLoadError(e instanceof Error ? e.message : String(e));
        return;
      }
      if (cancelled) return;
      catalogRef.current = parsed;
      setCatalog(parsed);
      setTabId(buildTabs(parsed)[0]?.id ?? null);
      const answers = await Promise.all(parsed.models.map((m) => readStatus(m.id)));
      if (cancelled) return;
      const now = Date.now();
      update((t) => parsed.models.reduce((acc, m, i) => initialFromStatus(acc, m.id, answers[i], m.sizeBytes, now), t));
    })();
    return () => {
      cancelled = true;
    };
  }, [update]);

  const hasActive = activeIds(tracker).length > 0;
  useEffect(() => {
    if (!hasActive) return;
    let stopped = false;
    const poll = async () => {
      const ids = activeIds(trackerRef.current);
      await Promise.all(
        ids.map(async (id) => {
          const answer = await readStatus(id);
          if (stopped) return;
          let completed = false;
          update((t) => {
            const r = applyStatus(t, id, answer, sizeOf(id), Date.now());
            completed = r.completed;
            return r.tracker;
          });
          if (completed) changeRef.current();
        }),
      );
    };
    void poll();
    const timer = setInterval(() => void poll(), 2000);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [hasActive, update, sizeOf]);

  const tabs = useMemo(() => (catalog ? buildTabs(catalog) : []), [catalog]);
  const tab = tabs.find((t) => t.id === tabId) ?? tabs[0];
  const now = Date.now();
  const models = catalog && tab ? tabModels(tab, catalog, ramGb, now) : [];

  const download = (m: CatalogModel) => update((t) => enqueue(t, m.id, installed.has(m.id)));
  const cancel = (m: CatalogModel) => {
    sendNativeAction("cancel-download", { id: m.id });
    update((t) => forget(t, m.id));
    changeRef.current();
  };
  const resume = (m: CatalogModel) => {
    update((t) => markResumed(t, m.id, Date.now()));
    sendNativeAction("install-model", { id: m.id });
    changeRef.current();
  };
  const importFile = (m: CatalogModel) => {
    sendNativeAction("import-model", { id: m.id });
    changeRef.current();
  };

  useEscape(true, onClose);

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 p-4" onClick={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Model Shop"
        className="flex max-h-[92vh] w-full max-w-5xl flex-col overflow-hidden rounded-xl border border-white/10 bg-zinc-900"
        onClick={(e) => e.stopPropagation()}
      >
        <header className="flex items-start justify-between gap-4 border-b border-white/10 p-5">
          <div>
            <h2 className="text-lg font-semibold">Model Shop</h2>
            <p className="text-sm text-zinc-400">
              Be your own provider — models run entirely on this Mac.
              {ramGb > 0 && ` · Your Mac: ${ramGb} GB RAM`}
            </p>
          </div>
          <button type="button" aria-label="Close" className="rounded p-1 hover:bg-white/10" onClick={onClose}>
            <X className="h-5 w-5" />
          </button>
        </header>

        <div className="flex-1 overflow-auto p-5">
          {loadError !== null ? (
            <div className="text-sm text-rose-300">
              <p>Couldn’t load the model catalog.</p>
              <p className="mt-1 text-zinc-400">{loadError}</p>
            </div>
          ) : !catalog ? (
            <div className="flex items-center gap-2 text-sm text-zinc-400">
              <Loader2 className="h-4 w-4 animate-spin" /> Loading catalog…
            </div>
          ) : (
            <>
              {tabs.length > 0 && (
                <div role="tablist" className="mb-4 flex flex-wrap gap-2">
                  {tabs.map((t) => (
                    <button
                      key={t.id}
                      role="tab"
                      aria-selected={t.id === tab?.id}
                      type="button"
                      onClick={() => setTabId(t.id)}
                      className={clsx(
                        "rounded-full px-3 py-1 text-sm",
                        t.id === tab?.id ? "bg-white/15 text-white" : "text-zinc-400 hover:bg-white/5",
                      )}
                    >
                      {t.title}
                    </button>
                  ))}
                </div>
              )}
              {tab && tabDescription(tab, ramGb) && <p className="mb-4 text-sm text-zinc-400">{tabDescription(tab, ramGb)}</p>}
              {models.length === 0 ? (
                <div className="py-10 text-center text-sm text-zinc-400">
                  {emptyTabText(tab ?? { id: "", title: "", description: "" }, catalog, catalog.models.length).map((line) => (
                    <p key={line}>{line}</p>
                  ))}
                </div>
              ) : (
                <div className="grid gap-3 md:grid-cols-2">
                  {models.map((m) => (
                    <ModelCard
                      key={m.id}
                      model={m}
                      ramGb={ramGb}
                      isNew={isNewModel(m, now)}
                      action={cardAction(m, tracker.states[m.id], installed.has(m.id), ramGb)}
                      onDownload={() => download(m)}
                      onCancel={() => cancel(m)}
                      onResume={() => resume(m)}
                      onImport={() => importFile(m)}
                    />
                  ))}
                </div>
              )}
            </>
          )}
        </div>

        <footer className="flex flex-wrap justify-between gap-2 border-t border-white/10 px-5 py-3 text-xs text-zinc-500">
          <span>
            Catalog: <span className="font-mono">{CATALOG_ADDRESS}</span>
          </span>
          <span>Downloads run in the background — you can close this window.</span>
        </footer>
      </div>
    </div>
  );
}

function Bar({ pct }: { pct: number }) {
  return (
    <div className="h-1.5 w-full overflow-hidden rounded bg-white/10">
      <div className="h-full bg-sky-400" style={{ width: `${pct}%` }} />
    </div>
  );
}

const btn = "rounded-md border border-white/10 px-2.5 py-1 text-xs hover:bg-white/10";

function ModelCard(props: {
  model: CatalogModel;
  ramGb: number;
  isNew: boolean;
  action: ReturnType<typeof cardAction>;
  onDownload: () => void;
  onCancel: () => void;
  onResume: () => void;
  onImport: () => void;
}) {
  const { model: m, action: a } = props;
  const note = memoryNote(m, props.ramGb);
  return (
    <article
      data-model-id={m.id}
      className={clsx("rounded-lg border p-4", props.isNew ? "border-sky-400/50 bg-sky-400/5" : "border-white/10 bg-white/[0.02]")}
    >
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="font-medium">{m.displayName || m.id}</h3>
        {m.vendor && <span className="text-xs text-zinc-500">{m.vendor}</span>}
        {props.isNew && <span className="rounded bg-sky-500/20 px-1.5 text-[10px] uppercase text-sky-300">New</span>}
        {m.mtp && <span className="rounded bg-violet-500/20 px-1.5 text-[10px] uppercase text-violet-300">MTP</span>}
      </div>
      {m.tagline && <p className="mt-1 text-sm text-zinc-400">{m.tagline}</p>}
      <p className="mt-2 text-xs text-zinc-500">
        {shopSize(m.sizeBytes)} {note && <span className={clsx(note.tooLarge && "text-rose-300")}>{note.text}</span>}
        {m.modelCardUrl && (
          <>
            {" "}
            {/* The address is catalog data: it leaves only through the companion's open-url action. */}
            <button
              type="button"
              title="Model card on Hugging Face"
              className="underline hover:text-zinc-300"
              onClick={() => sendNativeAction("open-url", { url: m.modelCardUrl as string })}
            >
              model card
            </button>
          </>
        )}
      </p>
      <div className="mt-3 flex flex-wrap items-center gap-2 text-sm">
        {a.kind === "installed" && <span className="text-emerald-300">Installed</span>}
        {a.kind === "too-large" && (
          <span className="text-zinc-500" title={a.tooltip}>
            {a.text}
          </span>
        )}
        {a.kind === "downloading" && (
          <div className="flex w-full flex-col gap-1">
            <div className="flex items-center justify-between">
              <span>{a.text}</span>
              <button type="button" className={btn} onClick={props.onCancel}>
                Cancel
              </button>
            </div>
            <Bar pct={a.bar} />
          </div>
        )}
        {a.kind === "queued" && (
          <>
            <span className="text-zinc-400">Queued…</span>
            <button type="button" className={btn} onClick={props.onCancel}>
              Remove
            </button>
          </>
        )}
        {a.kind === "retrying" && (
          <div className="flex w-full flex-col gap-1">
            <div className="flex items-center justify-between">
              <span className="text-amber-300">{a.text}</span>
              <button type="button" className={btn} onClick={props.onCancel}>
                Cancel
              </button>
            </div>
            <Bar pct={a.bar} />
            {a.note && <span className="text-xs text-zinc-500">{a.note}</span>}
          </div>
        )}
        {a.kind === "verifying" && <span className="text-zinc-400">Verifying checksum…</span>}
        {a.kind === "stalled" && (
          <>
            <span className="text-amber-300">{a.text}</span>
            <button type="button" className={btn} onClick={props.onCancel}>
              Cancel
            </button>
            <button type="button" className={btn} onClick={props.onResume}>
              Resume download
            </button>
          </>
        )}
        {a.kind === "download" && (
          <>
            <button type="button" className={btn} onClick={props.onDownload}>
              {a.retry ? "Download (retry)" : "Download"}
            </button>
            <button
              type="button"
              className={btn}
              title="Already have this .gguf? Import it instead of downloading."
              onClick={props.onImport}
            >
              Use a file I already have
            </button>
          </>
        )}
      </div>
    </article>
  );
}
