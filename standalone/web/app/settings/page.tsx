"use client";
// Settings: where the desktop gateway listens and the defaults for local
// models. Each choice is stored under a "desktop." setting and then handed
// to the companion through a native action; the downloaded model files can
// be removed here too.
import clsx from "clsx";
import Link from "next/link";
import { useEffect, useRef, useState } from "react";
import useSWR from "swr";
import Panel, { PageHead, buttonClass, inputClass, primaryClass } from "@/components/Panel";
import { apiFetch } from "@/lib/api";
import {
  CONTEXT_CHOICES,
  MEMORY_MODES,
  contextLabel,
  detectMemoryMode,
  formatDiskSize,
  machineMemoryGb,
  nearestContext,
  numberSetting,
  settingValue,
  textSetting,
  twoRequestCap,
  validPort,
  type MemoryMode,
  type SettingRow,
} from "@/lib/desktopSettings";
import { sendNativeAction } from "@/lib/native";

interface RuntimeConfig {
  localEndpoint?: string;
  networkEndpoint?: string | null;
}
interface InstalledModel {
  id: string;
  engine: string;
  bytes: number;
}

async function putSetting(key: string, value: unknown): Promise<void> {
  await apiFetch(`/api/settings/${encodeURIComponent(key)}`, {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ value }),
  });
}

function Choice({
  selected,
  title,
  detail,
  onClick,
  disabled,
}: {
  selected: boolean;
  title: string;
  detail?: string;
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      disabled={disabled}
      onClick={onClick}
      className={clsx(
        "rounded-lg border p-3 text-left disabled:cursor-not-allowed disabled:opacity-40",
        selected ? "border-sky-500 bg-sky-500/10" : "border-white/10 hover:bg-white/5",
      )}
    >
      <span className="block text-sm font-medium">{title}</span>
      {detail && <span className="mt-0.5 block text-xs text-zinc-400">{detail}</span>}
    </button>
  );
}

