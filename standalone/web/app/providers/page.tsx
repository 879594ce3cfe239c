"use client";
// Providers: this machine's local models (driven through the companion's
// native actions), the backends by section, their models, the provider
// form, the Model Shop and the OpenCode integration.
import clsx from "clsx";
import { Plus, Store } from "lucide-react";
import dynamic from "next/dynamic";
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import useSWR from "swr";
import { apiFetch } from "@/lib/api";
import { sendNativeAction } from "@/lib/native";
import { sessionHeaders } from "@/lib/session";
import { countNewModels } from "@/lib/newModels";
import { notifyProviderChange, onProviderChange } from "@/lib/providerChange";
import {
  controlText,
  effectiveState,
  installFollowUp,
  isLocalKind,
  localCards,
  localRemovalModel,
  sectionOf,
  type BackendRow,
  type ControlAction,
  type DownloadStatusAnswer,
  type LocalModelStatus,
  type StatsBackendRow,
} from "@/lib/providers";
import LocalModelCard from "./_parts/LocalModelCard";
import ModelEditor from "./_parts/ModelEditor";
import OpenCodeCard, { type OpenCodeDetect } from "./_parts/OpenCodeCard";
import { AggregatorCard, ProviderCard, type LatencyRow } from "./_parts/ProviderCard";
import ProviderForm from "./_parts/ProviderForm";

const ModelShop = dynamic(() => import("@/components/ModelShop"), { ssr: false });

type Banner = { kind: "info" | "error"; text: string } | null;
const btn = "rounded-md border border-white/10 px-3 py-1.5 text-sm hover:bg-white/10 disabled:opacity-40";
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
const enc = encodeURIComponent;

async function catalogText(url: string): Promise<string | null> {
  const res = await fetch(url, { headers: sessionHeaders() });
  if (!res.ok) return null;
  return res.text();
}

export default function ProvidersPage() {
  // The page reads its query string, which a static export only has in the browser.
  return (
    <Suspense fallback={null}>
      <Providers />
    </Suspense>
  );
}

