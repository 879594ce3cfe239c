"use client";
// The provider form: add or edit a local engine, a cloud provider or an
// aggregator (a main model with a fallback).
import clsx from "clsx";
import { X } from "lucide-react";
import { useState } from "react";
import useSWR from "swr";
import useEscape from "@/components/useEscape";
import { ApiError, apiFetch } from "@/lib/api";
import {
  API_KEY_PLACEHOLDER,
  PROVIDER_TYPES,
  apiKeySettingPath,
  modelPlaceholder,
  providerBody,
  providerType,
  validateProviderForm,
  type BackendRow,
  type ProviderForm as FormValues,
} from "@/lib/providers";

const json = { "Content-Type": "application/json" };
const input = "w-full rounded-md border border-white/10 bg-black/30 px-3 py-1.5 text-sm";
const btn = "rounded-md border border-white/10 px-3 py-1.5 text-sm hover:bg-white/10 disabled:opacity-40";

function initialValues(row: BackendRow | null): FormValues {
  if (!row) {
    return {
      type: "llamacpp",
      name: "",
      baseUrl: providerType("llamacpp")?.defaultUrl ?? "",
      apiKey: "",
      isActive: true,
      mainBackend: "",
      mainModel: "",
      fallbackBackend: "",
      fallbackModel: "",
      virtualModel: "",
    };
  }
  return {
    type: row.type,
    name: row.name,
    baseUrl: row.type === "aggregate" ? "" : row.base_url,
    apiKey: "",
    isActive: row.is_active,
    mainBackend: row.aggr_main_backend,
    mainModel: row.aggr_main_model,
    fallbackBackend: row.aggr_fallback_backend,
    fallbackModel: row.aggr_fallback_model,
    virtualModel: row.default_model ?? "",
  };
}

