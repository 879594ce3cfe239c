"use client";
// API Keys: the keys of the /v1 routes, a new key's secret shown once,
// revocation, how to point clients at the gateway, and a monthly quota panel.
import { Plus } from "lucide-react";
import { Fragment, useEffect, useRef, useState } from "react";
import useSWR from "swr";
import CopyButton from "@/components/CopyButton";
import Panel, { PageHead, buttonClass, inputClass, primaryClass } from "@/components/Panel";
import SnippetTabs from "@/components/SnippetTabs";
import { createKey, getMe, revokeKey, setKeyQuota } from "@/lib/api";
import { fiveHourQuota, formatQuota, quotaInput, quotaValue, weeklyQuota, type QuotaUnit } from "@/lib/quota";
import { useOrigin } from "@/lib/origin";
import { keySnippet } from "@/lib/snippets";

interface KeyRow {
  id: string;
  name: string;
  created_at: string;
  is_active: boolean;
}
interface RuntimeConfig {
  proxyUrl?: string;
}

const EXAMPLE_MODEL = "openai__gpt-4o-mini";
const EXAMPLE_IDS = ["openai__gpt-4o-mini", "local-llama__qwen3-8b", "gpt-4o-mini"];

// SQLite's UTC text ("2026-01-02 03:04:05") as a local date.
function localDate(text: string): string {
  const t = Date.parse(text.includes("T") ? text : `${text.replace(" ", "T")}Z`);
  return Number.isNaN(t) ? text : new Date(t).toLocaleDateString();
}

function ConnectPanel({ base, apiKey }: { base: string; apiKey: string }) {
  return (
    <Panel title="Connect your client">
      <div className="grid gap-3 md:grid-cols-2">
        <div>
          <p className="text-xs text-zinc-500">OpenAI-compatible endpoint · OPENAI_BASE_URL, OpenCode, curl</p>
          <div className="mt-1 flex items-center gap-1 font-mono text-sm">
            <span data-testid="openai-endpoint">{`${base}/v1`}</span>
            <CopyButton text={`${base}/v1`} />
          </div>
        </div>
        <div>
          <p className="text-xs text-zinc-500">Anthropic endpoint · ANTHROPIC_BASE_URL, Claude Code — no /v1</p>
          <div className="mt-1 flex items-center gap-1 font-mono text-sm">
            <span data-testid="anthropic-endpoint">{base}</span>
            <CopyButton text={base} />
          </div>
          <p className="mt-1 text-xs text-zinc-500">
            Claude Code adds /v1/messages itself: a base that already ends in /v1 gives /v1/v1/messages and fails.
          </p>
        </div>
      </div>
      <p className="mt-3 text-xs text-zinc-400">
        A model id of the form <code className="font-mono">backend__model</code> targets one backend; without the
        prefix Orvane routes the model itself. For example{" "}
        {EXAMPLE_IDS.map((id, i) => (
          <Fragment key={id}>
            {i > 0 && ", "}
            <code className="font-mono">{id}</code>
          </Fragment>
        ))}
        .
      </p>
      <div className="mt-3">
        <SnippetTabs render={(tab) => keySnippet(tab, base, apiKey, EXAMPLE_MODEL)} />
      </div>
    </Panel>
  );
}

function QuotaPanel({ id, admin, onClose }: { id: string; admin: boolean; onClose: () => void }) {
  const { data, mutate } = useSWR<{ quota?: { monthly_tokens?: number | null } } | undefined>(`/api/keys/${id}`);
  const saved = data?.quota?.monthly_tokens ?? null;
  const [input, setInput] = useState("");
  const [unit, setUnit] = useState<QuotaUnit>("M");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const loaded = useRef(false);
  useEffect(() => {
    if (loaded.current || data === undefined) return;
    loaded.current = true;
    const q = quotaInput(data?.quota?.monthly_tokens ?? null);
    setInput(q.input);
    setUnit(q.unit);
  }, [data]);
  const value = quotaValue(input, unit);
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await setKeyQuota(id, value);
      await mutate();
      onClose();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setSaving(false);
    }
  };
  return (
    <div data-testid="quota-panel" className="rounded-lg border border-white/10 bg-black/20 p-3">
      <p className="text-sm font-medium">Quota — monthly cap</p>
      {!admin && <p className="mt-1 text-xs text-amber-300">Read-only. Quota config requires admin role.</p>}
      <div className="mt-2 flex flex-wrap items-center gap-2">
        <input
          type="number"
          min={0}
          step={1}
          placeholder="empty = unlimited"
          aria-label="Monthly tokens"
          disabled={!admin}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          className={inputClass}
        />
        <select
          aria-label="Unit"
          value={unit}
          disabled={!admin || input.trim() === ""}
          onChange={(e) => setUnit(e.target.value as QuotaUnit)}
          className={inputClass}
        >
          <option value="K">K (thousand)</option>
          <option value="M">M (million)</option>
          <option value="B">B (billion)</option>
        </select>
        <span className="text-sm text-zinc-400">tokens / month</span>
      </div>
      <p className="mt-2 text-xs text-zinc-400" data-testid="quota-figures">
        Current saved: {formatQuota(saved)}
        {value !== null &&
          ` · Derived weekly: ${formatQuota(weeklyQuota(value))} · 5h: ${formatQuota(fiveHourQuota(value))}`}
      </p>
      {error && (
        <p role="alert" className="mt-2 text-xs text-rose-300">
          {error}
        </p>
      )}
      <div className="mt-2 flex gap-2">
        <button type="button" className={primaryClass} disabled={!admin || saving} onClick={save}>
          {saving ? "Saving…" : "Save"}
        </button>
        <button type="button" className={buttonClass} onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}

