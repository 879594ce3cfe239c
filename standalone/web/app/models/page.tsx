"use client";
// Models: every model clients of /v1 can call now, with the id to send, the
// client-facing rename of local models, removal, OpenCode and snippets.
import clsx from "clsx";
import { ChevronDown, ChevronRight, Store } from "lucide-react";
import dynamic from "next/dynamic";
import { useEffect, useMemo, useState } from "react";
import useSWR from "swr";
import CopyButton from "@/components/CopyButton";
import ModelSnippetTabs from "@/components/ModelSnippetTabs";
import { ApiError, apiFetch } from "@/lib/api";
import type { SnippetTab } from "@/lib/snippets";
import { ALIAS_ERROR, checkAlias, clientEntries, filterEntries, removeCloudModelBody, type ClientEntry } from "@/lib/models";
import { notifyProviderChange, onProviderChange } from "@/lib/providerChange";
import type { BackendRow, LocalModelStatus } from "@/lib/providers";

const ModelShop = dynamic(() => import("@/components/ModelShop"), { ssr: false });

interface OpenCodeDetect {
  opencode_installed?: boolean;
  orvane_provider_configured?: boolean;
}

const json = { "Content-Type": "application/json" };
const btn = "rounded-md border border-white/10 px-2.5 py-1 text-xs hover:bg-white/10 disabled:opacity-40";
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

interface RowState {
  renameInput?: string;
  renameStatus?: string;
  renameError?: boolean;
  openCodeHint?: { from: string; to: string; status?: string };
  confirmOpenCode?: boolean;
  openCodeStatus?: string;
  confirmRemove?: boolean;
  removing?: boolean;
  removeError?: string;
}