export default function ProviderForm(props: {
  editing: BackendRow | null;
  rows: BackendRow[];
  onClose: () => void;
  onSaved: (oldName: string | null, newName: string) => void;
}) {
  const { editing, rows } = props;
  const adding = editing === null;
  const [f, setF] = useState<FormValues>(() => initialValues(editing));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const set = (p: Partial<FormValues>) => setF((v) => ({ ...v, ...p }));
  const t = providerType(f.type);
  const cloud = t?.category === "cloud";
  const aggregate = f.type === "aggregate";
  const { data: storedKey } = useSWR<{ value?: unknown; undecryptable?: boolean } | undefined>(
    !adding && cloud ? apiKeySettingPath(editing.name) : null,
    { revalidateOnFocus: false, shouldRetryOnError: false },
  );
  const unreadable = !adding && cloud && storedKey?.undecryptable === true;
  const candidates = rows.filter((r) => r.type !== "aggregate" && r.id !== editing?.id);
  const mainRow = candidates.find((r) => r.name === f.mainBackend);
  const fallbackRow = candidates.find((r) => r.name === f.fallbackBackend);

  const choose = (type: string) => {
    setF((v) => ({ ...v, type, baseUrl: providerType(type)?.defaultUrl ?? "", name: v.name.trim() === "" ? type : v.name }));
  };

  const save = async () => {
    const problem = validateProviderForm(f, adding);
    if (problem) {
      setError(problem);
      return;
    }
    setError(null);
    setSaving(true);
    const name = f.name.trim();
    try {
      try {
        if (adding) {
          const created = await apiFetch<{ id: string }>("/api/backends", {
            method: "POST",
            headers: json,
            body: JSON.stringify(providerBody(f)),
          });
          const id = created?.id ?? "";
          if (aggregate) {
            try {
              await apiFetch(`/api/backends/${encodeURIComponent(id)}/models`, {
                method: "PUT",
                headers: json,
                body: JSON.stringify({ disabled_models: [], default_model: f.virtualModel.trim() }),
              });
            } catch (e) {
              // a half-made aggregator is removed again
              try {
                await apiFetch(`/api/backends/${encodeURIComponent(id)}`, { method: "DELETE" });
              } catch {
                // its failure is not the one to show
              }
              throw e;
            }
          }
        } else {
          await apiFetch(`/api/backends/${encodeURIComponent(editing.id)}`, {
            method: "PUT",
            headers: json,
            body: JSON.stringify(providerBody(f)),
          });
          if (aggregate) {
            await apiFetch(`/api/backends/${encodeURIComponent(editing.id)}/models`, {
              method: "PUT",
              headers: json,
              body: JSON.stringify({ disabled_models: editing.disabled_models ?? [], default_model: f.virtualModel.trim() }),
            });
          }
        }
      } catch (e) {
        if (e instanceof ApiError && e.status === 409) throw new Error("A provider with that name already exists");
        throw e;
      }
      if (cloud && f.apiKey.trim() !== "") {
        await apiFetch(apiKeySettingPath(name), {
          method: "PUT",
          headers: json,
          body: JSON.stringify({ value: f.apiKey.trim() }),
        });
      }
      props.onSaved(editing?.name ?? null, name);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setSaving(false);
    }
  };

  const typeButton = (type: string) => {
    const pt = providerType(type);
    return (
      <button
        key={type}
        type="button"
        onClick={() => choose(type)}
        aria-pressed={f.type === type}
        className={clsx(
          "rounded-lg border px-3 py-2 text-left text-sm",
          f.type === type ? "border-sky-400/60 bg-sky-400/10" : "border-white/10 hover:bg-white/5",
        )}
      >
        <div className="font-medium">{pt?.label}</div>
        <div className="text-xs text-zinc-500">{pt?.description}</div>
      </button>
    );
  };

  useEscape(true, props.onClose);

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" onClick={props.onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={adding ? "Add Provider" : "Edit Provider"}
        className="max-h-[92vh] w-full max-w-2xl overflow-auto rounded-xl border border-white/10 bg-zinc-900 p-5"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="mb-4 flex items-center justify-between">
          <h2 className="text-lg font-semibold">{adding ? "Add Provider" : "Edit Provider"}</h2>
          <button type="button" aria-label="Close" className="rounded p-1 hover:bg-white/10" onClick={props.onClose}>
            <X className="h-5 w-5" />
          </button>
        </div>

        {adding && (
          <div className="mb-4 space-y-3">
            <div>
              <h3 className="mb-1 text-xs uppercase tracking-wider text-zinc-500">Local Provider</h3>
              <div className="grid grid-cols-2 gap-2 sm:grid-cols-3">
                {PROVIDER_TYPES.filter((p) => p.category === "local").map((p) => typeButton(p.type))}
              </div>
            </div>
            <div>
              <h3 className="mb-1 text-xs uppercase tracking-wider text-zinc-500">Cloud Providers</h3>
              <div className="grid grid-cols-2 gap-2 sm:grid-cols-3">
                {PROVIDER_TYPES.filter((p) => p.category === "cloud").map((p) => typeButton(p.type))}
              </div>
            </div>
            <div>
              <button
                type="button"
                onClick={() => choose("aggregate")}
                aria-pressed={aggregate}
                className={clsx(
                  "w-full rounded-lg border px-3 py-2 text-left text-sm",
                  aggregate ? "border-sky-400/60 bg-sky-400/10" : "border-white/10 hover:bg-white/5",
                )}
              >
                <div className="font-medium">Aggregator</div>
                <div className="text-xs text-zinc-500">
                  High-availability — pair a main model + a fallback; Orvane fails over automatically
                </div>
              </button>
            </div>
          </div>
        )}

        {t && t.notes.length > 0 && (
          <ul className="mb-4 list-disc space-y-0.5 pl-5 text-xs text-zinc-400">
            {t.notes.map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
        )}

        <div className="space-y-3">
          <label className="block text-sm">
            Name
            <input
              className={input}
              value={f.name}
              placeholder={f.type || "my-provider"}
              onChange={(e) => set({ name: e.target.value })}
            />
          </label>
          {!aggregate && (
            <label className="block text-sm">
              Base URL
              <input
                className={input}
                value={f.baseUrl}
                placeholder={t?.defaultUrl}
                onChange={(e) => set({ baseUrl: e.target.value })}
              />
            </label>
          )}
          {cloud && (
            <label className="block text-sm">
              API Key{" "}
              {!adding && (
                <span className="text-xs text-zinc-500">
                  {unreadable ? "(stored key unreadable — please re-enter)" : "(leave empty to keep current)"}
                </span>
              )}
              <input
                type="password"
                autoComplete="off"
                className={input}
                value={f.apiKey}
                placeholder={adding ? API_KEY_PLACEHOLDER : unreadable ? "Paste your API key" : "••••••••"}
                onChange={(e) => set({ apiKey: e.target.value })}
              />
            </label>
          )}
          {unreadable && (
            <p role="alert" className="rounded-md border border-amber-400/30 bg-amber-400/10 p-2 text-xs text-amber-200">
              Orvane has a stored {t?.label} key for this provider that can no longer be decrypted with the current Orvane
              master key. Re-enter the key to use this provider again; until then chat requests keep returning &quot;401
              Unauthorized&quot;.
            </p>
          )}

          {aggregate && (
            <div className="space-y-3">
              {candidates.length < 2 && (
                <p className="text-xs text-amber-300">
                  Add at least two providers first. For a local model, add it as an OpenAI-compatible provider pointing at
                  its server URL.
                </p>
              )}
              {(
                [
                  ["Main provider", "mainBackend", "Main model", "mainModel", mainRow],
                  ["Fallback provider", "fallbackBackend", "Fallback model", "fallbackModel", fallbackRow],
                ] as const
              ).map(([label, key, modelLabel, modelKey, row]) => (
                <div key={key} className="grid grid-cols-2 gap-2">
                  <label className="block text-sm">
                    {label}
                    <select
                      className={input}
                      value={f[key]}
                      onChange={(e) => set({ [key]: e.target.value, [modelKey]: "" } as Partial<FormValues>)}
                    >
                      <option value="">—</option>
                      {candidates.map((r) => (
                        <option key={r.id} value={r.name}>
                          {r.name}
                        </option>
                      ))}
                    </select>
                  </label>
                  <label className="block text-sm">
                    {modelLabel}
                    <input
                      className={input}
                      list={`${modelKey}-suggestions`}
                      value={f[modelKey]}
                      placeholder={modelPlaceholder(row)}
                      onChange={(e) => set({ [modelKey]: e.target.value } as Partial<FormValues>)}
                    />
                    <datalist id={`${modelKey}-suggestions`}>
                      {(row?.available_models ?? []).map((m) => (
                        <option key={m} value={m} />
                      ))}
                    </datalist>
                  </label>
                </div>
              ))}
              <label className="block text-sm">
                Virtual model name
                <input
                  className={input}
                  value={f.virtualModel}
                  placeholder="e.g. primary-ha"
                  onChange={(e) => set({ virtualModel: e.target.value })}
                />
                <span className="text-xs text-zinc-500">
                  Clients call this as {f.name.trim() || "<name>"}__{f.virtualModel.trim() || "<virtual model>"}. Orvane
                  routes to the main model and fails over automatically.
                </span>
              </label>
            </div>
          )}

          {!adding && (
            <label className="flex items-center gap-2 text-sm">
              <input type="checkbox" checked={f.isActive} onChange={(e) => set({ isActive: e.target.checked })} />
              Active
            </label>
          )}
        </div>

        {error && (
          <p role="alert" className="mt-3 text-sm text-rose-300">
            {error}
          </p>
        )}
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className={btn} onClick={props.onClose}>
            Cancel
          </button>
          <button type="button" className={clsx(btn, "bg-sky-500/20")} disabled={saving} onClick={() => void save()}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}
