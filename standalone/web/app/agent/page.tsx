"use client";
// Agents: Hermes Agent (installed and launched by the companion, its main
// model pointed at this gateway) and OpenCode (its server run by the gateway
// and shown in the companion's agent window).
import { Bot, Code2, Loader2 } from "lucide-react";
import Link from "next/link";
import { useEffect, useState } from "react";
import useSWR from "swr";
import Panel, { PageHead, buttonClass, inputClass, primaryClass } from "@/components/Panel";
import {
  hermesCandidates,
  isCustomEndpoint,
  openAgentQuery,
  openCodeStartError,
  type AgentStatus,
  type ChatModelEntry,
  type LocalModelStatus,
} from "@/lib/agents";
import { sendNativeAction } from "@/lib/native";
import { sessionHeaders } from "@/lib/session";
import { HERMES_VENDOR_URL, OPENCODE_URL } from "@/lib/vendorLinks";

interface HermesStatus {
  installed?: boolean;
  appPresent?: boolean;
  configured?: boolean;
  mainModel?: string | null;
  mainBaseUrl?: string | null;
}

const noFocus = { revalidateOnFocus: false };

async function postJson(url: string, body?: unknown): Promise<Response> {
  return fetch(url, {
    method: "POST",
    headers: sessionHeaders(body === undefined ? undefined : { "Content-Type": "application/json" }),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

function HermesCard() {
  const { data: status, mutate } = useSWR<HermesStatus | undefined>("/api/hermes-agent/status", {
    ...noFocus,
    refreshInterval: 3_000,
  });
  const { data: models } = useSWR<ChatModelEntry[] | undefined>("/api/chat/models", { ...noFocus, refreshInterval: 5_000 });
  const { data: local } = useSWR<LocalModelStatus[] | undefined>("/api/local-models/status", {
    ...noFocus,
    refreshInterval: 8_000,
  });
  const candidates = hermesCandidates(models ?? [], Array.isArray(local) ? local : []);
  const [selected, setSelected] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirmChange, setConfirmChange] = useState(false);
  const [confirmInstall, setConfirmInstall] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [launching, setLaunching] = useState(false);

  useEffect(() => {
    if (candidates.length > 0 && !candidates.some((c) => c.id === selected)) setSelected(candidates[0].id);
  }, [candidates, selected]);
  useEffect(() => {
    if (status?.appPresent) setInstalling(false);
  }, [status?.appPresent]);
  useEffect(() => {
    if (!launching) return;
    const t = setTimeout(() => setLaunching(false), 3_000);
    return () => clearTimeout(t);
  }, [launching]);

  const installed = !!status?.installed;
  const custom = isCustomEndpoint(status?.mainModel, status?.mainBaseUrl);
  const inUse = !!selected && selected === status?.mainModel;

  const apply = async () => {
    if (!selected) return;
    setConfirmChange(false);
    setBusy(true);
    setError(null);
    try {
      const keyRes = await postJson("/api/keys", { name: "Hermes Agent" });
      if (!keyRes.ok) throw new Error("Could not create an API key for Hermes.");
      const key = ((await keyRes.json()) as { key?: string }).key;
      const res = await postJson("/api/hermes-agent/configure", {
        base_url: `${window.location.origin}/v1`,
        api_key: key,
        model: selected,
      });
      if (!res.ok) throw new Error("Could not update the Hermes configuration.");
      await mutate();
    } catch (e) {
      setError((e as Error).message || "Could not set Hermes’s main model.");
    } finally {
      setBusy(false);
    }
  };

  const use = () => {
    if (custom && selected !== status?.mainModel) setConfirmChange(true);
    else void apply();
  };

  const hasModelFile = Array.isArray(local) && local.some((l) => l.modelFilePresent);

  return (
    <Panel
      title={
        <span className="flex items-center gap-2">
          <Bot className="h-4 w-4" /> Hermes Agent
          {installed && status?.configured && (
            <span className="rounded bg-emerald-500/15 px-1.5 text-xs text-emerald-300">Ready</span>
          )}
        </span>
      }
      caption="A capable personal agent with memory, tools, and messaging — by Nous Research. Runs on your local model."
    >
      <div className="space-y-3">
        {candidates.length > 0 ? (
          <div className="flex flex-wrap items-center gap-2">
            <label className="text-sm text-zinc-400" htmlFor="hermes-model">
              Model
            </label>
            <select
              id="hermes-model"
              value={selected ?? ""}
              onChange={(e) => setSelected(e.target.value)}
              className={inputClass}
            >
              {candidates.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.label}
                </option>
              ))}
            </select>
            {installed && (
              <button
                type="button"
                className={primaryClass}
                disabled={busy || inUse}
                title={inUse ? "Hermes is already using this model" : "Set this as Hermes’s main model"}
                onClick={use}
              >
                {busy ? "Applying…" : inUse ? "In use" : "Use"}
              </button>
            )}
          </div>
        ) : hasModelFile ? (
          <div>
            <p className="text-sm">Start your local model</p>
            <p className="text-xs text-zinc-400">
              Your local model isn’t running yet. Start it in{" "}
              <Link prefetch={false} href="/providers" className="text-sky-400 hover:underline">
                Providers
              </Link>{" "}
              and Hermes will use it.
            </p>
          </div>
        ) : (
          <div>
            <p className="text-sm">Download a model first</p>
            <p className="text-xs text-zinc-400">
              Hermes runs on a local model. Get one from{" "}
              <Link prefetch={false} href="/providers" className="text-sky-400 hover:underline">
                Providers → Model Shop
              </Link>
              , then come back.
            </p>
          </div>
        )}

        {confirmChange && (
          <div role="dialog" className="rounded-lg border border-amber-500/30 bg-amber-500/5 p-3 text-sm">
            <p className="font-medium">Change Hermes’s main model?</p>
            <p className="mt-1 text-zinc-300">
              Hermes’s main model is currently {status?.mainModel} at {status?.mainBaseUrl}. This switches it to{" "}
              {selected} on this Mac.
            </p>
            <p className="mt-1 text-zinc-400">
              Only the main model changes — your compaction, delegation, gateways, and every other Hermes setting stay
              exactly as they are. A backup is saved first.
            </p>
            <div className="mt-2 flex gap-2">
              <button type="button" className={buttonClass} onClick={() => setConfirmChange(false)}>
                Keep current
              </button>
              <button type="button" className={primaryClass} onClick={() => void apply()}>
                Change model
              </button>
            </div>
          </div>
        )}

        {error && (
          <p role="alert" className="text-sm text-rose-300">
            {error}
          </p>
        )}

        <div className="flex flex-wrap items-center gap-2">
          {status?.appPresent && installed ? (
            <button
              type="button"
              className={buttonClass}
              disabled={launching}
              onClick={() => {
                setLaunching(true);
                sendNativeAction("launch-hermes");
              }}
            >
              {launching ? "Connecting…" : "Open Hermes"}
            </button>
          ) : status?.appPresent ? (
            <>
              <span className="text-sm text-zinc-400">Setting up Hermes… finish in the installer window.</span>
              <button type="button" className={buttonClass} onClick={() => sendNativeAction("launch-hermes")}>
                Reopen installer
              </button>
            </>
          ) : (
            <button
              type="button"
              className={primaryClass}
              disabled={installing}
              onClick={() => setConfirmInstall(true)}
            >
              {installing ? "Starting…" : "Install Hermes"}
            </button>
          )}
        </div>

        {confirmInstall && (
          <div role="dialog" className="rounded-lg border border-white/10 bg-black/30 p-3 text-sm">
            <p className="font-medium">Install Hermes Agent</p>
            <p className="mt-1 text-zinc-300">
              Orvane opens Hermes’s installer, which sets up the runtime, a Python environment and dependencies
              automatically. This takes a few minutes. Then “Use” sets your local model as Hermes’s main model.
            </p>
            <div className="mt-2 flex gap-2">
              <button type="button" className={buttonClass} onClick={() => setConfirmInstall(false)}>
                Cancel
              </button>
              <button
                type="button"
                className={primaryClass}
                onClick={() => {
                  setConfirmInstall(false);
                  setInstalling(true);
                  sendNativeAction("install-hermes");
                }}
              >
                Install
              </button>
            </div>
          </div>
        )}

        {installed && (
          <p className="text-sm text-zinc-300" data-testid="hermes-main">
            {status?.mainModel
              ? `Main model: ${status.mainModel}${custom ? " (your custom endpoint)" : ""}`
              : "No main model set yet"}
          </p>
        )}

        <p className="text-xs text-zinc-500">
          Hermes is an independent open-source app by{" "}
          <button
            type="button"
            className="text-sky-400 hover:underline"
            onClick={() => sendNativeAction("open-url", { url: HERMES_VENDOR_URL })}
          >
            Nous Research
          </button>
          . Orvane installs it and points it at your local model; it remains independent of Orvane.
        </p>
      </div>
    </Panel>
  );
}