export default function ModelsPage() {
  const { data: servers, mutate: mutateServers } = useSWR<BackendRow[] | undefined>("/api/servers", {
    refreshInterval: 60_000,
  });
  const { data: config } = useSWR<{ proxyUrl?: string } | undefined>("/api/config", { shouldRetryOnError: false });
  const { data: detect } = useSWR<OpenCodeDetect | undefined>("/api/opencode/detect", { revalidateOnFocus: false });
  const { data: local, mutate: mutateLocal } = useSWR<LocalModelStatus[] | undefined>("/api/local-models/status", {
    refreshInterval: 60_000,
  });
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [openId, setOpenId] = useState<string | null>(null);
  const [tab, setTab] = useState<SnippetTab>("opencode");
  const [rows, setRows] = useState<Record<string, RowState>>({});
  const [shopOpen, setShopOpen] = useState(false);
  // Read after hydration: the prerendered page has no origin.
  const [origin, setOrigin] = useState("");
  useEffect(() => setOrigin(window.location.origin), []);

  useEffect(
    () =>
      onProviderChange(() => {
        void mutateServers();
        void mutateLocal();
      }),
    [mutateServers, mutateLocal],
  );

  const entries = useMemo(() => clientEntries(servers ?? []), [servers]);
  const visible = filterEntries(entries, search);
  const base = config?.proxyUrl ?? origin;
  const installed = useMemo(() => new Set((local ?? []).filter((r) => r.modelFilePresent).map((r) => r.id)), [local]);
  const row = (id: string) => rows[id] ?? {};
  const patch = (id: string, p: Partial<RowState>) => setRows((r) => ({ ...r, [id]: { ...r[id], ...p } }));

  const afterChange = async () => {
    await mutateServers();
    notifyProviderChange();
  };

  const saveAlias = async (e: ClientEntry) => {
    const input = row(e.id).renameInput ?? e.routeModel;
    const check = checkAlias(input, e.canonical);
    if (check.kind === "invalid") {
      patch(e.id, { renameStatus: ALIAS_ERROR, renameError: true });
      return;
    }
    const alias = check.kind === "set" ? check.alias : "";
    const newId = check.kind === "set" ? check.alias : e.canonical;
    patch(e.id, { renameStatus: "Saving...", renameError: false });
    try {
      await apiFetch(`/api/backends/${encodeURIComponent(e.providerId)}/model-alias`, {
        method: "PUT",
        headers: json,
        body: JSON.stringify({ model: e.model, alias }),
      });
      patch(e.id, {
        renameStatus: check.kind === "reset" ? "Reset to default" : "Saved",
        renameInput: undefined,
        openCodeHint:
          detect?.orvane_provider_configured && newId !== e.routeModel ? { from: e.routeModel, to: newId } : undefined,
      });
      await afterChange();
    } catch (err) {
      patch(e.id, { renameStatus: message(err), renameError: true });
    }
  };

  const updateOpenCode = async (e: ClientEntry) => {
    const hint = row(e.id).openCodeHint;
    if (!hint) return;
    patch(e.id, { openCodeHint: { ...hint, status: "Updating OpenCode…" } });
    try {
      const res = await apiFetch<{ message?: string }>("/api/opencode/rename-model", {
        method: "POST",
        headers: json,
        body: JSON.stringify({ from: hint.from, to: hint.to, prefix: false }),
      });
      patch(e.id, { openCodeHint: { ...hint, status: res?.message ?? "" } });
    } catch (err) {
      patch(e.id, { openCodeHint: { ...hint, status: message(err) } });
    }
  };

  const addToOpenCode = async (e: ClientEntry) => {
    patch(e.id, { confirmOpenCode: false, openCodeStatus: "Adding…" });
    try {
      const res = await apiFetch<{ action?: string }>("/api/opencode/configure-model", {
        method: "POST",
        headers: json,
        body: JSON.stringify({ model_name: e.routeModel, display_name: e.model, context: 131072, max_tokens: 16384 }),
      });
      patch(e.id, { openCodeStatus: res?.action === "updated" ? "Updated in OpenCode" : "Added to OpenCode" });
    } catch (err) {
      const text = err instanceof ApiError && err.status === 412 ? "Configure provider first (Providers page)" : message(err);
      patch(e.id, { openCodeStatus: text });
    }
  };

  const remove = async (e: ClientEntry) => {
    patch(e.id, { removing: true, removeError: undefined });
    try {
      if (e.isLocal) {
        await apiFetch(`/api/local-models/${encodeURIComponent(e.model)}`, { method: "DELETE" });
      } else {
        const backend = (servers ?? []).find((s) => s.id === e.providerId);
        if (!backend) throw new Error("Provider not found");
        await apiFetch(`/api/backends/${encodeURIComponent(e.providerId)}/models`, {
          method: "PUT",
          headers: json,
          body: JSON.stringify(removeCloudModelBody(backend, e.model)),
        });
      }
      setSelected((s) => {
        const n = new Set(s);
        n.delete(e.id);
        return n;
      });
      setOpenId((o) => (o === e.id ? null : o));
      patch(e.id, { removing: false, confirmRemove: false });
      await afterChange();
    } catch (err) {
      patch(e.id, { removing: false, removeError: message(err) });
    }
  };

  const chosen = entries.filter((e) => selected.has(e.id));
  const opened = entries.find((e) => e.id === openId);
  const panelEntries = chosen.length > 0 ? chosen : opened ? [opened] : entries.slice(0, 1);
  const toSnippet = (list: ClientEntry[]) => list.map((e) => ({ clientId: e.routeModel, model: e.model }));

  return (
    <div>
      <div className="mb-6 flex flex-wrap items-end justify-between gap-3">
        <div>
          <h1 className="text-2xl font-semibold">Models</h1>
          <p className="text-sm text-zinc-400">Enabled local and cloud models ready for clients</p>
        </div>
        <button type="button" className={clsx(btn, "flex items-center gap-1 text-sm")} onClick={() => setShopOpen(true)}>
          <Store className="h-4 w-4" /> Model Shop
        </button>
      </div>

      <div className="grid gap-6 lg:grid-cols-[minmax(0,1fr)_380px]">
        <section>
          <div className="mb-3 flex flex-wrap items-center gap-2">
            <input
              type="search"
              value={search}
              onChange={(ev) => setSearch(ev.target.value)}
              placeholder="Search models or providers"
              aria-label="Search models or providers"
              className="min-w-0 flex-1 basis-48 rounded-md border border-white/10 bg-black/30 px-3 py-1.5 text-sm"
            />
            <button
              type="button"
              className={btn}
              onClick={() => setSelected((s) => new Set([...s, ...visible.map((e) => e.id)]))}
            >
              Select visible
            </button>
            {selected.size > 0 && (
              <button type="button" className={btn} onClick={() => setSelected(new Set())}>
                Clear
              </button>
            )}
          </div>

          {visible.length === 0 ? (
            <div className="glass-panel rounded-xl border border-white/10 p-8 text-center">
              <p>{search.trim() !== "" ? "No enabled models match this search." : "No models enabled yet."}</p>
              <p className="mt-1 text-sm text-zinc-400">
                Browse the Model Shop to download a local model, or enable one in Providers.
              </p>
              <button type="button" className={clsx(btn, "mt-3")} onClick={() => setShopOpen(true)}>
                Open Model Shop
              </button>
            </div>
          ) : (
            <ul className="space-y-2">
              {visible.map((e) => {
                const open = openId === e.id;
                const st = row(e.id);
                return (
                  <li key={e.id} data-entry={e.routeModel} className="glass-panel rounded-xl border border-white/10">
                    <div className="flex items-center gap-3 p-3">
                      <input
                        type="checkbox"
                        aria-label={`Select ${e.routeModel}`}
                        checked={selected.has(e.id)}
                        onChange={(ev) =>
                          setSelected((s) => {
                            const n = new Set(s);
                            if (ev.target.checked) n.add(e.id);
                            else n.delete(e.id);
                            return n;
                          })
                        }
                      />
                      <button
                        type="button"
                        aria-label={open ? "Close row" : "Open row"}
                        aria-expanded={open}
                        className="rounded p-0.5 hover:bg-white/10"
                        onClick={() => setOpenId(open ? null : e.id)}
                      >
                        {open ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
                      </button>
                      <div className="min-w-0 flex-1">
                        <div className="flex items-center gap-2">
                          <span className="truncate font-medium">{e.model}</span>
                          {e.isDefault && <span className="rounded bg-white/10 px-1.5 text-[10px] uppercase">Default</span>}
                        </div>
                        <div className="truncate font-mono text-xs text-zinc-500">{e.routeModel}</div>
                      </div>
                      <span className="text-xs text-zinc-400">{e.isLocal ? "Local" : "Cloud"}</span>
                      <span className={clsx("text-xs", e.isHealthy ? "text-emerald-300" : "text-amber-300")}>
                        {e.isHealthy ? "Ready" : "Needs attention"}
                      </span>
                    </div>
                    {open && (
                      <div className="space-y-4 border-t border-white/10 p-4 text-sm">
                        <div className="grid grid-cols-2 gap-3">
                          <div>
                            <div className="text-xs text-zinc-500">Provider</div>
                            <div>{e.provider}</div>
                          </div>
                          <div>
                            <div className="text-xs text-zinc-500">Client model</div>
                            <div className="flex items-center gap-1 font-mono">
                              {e.routeModel} <CopyButton text={e.routeModel} label="ID" />
                            </div>
                          </div>
                        </div>

                        {e.isLocal && (
                          <div>
                            <div className="mb-1 text-xs text-zinc-500">Rename for clients</div>
                            <div className="flex gap-2">
                              <input
                                aria-label="Rename for clients"
                                value={st.renameInput ?? e.routeModel}
                                onChange={(ev) => patch(e.id, { renameInput: ev.target.value })}
                                className="flex-1 rounded-md border border-white/10 bg-black/30 px-2 py-1 font-mono text-xs"
                              />
                              <button type="button" className={btn} onClick={() => void saveAlias(e)}>
                                Save
                              </button>
                            </div>
                            {st.renameStatus && (
                              <p className={clsx("mt-1 text-xs", st.renameError ? "text-rose-300" : "text-zinc-400")}>
                                {st.renameStatus}
                              </p>
                            )}
                            {st.openCodeHint && (
                              <div className="mt-2 rounded-md border border-amber-400/30 bg-amber-400/5 p-2 text-xs">
                                <p>
                                  OpenCode is configured with the old id {st.openCodeHint.from}. Update it to{" "}
                                  {st.openCodeHint.to} so OpenCode keeps working.
                                </p>
                                <div className="mt-2 flex gap-2">
                                  <button type="button" className={btn} onClick={() => void updateOpenCode(e)}>
                                    Update OpenCode
                                  </button>
                                  <button type="button" className={btn} onClick={() => patch(e.id, { openCodeHint: undefined })}>
                                    Dismiss
                                  </button>
                                </div>
                                {st.openCodeHint.status && <p className="mt-1 text-zinc-400">{st.openCodeHint.status}</p>}
                              </div>
                            )}
                          </div>
                        )}

                        {e.isLocal && (
                          <div>
                            <div className="mb-1 text-xs text-zinc-500">Inference Engine</div>
                            <button
                              type="button"
                              className={btn}
                              onClick={() => {
                                window.location.href = `/providers?focus=inference&model=${encodeURIComponent(e.model)}`;
                              }}
                            >
                              Manage Inference Engine
                            </button>
                          </div>
                        )}

                        {detect?.opencode_installed && (
                          <div>
                            <div className="mb-1 text-xs text-zinc-500">OpenCode</div>
                            <button type="button" className={btn} onClick={() => patch(e.id, { confirmOpenCode: true, openCodeStatus: undefined })}>
                              Add to OpenCode
                            </button>
                            {st.confirmOpenCode && (
                              <div className="mt-2 rounded-md border border-white/10 p-2 text-xs">
                                {detect.orvane_provider_configured ? (
                                  <>
                                    <p>Add &quot;{e.routeModel}&quot; to orvane-desktop in your OpenCode config?</p>
                                    <div className="mt-2 flex gap-2">
                                      <button type="button" className={btn} onClick={() => void addToOpenCode(e)}>
                                        Yes, add it
                                      </button>
                                      <button type="button" className={btn} onClick={() => patch(e.id, { confirmOpenCode: false })}>
                                        Cancel
                                      </button>
                                    </div>
                                  </>
                                ) : (
                                  <>
                                    <p>The orvane-desktop provider is not configured yet. Go to Providers to set it up first.</p>
                                    <button type="button" className={clsx(btn, "mt-2")} onClick={() => patch(e.id, { confirmOpenCode: false })}>
                                      Dismiss
                                    </button>
                                  </>
                                )}
                              </div>
                            )}
                            {st.openCodeStatus && (
                              <p className="mt-1 flex items-center gap-2 text-xs text-zinc-400">
                                {st.openCodeStatus}
                                {st.openCodeStatus !== "Adding…" && (
                                  <button type="button" className="underline" onClick={() => patch(e.id, { openCodeStatus: undefined })}>
                                    Dismiss
                                  </button>
                                )}
                              </p>
                            )}
                          </div>
                        )}

                        <div>
                          <div className="mb-1 text-xs text-zinc-500">Remove</div>
                          {!st.confirmRemove ? (
                            <button type="button" className={btn} onClick={() => patch(e.id, { confirmRemove: true, removeError: undefined })}>
                              Remove model
                            </button>
                          ) : (
                            <div className="rounded-md border border-rose-400/30 p-2 text-xs">
                              <p>
                                {e.isLocal
                                  ? "This removes the local model from Orvane and stops its Inference Server."
                                  : "This hides the model from Orvane clients. You can enable it again from Providers."}
                              </p>
                              <div className="mt-2 flex gap-2">
                                <button type="button" className={btn} onClick={() => patch(e.id, { confirmRemove: false })}>
                                  Cancel
                                </button>
                                <button type="button" className={clsx(btn, "text-rose-300")} disabled={st.removing} onClick={() => void remove(e)}>
                                  {st.removing ? "Removing..." : "Remove"}
                                </button>
                              </div>
                            </div>
                          )}
                          {st.removeError && <p className="mt-1 text-xs text-rose-300">{st.removeError}</p>}
                        </div>

                        <ModelSnippetTabs tab={tab} onTab={setTab} base={base} entries={toSnippet([e])} />
                      </div>
                    )}
                  </li>
                );
              })}
            </ul>
          )}
        </section>

        <aside className="glass-panel h-fit rounded-xl border border-white/10 p-4">
          <h2 className="font-medium">Client Configuration</h2>
          <p className="mb-3 text-xs text-zinc-500">
            {chosen.length > 0 ? `${chosen.length} selected models` : "Select models or open one row"}
          </p>
          <ModelSnippetTabs tab={tab} onTab={setTab} base={base} entries={toSnippet(panelEntries)} />
        </aside>
      </div>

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