export default function SettingsPage() {
  const { data: settings, mutate: reloadSettings } = useSWR<SettingRow[] | undefined>("/api/settings");
  const { data: config } = useSWR<RuntimeConfig | undefined>("/api/config", {
    refreshInterval: 120_000,
    shouldRetryOnError: false,
  });
  const { data: systemInfo } = useSWR<{ totalRamGb?: number } | undefined>("/api/system-info", {
    revalidateOnFocus: false,
  });
  const { data: hw } = useSWR<{ value?: { total_ram_gb?: number } | null } | undefined>(
    "/api/settings/hw.system_info",
    { revalidateOnFocus: false },
  );
  const { data: installed, mutate: reloadInstalled } = useSWR<InstalledModel[] | undefined>(
    "/api/local-models/installed",
    { refreshInterval: 15_000 },
  );

  const [mode, setMode] = useState<"local" | "network">("local");
  const [port, setPort] = useState("8181");
  const [context, setContext] = useState(64000);
  const [parallel, setParallel] = useState<1 | 2>(2);
  const [memoryMode, setMemoryMode] = useState<MemoryMode>("balanced");
  const [failure, setFailure] = useState<string | null>(null);
  const [bindingNote, setBindingNote] = useState<string | null>(null);
  const [engineNote, setEngineNote] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const filled = useRef(false);

  const storedPort = numberSetting(settings, "desktop.port", 8181) || 8181;
  const memoryGb = machineMemoryGb(systemInfo, hw?.value);
  const cap = twoRequestCap(memoryGb);
  const capLabel = contextLabel(cap);

  useEffect(() => {
    if (filled.current || settings === undefined) return;
    filled.current = true;
    setMode(settingValue(settings, "desktop.network_mode") === "network" ? "network" : "local");
    setPort(String(numberSetting(settings, "desktop.port", 8181) || 8181));
    setContext(nearestContext(numberSetting(settings, "desktop.inference.context_size", 8192)));
    setParallel(numberSetting(settings, "desktop.inference.parallel_slots", 2) === 2 ? 2 : 1);
    setMemoryMode(
      detectMemoryMode(
        textSetting(settings, "desktop.inference.server", "mainline"),
        textSetting(settings, "desktop.inference.cache_k", "q8_0"),
        textSetting(settings, "desktop.inference.cache_v", "q8_0"),
      ),
    );
  }, [settings]);

  // Writes the settings in order; a failure is reported and the rest go on.
  const writeAll = async (pairs: [string, unknown][]) => {
    setFailure(null);
    for (const [key, value] of pairs) {
      try {
        await putSetting(key, value);
      } catch (e) {
        setFailure(`Failed to save: ${(e as Error).message}`);
      }
      void reloadSettings();
    }
  };

  const saveBinding = async () => {
    const p = validPort(port);
    if (p === null) {
      setBindingNote("Choose a port from 1024 to 65535.");
      return;
    }
    setBindingNote(null);
    await writeAll([
      ["desktop.network_mode", mode],
      ["desktop.port", p],
    ]);
    sendNativeAction("desktop-network", { mode, port: String(p) });
    setBindingNote("Saved. Orvane applies this after the desktop app restarts.");
  };

  const saveEngine = async () => {
    if (parallel === 2 && context > cap) {
      setEngineNote(`Two requests are limited to ${capLabel} on this ${memoryGb} GB Mac.`);
      return;
    }
    setEngineNote(null);
    const m = MEMORY_MODES.find((x) => x.id === memoryMode) ?? MEMORY_MODES[0];
    await writeAll([
      ["desktop.inference.context_size", context],
      ["desktop.inference.gpu_layers", 99],
      ["desktop.inference.parallel_slots", parallel],
      ["desktop.inference.server", m.server],
      ["desktop.inference.cache_k", m.k],
      ["desktop.inference.cache_v", m.v],
    ]);
    sendNativeAction("inference-engine", {
      context: String(context),
      parallel: String(parallel),
      server: m.server,
      cacheK: m.k,
      cacheV: m.v,
    });
    setEngineNote("Saved. Orvane downloads the selected Inference Server if needed and restarts running local models.");
  };

  const remove = async (id: string) => {
    setRemoving(id);
    setRemoveError(null);
    try {
      await apiFetch(`/api/local-models/${encodeURIComponent(id)}`, { method: "DELETE" });
      setConfirming(null);
    } catch (e) {
      setRemoveError((e as Error).message || "Remove failed");
    } finally {
      setRemoving(null);
      void reloadInstalled();
    }
  };

  const allowed = (tokens: number) => parallel === 1 || tokens <= cap;
  const choiceIndex = Math.max(
    0,
    CONTEXT_CHOICES.findIndex((c) => c.tokens === context),
  );
  const maxIndex = parallel === 1 ? CONTEXT_CHOICES.length - 1 : CONTEXT_CHOICES.filter((c) => c.tokens <= cap).length - 1;
  const totalBytes = (installed ?? []).reduce((a, m) => a + (m.bytes ?? 0), 0);

  return (
    <div className="space-y-6">
      <PageHead title="Settings" subtitle="Desktop binding and local Inference Engine settings" />
      {failure && (
        <p role="alert" className="rounded-md bg-rose-500/10 px-3 py-2 text-sm text-rose-300">
          {failure}
        </p>
      )}

      <Panel title="Desktop Binding" caption="Control where Orvane listens and which service number clients use.">
        <div role="radiogroup" className="grid gap-2 md:grid-cols-2">
          <Choice
            selected={mode === "local"}
            title="Local Machine"
            detail="Only apps running on this Mac can connect."
            onClick={() => setMode("local")}
          />
          <Choice
            selected={mode === "network"}
            title="Local Network"
            detail="Other trusted devices on the same network can connect."
            onClick={() => setMode("network")}
          />
        </div>
        <label className="mt-3 flex items-center gap-2 text-sm">
          Port
          <input
            aria-label="Port"
            inputMode="numeric"
            value={port}
            onChange={(e) => setPort(e.target.value)}
            className={`${inputClass} w-28`}
          />
        </label>
        <div className="mt-3 flex items-center gap-3">
          <button type="button" className={primaryClass} onClick={saveBinding}>
            Save Binding
          </button>
          {bindingNote && (
            <span data-testid="binding-note" className="text-sm text-zinc-300">
              {bindingNote}
            </span>
          )}
        </div>
        <dl className="mt-4 space-y-1 text-sm">
          <div className="flex gap-2">
            <dt className="text-zinc-500">Local Machine endpoint</dt>
            <dd className="font-mono">{config?.localEndpoint ?? `http://127.0.0.1:${storedPort}/v1`}</dd>
          </div>
          {config?.networkEndpoint && (
            <div className="flex gap-2">
              <dt className="text-zinc-500">Local Network endpoint</dt>
              <dd className="font-mono">{config.networkEndpoint}</dd>
            </div>
          )}
        </dl>
      </Panel>

      <Panel title="Inference Engine" caption="Defaults used when Orvane runs local models on this Mac.">
        <div className="space-y-5">
          <div>
            <h3 className="text-sm font-medium">Memory Window</h3>
            <p className="text-xs text-zinc-400">
              Larger windows let the model read more text, but use more memory.
              {parallel === 2 && ` Two request mode is capped at ${capLabel} on this ${memoryGb} GB Mac.`}
            </p>
            <input
              type="range"
              aria-label="Memory Window"
              min={0}
              max={maxIndex}
              step={1}
              value={Math.min(choiceIndex, maxIndex)}
              onChange={(e) => setContext(CONTEXT_CHOICES[Number(e.target.value)].tokens)}
              className="mt-2 w-full"
            />
            <div className="mt-2 flex flex-wrap gap-1" data-testid="context-choices">
              {CONTEXT_CHOICES.map((c) => (
                <button
                  key={c.tokens}
                  type="button"
                  aria-pressed={context === c.tokens}
                  disabled={!allowed(c.tokens)}
                  onClick={() => setContext(c.tokens)}
                  className={clsx(
                    "rounded-md px-2.5 py-1 text-xs disabled:cursor-not-allowed disabled:opacity-30",
                    context === c.tokens ? "bg-sky-600 text-white" : "bg-white/5 hover:bg-white/10",
                  )}
                >
                  {c.label}
                </button>
              ))}
            </div>
          </div>
          <div>
            <h3 className="text-sm font-medium">Active requests</h3>
            <p className="text-xs text-zinc-400">Choose 1 for the largest memory window.</p>
            <div role="radiogroup" className="mt-2 flex gap-2">
              {([1, 2] as const).map((n) => (
                <Choice
                  key={n}
                  selected={parallel === n}
                  title={n === 1 ? "1 request" : "2 requests"}
                  onClick={() => {
                    setParallel(n);
                    if (n === 2 && context > cap) setContext(cap);
                  }}
                />
              ))}
            </div>
          </div>
          <div>
            <h3 className="text-sm font-medium">Graphics use</h3>
            <p className="text-sm">Automatic</p>
            <p className="text-xs text-zinc-400">Orvane uses the Mac GPU when available.</p>
          </div>
          <div>
            <h3 className="text-sm font-medium">Memory Mode</h3>
            <div role="radiogroup" className="mt-2 grid gap-2 md:grid-cols-2">
              {MEMORY_MODES.map((m) => (
                <Choice
                  key={m.id}
                  selected={memoryMode === m.id}
                  title={m.title}
                  detail={`${m.detail} (K=${m.k}, V=${m.v})`}
                  onClick={() => setMemoryMode(m.id)}
                />
              ))}
            </div>
          </div>
          <div>
            <h3 className="text-sm font-medium">Runtime Management</h3>
            <Link prefetch={false} href="/providers?focus=inference" className="text-sm text-sky-400 hover:underline">
              Manage Inference Engine
            </Link>
          </div>
          <div className="flex items-center gap-3">
            <button type="button" className={primaryClass} onClick={saveEngine}>
              Save Inference Engine
            </button>
            {engineNote && (
              <span data-testid="engine-note" className="text-sm text-zinc-300">
                {engineNote}
              </span>
            )}
          </div>
        </div>
      </Panel>

      <Panel
        title="Downloaded models"
        actions={totalBytes > 0 ? <span className="text-xs text-zinc-500">{formatDiskSize(totalBytes)} on disk</span> : undefined}
      >
        {removeError && <p className="mb-2 text-sm text-rose-300">{removeError}</p>}
        {installed && installed.length === 0 ? (
          <p className="text-sm text-zinc-400">No downloaded models yet. Use the Model Shop in Providers to add some.</p>
        ) : (
          <ul className="divide-y divide-white/5">
            {(installed ?? []).map((m) => (
              <li key={m.id} className="flex items-center justify-between gap-2 py-2">
                <div>
                  <p className="text-sm">{m.id}</p>
                  <p className="text-xs text-zinc-500">
                    {m.engine} · {formatDiskSize(m.bytes)}
                  </p>
                </div>
                {confirming === m.id ? (
                  <div className="flex gap-2">
                    <button type="button" className={buttonClass} disabled={removing === m.id} onClick={() => remove(m.id)}>
                      {removing === m.id ? "Removing…" : "Confirm delete"}
                    </button>
                    <button type="button" className={buttonClass} onClick={() => setConfirming(null)}>
                      Cancel
                    </button>
                  </div>
                ) : (
                  <button type="button" className={buttonClass} onClick={() => setConfirming(m.id)}>
                    Remove
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Panel>
    </div>
  );
}
