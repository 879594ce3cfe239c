"use client";
// Which models of a backend clients see, and which one is its default.
import clsx from "clsx";
import { useMemo, useState } from "react";
import useEscape from "@/components/useEscape";
import { apiFetch } from "@/lib/api";
import type { BackendRow } from "@/lib/providers";

const btn = "rounded-md border border-white/10 px-2.5 py-1 text-xs hover:bg-white/10 disabled:opacity-40";
const PAGE = 50;

export default function ModelEditor(props: { row: BackendRow; onClose: () => void; onSaved: () => void }) {
  const { row } = props;
  const all = useMemo(() => [...row.available_models].sort(), [row.available_models]);
  const [disabled, setDisabled] = useState<Set<string>>(() => new Set(row.disabled_models));
  const [def, setDef] = useState<string | null>(row.default_model);
  const [search, setSearch] = useState("");
  const [shown, setShown] = useState(PAGE);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const searchable = all.length >= 20;
  const q = search.trim().toLowerCase();
  const matched = searchable && q !== "" ? all.filter((m) => m.toLowerCase().includes(q)) : all;
  const page = searchable ? matched.slice(0, shown) : matched;

  const toggle = (m: string) => {
    setDisabled((d) => {
      const n = new Set(d);
      if (n.has(m)) n.delete(m);
      else {
        n.add(m);
        if (def === m) setDef(null);
      }
      return n;
    });
  };

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await apiFetch(`/api/backends/${encodeURIComponent(row.id)}/models`, {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ disabled_models: all.filter((m) => disabled.has(m)), default_model: def }),
      });
      props.onSaved();
    } catch (e) {
      setError(`Model settings failed: ${e instanceof Error ? e.message : String(e)}`);
    } finally {
      setSaving(false);
    }
  };

  useEscape(true, props.onClose);

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" onClick={props.onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={`Models of ${row.name}`}
        className="flex max-h-[88vh] w-full max-w-xl flex-col rounded-xl border border-white/10 bg-zinc-900 p-5"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 className="text-lg font-semibold">{row.name}</h2>
        {row.type === "openrouter" && (
          <p className="mt-1 text-xs text-amber-300">
            Some free models require enabling data training in OpenRouter privacy settings.
          </p>
        )}
        <div className="mt-3 flex items-center justify-between">
          <span className="text-sm">Select models to expose</span>
          <div className="flex gap-2">
            <button type="button" className={btn} onClick={() => setDisabled(new Set())}>
              All
            </button>
            <button
              type="button"
              className={btn}
              onClick={() => {
                setDisabled(new Set(all));
                setDef(null);
              }}
            >
              None
            </button>
          </div>
        </div>
        {searchable && (
          <input
            type="search"
            className="mt-2 w-full rounded-md border border-white/10 bg-black/30 px-3 py-1.5 text-sm"
            placeholder={`Search ${all.length} models...`}
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              setShown(PAGE);
            }}
          />
        )}
        <ul className="mt-2 flex-1 space-y-1 overflow-auto">
          {matched.length === 0 && q !== "" && <li className="text-sm text-zinc-400">No models match “{search.trim()}”</li>}
          {page.map((m) => {
            const exposed = !disabled.has(m);
            return (
              <li key={m} className="flex items-center gap-2 text-sm">
                <input type="checkbox" aria-label={m} checked={exposed} onChange={() => toggle(m)} />
                <span className="flex-1 truncate font-mono text-xs">{m}</span>
                {exposed && (
                  <button
                    type="button"
                    className={clsx(btn, def === m && "border-sky-400/60 text-sky-300")}
                    onClick={() => setDef(def === m ? null : m)}
                  >
                    {def === m ? "default" : "set default"}
                  </button>
                )}
              </li>
            );
          })}
          {searchable && matched.length > shown && (
            <li>
              <button type="button" className={btn} onClick={() => setShown((s) => s + PAGE)}>
                Show more ({matched.length - shown} remaining)
              </button>
            </li>
          )}
        </ul>
        {error && <p className="mt-2 text-sm text-rose-300">{error}</p>}
        <div className="mt-3 flex items-center justify-between border-t border-white/10 pt-3">
          <span className="text-xs text-zinc-500">
            {all.filter((m) => disabled.has(m)).length} disabled / {all.length} total
          </span>
          <div className="flex gap-2">
            <button type="button" className={btn} onClick={props.onClose}>
              Cancel
            </button>
            <button type="button" className={btn} disabled={saving} onClick={() => void save()}>
              Save
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