export default function KeysPage() {
  const { data: keys, mutate } = useSWR<KeyRow[] | undefined>("/api/keys");
  const { data: config } = useSWR<RuntimeConfig | undefined>("/api/config", { shouldRetryOnError: false });
  const [admin, setAdmin] = useState(false);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [secret, setSecret] = useState<string | null>(null);
  const [quotaFor, setQuotaFor] = useState<string | null>(null);
  const [confirmRevoke, setConfirmRevoke] = useState<string | null>(null);
  const origin = useOrigin();
  const base = config?.proxyUrl ?? origin;

  useEffect(() => {
    getMe()
      .then((me) => setAdmin((me as { role?: string } | undefined)?.role === "admin"))
      .catch(() => setAdmin(false));
  }, []);

  const create = async () => {
    const trimmed = name.trim();
    if (trimmed === "" || busy) return;
    setBusy(true);
    try {
      const r = await createKey(trimmed);
      setName("");
      void mutate();
      if (r) setSecret(r.key);
    } catch {
      // a failed creation leaves the panel as it was
    } finally {
      setBusy(false);
    }
  };

  const revoke = async (id: string) => {
    try {
      await revokeKey(id);
    } catch {
      // a failed revocation leaves the table as it was
    }
    setConfirmRevoke(null);
    if (quotaFor === id) setQuotaFor(null);
    void mutate();
  };

  return (
    <div className="space-y-6">
      <PageHead title="API Keys" subtitle="Manage bearer tokens for Orvane Core">
        <button
          type="button"
          className={primaryClass}
          onClick={() => {
            setCreating(true);
            setSecret(null);
          }}
        >
          <Plus className="h-4 w-4" /> New Key
        </button>
      </PageHead>

      {creating ? (
        <Panel title="Create API Key">
          {secret === null ? (
            <div className="flex flex-wrap items-center gap-2">
              <input
                autoFocus
                value={name}
                onChange={(e) => setName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void create();
                }}
                placeholder="Key name (e.g. n8n, opencode, cursor)"
                className={`${inputClass} min-w-64 flex-1`}
              />
              <button type="button" className={primaryClass} disabled={busy || name.trim() === ""} onClick={create}>
                {busy ? "Creating…" : "Create"}
              </button>
              <button type="button" className={buttonClass} onClick={() => setCreating(false)}>
                Cancel
              </button>
            </div>
          ) : (
            <div className="space-y-3">
              <p className="text-sm text-amber-300">Store this key now — it will not be shown again.</p>
              <div className="flex items-center gap-2 rounded-lg bg-black/40 p-2 font-mono text-sm">
                <span data-testid="new-key" className="break-all">
                  {secret}
                </span>
                <CopyButton text={secret} />
              </div>
              <ConnectPanel base={base} apiKey={secret} />
              <button
                type="button"
                className={primaryClass}
                onClick={() => {
                  setSecret(null);
                  setCreating(false);
                }}
              >
                Done
              </button>
            </div>
          )}
        </Panel>
      ) : (
        <ConnectPanel base={base} apiKey="YOUR_API_KEY" />
      )}

      <Panel>
        {keys && keys.length === 0 ? (
          <p className="py-6 text-center text-sm text-zinc-400">No API keys yet</p>
        ) : (
          <table className="w-full text-left text-sm">
            <thead className="text-xs text-zinc-500">
              <tr>
                <th className="py-1">Name</th>
                <th>Created</th>
                <th>Status</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {(keys ?? []).map((k) => (
                <Fragment key={k.id}>
                  <tr className="border-t border-white/5" data-testid="key-row">
                    <td className="py-2">{k.name}</td>
                    <td>{localDate(k.created_at)}</td>
                    <td>{k.is_active ? "Active" : "Revoked"}</td>
                    <td className="text-right">
                      {k.is_active && (
                        <div className="inline-flex items-center gap-2">
                          <button
                            type="button"
                            className={buttonClass}
                            onClick={() => setQuotaFor((q) => (q === k.id ? null : k.id))}
                          >
                            Quota
                          </button>
                          {confirmRevoke === k.id ? (
                            <>
                              <span className="text-xs text-zinc-400">Revoke?</span>
                              <button type="button" className={buttonClass} onClick={() => revoke(k.id)}>
                                Yes, revoke
                              </button>
                              <button type="button" className={buttonClass} onClick={() => setConfirmRevoke(null)}>
                                Cancel
                              </button>
                            </>
                          ) : (
                            <button type="button" className={buttonClass} onClick={() => setConfirmRevoke(k.id)}>
                              Revoke key
                            </button>
                          )}
                        </div>
                      )}
                    </td>
                  </tr>
                  {quotaFor === k.id && (
                    <tr>
                      <td colSpan={4} className="pb-3">
                        <QuotaPanel id={k.id} admin={admin} onClose={() => setQuotaFor(null)} />
                      </td>
                    </tr>
                  )}
                </Fragment>
              ))}
            </tbody>
          </table>
        )}
      </Panel>
    </div>
  );
}