function Providers() {
  const servers = useSWR<BackendRow[] | undefined>("/api/servers", { refreshInterval: 60_000, revalidateOnFocus: false });
  const local = useSWR<LocalModelStatus[] | undefined>("/api/local-models/status", { refreshInterval: 30_000 });
  const { data: catalog } = useSWR<string | null>("/api/model-catalog", catalogText, {
    refreshInterval: 3_600_000,
    revalidateOnFocus: false,
  });
  const { data: latency } = useSWR<{ by_backend?: LatencyRow[] } | undefined>("/api/metrics/latency?range=30d", {
    refreshInterval: 120_000,
  });
  const { data: stats } = useSWR<{ by_backend?: StatsBackendRow[] } | undefined>("/api/stats?range=30d", {
    refreshInterval: 120_000,
  });
  const detect = useSWR<OpenCodeDetect | undefined>("/api/opencode/detect", { revalidateOnFocus: false });
  const { data: sysInfo } = useSWR<{ totalRamGb?: number } | undefined>("/api/system-info");
  const prefs = useSWR<{ startOnLaunchByModel?: Record<string, boolean> } | undefined>("/api/companion/preferences", {
    refreshInterval: 5_000,
  });

  const [form, setForm] = useState<{ editing: BackendRow | null } | null>(null);
  const [banner, setBanner] = useState<Banner>(null);
  const [renameHint, setRenameHint] = useState<{ from: string; to: string } | null>(null);
  const [pending, setPending] = useState<{ model: string; action: ControlAction; at: number } | null>(null);
  const [installing, setInstalling] = useState<{ id: string; name: string; at: number } | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [shopOpen, setShopOpen] = useState(false);
  const [editingModels, setEditingModels] = useState<BackendRow | null>(null);
  const localSection = useRef<HTMLElement>(null);

  const rows = useMemo(() => servers.data ?? [], [servers.data]);
  const statuses = useMemo(() => local.data ?? [], [local.data]);
  const mutateServers = servers.mutate;
  const mutateLocal = local.mutate;
  const info = (text: string) => setBanner({ kind: "info", text });
  const fail = (text: string) => setBanner({ kind: "error", text });

  const refreshAll = useCallback(() => {
    void mutateServers();
    void mutateLocal();
  }, [mutateServers, mutateLocal]);

  useEffect(() => onProviderChange(refreshAll), [refreshAll]);

  const afterChange = async () => {
    await mutateServers();
    notifyProviderChange();
  };

  // Start and restart follow-up: every 2 s until running, at most 60 s.
  useEffect(() => {
    if (!pending) return;
    const timer = setInterval(() => {
      if (Date.now() - pending.at > 60_000) setPending(null);
      else refreshAll();
    }, 2000);
    return () => clearInterval(timer);
  }, [pending, refreshAll]);
  useEffect(() => {
    if (!pending) return;
    const row = statuses.find((s) => s.id === pending.model);
    if (row?.runtimeState === "running") setPending(null);
  }, [pending, statuses]);

  // Install follow-up: status reads every 2.5 s for 120 s, download status every 2 s.
  useEffect(() => {
    if (!installing) return;
    const reads = setInterval(() => {
      if (Date.now() - installing.at > 120_000) setInstalling(null);
      else refreshAll();
    }, 2500);
    let stopped = false;
    const check = setInterval(async () => {
      let answer: DownloadStatusAnswer | null = null;
      try {
        const res = await fetch(`/api/local-models/download-status/${enc(installing.id)}`, {
          headers: sessionHeaders(),
        });
        if (res.ok) answer = (await res.json()) as DownloadStatusAnswer;
      } catch {
        answer = null;
      }
      if (stopped) return;
      const verdict = installFollowUp(answer, installing.at, Date.now());
      if (verdict === "done") {
        setInstalling(null);
        info(`${installing.name} is downloaded. Use Start in its card to run the Inference Server.`);
        refreshAll();
      } else if (verdict === "cancelled") {
        setInstalling(null);
        info("Model setup was cancelled.");
      }
    }, 2000);
    return () => {
      stopped = true;
      clearInterval(reads);
      clearInterval(check);
    };
  }, [installing, refreshAll]);
  useEffect(() => {
    if (!installing) return;
    const row = statuses.find((s) => s.id === installing.id);
    if (row?.modelFilePresent) {
      setInstalling(null);
      info(`${row.displayName} is downloaded. Use Start in its card to run the Inference Server.`);
    }
  }, [installing, statuses]);

  // Query parameters: a native action the companion was asked for elsewhere,
  // and the local section to focus.
  const [followQuery, setFollowQuery] = useState<{ action: ControlAction; model: string; at: number } | null>(null);
  useEffect(() => {
    const url = new URL(window.location.href);
    const action = url.searchParams.get("inference_action");
    const model = url.searchParams.get("inference_model");
    if (action && model) {
      url.searchParams.delete("inference_action");
      url.searchParams.delete("inference_model");
      window.history.replaceState(window.history.state, "", `${url.pathname}${url.search}${url.hash}`);
      if (action === "start" || action === "stop" || action === "restart") setFollowQuery({ action, model, at: Date.now() });
    }
  }, []);
  useEffect(() => {
    if (!followQuery) return;
    const verb = followQuery.action === "start" ? "Starting" : followQuery.action === "stop" ? "Stopping" : "Restarting";
    info(`${verb} Inference Server for ${followQuery.model}…`);
  }, [followQuery, local.data]);
  useEffect(() => {
    if (!followQuery) return;
    const { action, model, at } = followQuery;
    const timer = setInterval(async () => {
      const data = await mutateLocal();
      const row = (data ?? []).find((s) => s.id === model);
      const want = action !== "stop";
      if (row && row.isReady === want) {
        setFollowQuery(null);
        info(want ? `Inference Server for ${model} is ready.` : `Inference Server for ${model} has been stopped.`);
      } else if (Date.now() - at > 30_000) {
        setFollowQuery(null);
        fail(`Timed out waiting for ${model} to reach expected state. Check the System Log on the Dashboard for details.`);
      }
    }, 2000);
    return () => clearInterval(timer);
  }, [followQuery, mutateLocal]);
  useEffect(() => {
    const params = new URLSearchParams(window.location.search);
    if (params.get("focus") !== "inference") return;
    const model = params.get("model");
    if (model && local.data) {
      const row = local.data.find((s) => s.id === model);
      info(`Managing: ${row?.displayName || model}. Use the buttons below to Start, Stop, or Restart the Inference Server.`);
    }
    const timer = setTimeout(() => localSection.current?.scrollIntoView({ behavior: "smooth", block: "start" }), 120);
    return () => clearTimeout(timer);
  }, [local.data]);

  const control = (s: LocalModelStatus, action: ControlAction) => {
    info(controlText(action, s.displayName));
    sendNativeAction("inference-control", { action, model: s.id });
    if (action === "stop") setPending(null);
    else setPending({ model: s.id, action, at: Date.now() });
  };

  const download = (s: LocalModelStatus) => {
    notifyProviderChange();
    info("Model setup started. Progress stays in the model card and Activity menu.");
    sendNativeAction("install-model", { id: s.id });
    setInstalling({ id: s.id, name: s.displayName, at: Date.now() });
  };

  const removeLocal = async (s: LocalModelStatus) => {
    setRemoving(s.id);
    try {
      const backend = rows.find((r) => r.id === s.providerId);
      if (backend && !isLocalKind(backend.type)) {
        await apiFetch(`/api/backends/${enc(backend.id)}`, { method: "DELETE" });
      }
      await apiFetch(`/api/local-models/${enc(s.id)}`, { method: "DELETE" });
      info(`${s.displayName} was removed from Orvane.`);
      await afterChange();
      void mutateLocal();
    } catch (e) {
      fail(`Delete failed: ${message(e)}`);
    } finally {
      setRemoving(null);
    }
  };

  const autoStart = (s: LocalModelStatus, enabled: boolean) => {
    const current = prefs.data?.startOnLaunchByModel ?? {};
    void prefs.mutate({ startOnLaunchByModel: { ...current, [s.id]: enabled } }, { revalidate: false });
    sendNativeAction("set-autostart", { model: s.id, enabled: enabled ? "true" : "false" });
  };

  const deleteProvider = async (row: BackendRow) => {
    try {
      if (isLocalKind(row.type)) {
        await apiFetch(`/api/local-models/${enc(localRemovalModel(row))}`, { method: "DELETE" });
      } else {
        await apiFetch(`/api/backends/${enc(row.id)}`, { method: "DELETE" });
      }
      info(`${row.name} was removed from Orvane.`);
      await afterChange();
    } catch (e) {
      fail(`Delete failed: ${message(e)}`);
    }
  };

  const refreshModels = async (row: BackendRow) => {
    try {
      const res = await apiFetch<{ models?: string[] }>(`/api/backends/${enc(row.name)}/refresh`, { method: "POST" });
      const n = res?.models?.length ?? 0;
      info(n > 0 ? `Model list refreshed: ${n} models found.` : "Provider reached, but it did not return any models yet.");
      await afterChange();
    } catch (e) {
      fail(`Refresh failed for ${row.name}: ${message(e)}`);
    }
  };

  const renameOpenCode = async () => {
    if (!renameHint) return;
    try {
      const res = await apiFetch<{ message?: string }>("/api/opencode/rename-model", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ from: renameHint.from, to: renameHint.to, prefix: true }),
      });
      info(res?.message ?? "");
    } catch (e) {
      fail(message(e));
    }
    setRenameHint(null);
  };

  const newCount = countNewModels(catalog);
  const localRows = rows.filter((r) => sectionOf(r.type) === "Local");
  const cloudRows = rows.filter((r) => sectionOf(r.type) === "Cloud");
  const aggrRows = rows.filter((r) => sectionOf(r.type) === "Aggregators");
  const cards = localCards(statuses, sysInfo?.totalRamGb ?? 0);
  const runningModel = statuses.find((s) => s.modelFilePresent && effectiveState(s) === "running") ?? null;
  const autoStartMap = prefs.data?.startOnLaunchByModel ?? {};
  const latencyOf = (name: string) => latency?.by_backend?.find((r) => r.backend === name);
  const statsOf = (name: string) => stats?.by_backend?.find((r) => r.name === name);
  const installed = new Set(statuses.filter((s) => s.modelFilePresent).map((s) => s.id));

  const providerCard = (row: BackendRow) => (
    <ProviderCard
      key={row.id}
      row={row}
      latency={latencyOf(row.name)}
      stats={statsOf(row.name)}
      onEdit={() => setForm({ editing: row })}
      onDelete={() => void deleteProvider(row)}
      onEditModels={() => setEditingModels(row)}
      onRefresh={() => void refreshModels(row)}
    />
  );

  return (
    <div className="space-y-6">
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h1 className="text-2xl font-semibold">Providers</h1>
          <p className="text-sm text-zinc-400">Manage local models and cloud providers</p>
        </div>
        <div className="flex gap-2">
          <button type="button" className={clsx(btn, "flex items-center gap-1")} onClick={() => setShopOpen(true)}>
            <Store className="h-4 w-4" /> Model Shop
            {newCount > 0 && <span className="ml-1 rounded-full bg-sky-500/30 px-1.5 text-xs text-sky-200">{`${newCount} new`}</span>}
          </button>
          <button type="button" className={clsx(btn, "flex items-center gap-1")} onClick={() => setForm({ editing: null })}>
            <Plus className="h-4 w-4" /> Add Provider
          </button>
        </div>
      </div>

      {banner && (
        <div
          role="status"
          className={clsx(
            "rounded-lg border px-3 py-2 text-sm",
            banner.kind === "error" ? "border-rose-400/40 bg-rose-400/10 text-rose-200" : "border-sky-400/30 bg-sky-400/10 text-sky-100",
          )}
        >
          {banner.text}
        </div>
      )}

      {renameHint && (
        <div className="rounded-lg border border-amber-400/30 bg-amber-400/10 p-3 text-sm">
          <p>{`You renamed ${renameHint.from} → ${renameHint.to}. OpenCode was configured with the old name and will stop reaching Orvane until its model ids are updated.`}</p>
          <div className="mt-2 flex gap-2">
            <button type="button" className={btn} onClick={() => void renameOpenCode()}>
              Update OpenCode
            </button>
            <button type="button" className={btn} onClick={() => setRenameHint(null)}>
              Dismiss
            </button>
          </div>
        </div>
      )}

      {servers.data === undefined && !servers.error ? (
        <div className="grid gap-3 md:grid-cols-3">
          {[0, 1, 2].map((i) => (
            <div key={i} className="h-32 animate-pulse rounded-xl bg-white/5" aria-label="Loading" />
          ))}
        </div>
      ) : servers.data === undefined && servers.error ? (
        <p className="text-sm text-rose-300">Could not reach Console API — is it running?</p>
      ) : rows.length === 0 ? (
        <div className="glass-panel rounded-xl border border-white/10 p-6 text-center">
          <p>No providers configured yet</p>
          <p className="text-sm text-zinc-400">Add a local or cloud provider to get started</p>
        </div>
      ) : null}

      {(localRows.length > 0 || statuses.length > 0) && (
        <section ref={localSection} aria-label="Local">
          <div className="mb-2 flex items-baseline gap-2">
            <h2 className="text-lg font-medium">Local</h2>
            <span className="text-xs text-zinc-500">One model runs at a time</span>
          </div>
          <div className="grid gap-3 md:grid-cols-2 xl:grid-cols-3">
            {cards.map((s) => (
              <LocalModelCard
                key={s.id}
                s={s}
                running={runningModel}
                busy={removing === s.id || installing?.id === s.id}
                pending={pending?.model === s.id ? pending.action : null}
                autoStart={autoStartMap[s.id] === true}
                onControl={(a) => control(s, a)}
                onRemove={() => void removeLocal(s)}
                onDownload={() => download(s)}
                onAutoStart={(on) => autoStart(s, on)}
              />
            ))}
            {localRows.map(providerCard)}
          </div>
        </section>
      )}

      {cloudRows.length > 0 && (
        <section aria-label="Cloud">
          <h2 className="mb-2 text-lg font-medium">Cloud</h2>
          <div className="grid gap-3 md:grid-cols-2 xl:grid-cols-3">{cloudRows.map(providerCard)}</div>
        </section>
      )}

      {aggrRows.length > 0 && (
        <section aria-label="Aggregators">
          <h2 className="mb-2 text-lg font-medium">Aggregators</h2>
          <div className="grid gap-3 md:grid-cols-2 xl:grid-cols-3">
            {aggrRows.map((row) => (
              <AggregatorCard
                key={row.id}
                row={row}
                rows={rows}
                onEdit={() => setForm({ editing: row })}
                onDelete={() => void deleteProvider(row)}
              />
            ))}
          </div>
        </section>
      )}

      {detect.data?.opencode_installed && <OpenCodeCard detect={detect.data} onDone={() => void detect.mutate()} />}

      {form && (
        <ProviderForm
          editing={form.editing}
          rows={rows}
          onClose={() => setForm(null)}
          onSaved={(oldName, newName) => {
            setForm(null);
            if (oldName !== null && oldName !== newName && detect.data?.orvane_provider_configured) {
              setRenameHint({ from: oldName, to: newName });
            }
            void afterChange();
          }}
        />
      )}

      {editingModels && (
        <ModelEditor
          row={editingModels}
          onClose={() => setEditingModels(null)}
          onSaved={() => {
            setEditingModels(null);
            void afterChange();
          }}
        />
      )}

      {shopOpen && (
        <ModelShop
          onClose={() => setShopOpen(false)}
          installed={installed}
          onChange={() => {
            void mutateLocal();
            notifyProviderChange();
          }}
        />
      )}
    </div>
  );
}