function OpenCodeCard() {
  const { data: status, mutate } = useSWR<AgentStatus | undefined>("/api/opencode-agent/status", {
    ...noFocus,
    refreshInterval: 3_000,
  });
  const { data: models } = useSWR<ChatModelEntry[] | undefined>("/api/chat/models", { ...noFocus, refreshInterval: 8_000 });
  const [starting, setStarting] = useState(false);
  const [seconds, setSeconds] = useState(0);
  const [stopping, setStopping] = useState(false);
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [added, setAdded] = useState<string | null>(null);
  const installed = status?.installed !== false;
  const running = !!status?.running && !!status?.ready;
  const anyHealthy = (models ?? []).some((m) => m.isHealthy);

  useEffect(() => {
    if (!starting) return;
    setSeconds(0);
    const t = setInterval(() => setSeconds((s) => s + 1), 1_000);
    return () => clearInterval(t);
  }, [starting]);

  const open = (s: AgentStatus) => {
    const q = openAgentQuery(s);
    if (q) sendNativeAction("open-agent", q);
  };

  const launch = async () => {
    setError(null);
    if (running && status) {
      open(status);
      return;
    }
    setStarting(true);
    try {
      const res = await postJson("/api/opencode-agent/start");
      if (!res.ok) throw new Error(openCodeStartError(res.status));
      const s = (await res.json()) as AgentStatus;
      // The answer becomes the status until the next read replaces it, also
      // when that read says what the page held before the start.
      void mutate(s, { revalidate: false });
      open(s);
    } catch (e) {
      setError((e as Error).message || "Failed to start");
    } finally {
      setStarting(false);
    }
  };

  const stop = async () => {
    setStopping(true);
    try {
      await postJson("/api/opencode-agent/stop");
    } catch {
      // the status read below shows what happened
    }
    await mutate();
    setStopping(false);
  };

  // Both answers are read as JSON before their status is looked at.
  const addToOpenCode = async () => {
    setAdding(true);
    setError(null);
    setAdded(null);
    try {
      const keyRes = await postJson("/api/keys", { name: "OpenCode user config" });
      const keyBody = (await keyRes.json()) as { key?: string };
      if (!keyRes.ok || !keyBody.key) throw new Error("Failed to mint key");
      const res = await postJson("/api/opencode-agent/add-to-user-config", {
        base_url: `${window.location.origin}/v1`,
        api_key: keyBody.key,
      });
      const body = (await res.json()) as { ok?: boolean; modelsAdded?: number; configPath?: string; error?: string };
      if (!res.ok || !body.ok) throw new Error(body.error || `Failed (${res.status})`);
      setAdded(`Added ${body.modelsAdded} models to ${body.configPath}`);
    } catch (e) {
      setError((e as Error).message || "Failed to add to config");
    } finally {
      setAdding(false);
    }
  };

  return (
    <Panel
      title={
        <span className="flex items-center gap-2">
          <Code2 className="h-4 w-4" /> OpenCode
        </span>
      }
      caption="Full coding agent — reads and writes files, runs commands, multi-turn sessions. Routes through your local models."
    >
      {!installed ? (
        <div className="space-y-2">
          <p className="text-sm">OpenCode is not installed</p>
          <p className="text-xs text-zinc-400">
            Install it from OpenCode’s web site or with <code className="font-mono">npm install -g opencode-ai</code>;
            Orvane detects it automatically.
          </p>
          <button
            type="button"
            className="text-sm text-sky-400 hover:underline"
            onClick={() => sendNativeAction("open-url", { url: OPENCODE_URL })}
          >
            opencode.ai
          </button>
        </div>
      ) : (
        <div className="space-y-3">
          <div>
            <p className="text-xs text-zinc-500">Workspace</p>
            <p className="font-mono text-sm">{status?.workspace ?? "~/Library/Application Support/Orvane/workspace"}</p>
          </div>
          {models && !anyHealthy && (
            <div>
              <p className="text-sm">No models are running</p>
              <p className="text-xs text-zinc-400">Start or download a model in Providers first.</p>
            </div>
          )}
          <div className="flex flex-wrap items-center gap-2">
            <button type="button" className={primaryClass} disabled={starting} onClick={launch}>
              {starting ? (
                <>
                  <Loader2 className="h-4 w-4 animate-spin" /> Starting… {seconds}s
                </>
              ) : running ? (
                "Open OpenCode"
              ) : (
                "Launch OpenCode"
              )}
            </button>
            {running && !starting && (
              <button type="button" className={buttonClass} disabled={stopping} onClick={stop}>
                {stopping ? "Stopping…" : "Stop"}
              </button>
            )}
            <button
              type="button"
              className={buttonClass}
              disabled={adding || !anyHealthy}
              title="Add Orvane provider to your own OpenCode installation (~/.config/opencode/)"
              onClick={addToOpenCode}
            >
              {adding ? "Adding…" : "Add to OpenCode"}
            </button>
          </div>
          {error && (
            <p role="alert" className="text-sm text-rose-300">
              {error}
            </p>
          )}
          {added && <p className="text-sm text-emerald-300">{added}</p>}
        </div>
      )}
    </Panel>
  );
}

export default function AgentsPage() {
  return (
    <div className="space-y-6">
      <PageHead
        title="Agents"
        subtitle="Full coding and chat agents that run on your own local models through Orvane — install one and go."
      />
      <HermesCard />
      <OpenCodeCard />
    </div>
  );
}
