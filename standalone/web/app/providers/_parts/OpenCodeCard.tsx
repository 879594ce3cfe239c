"use client";
// Registers this gateway as a provider in the user's OpenCode configuration,
// with a freshly made API key or one the user pastes.
import { useState } from "react";
import { apiFetch, createKey } from "@/lib/api";

const btn = "rounded-md border border-white/10 px-3 py-1.5 text-sm hover:bg-white/10 disabled:opacity-40";

export interface OpenCodeDetect {
  opencode_installed?: boolean;
  orvane_provider_configured?: boolean;
  model_count?: number;
}

async function configure(key: string) {
  await apiFetch("/api/opencode/configure-provider", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ base_url: `${window.location.origin}/v1`, api_key: key }),
  });
}

export default function OpenCodeCard({ detect, onDone }: { detect: OpenCodeDetect; onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const [pasting, setPasting] = useState(false);
  const [pasted, setPasted] = useState("");
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const configured = detect.orvane_provider_configured === true;

  const run = async (work: () => Promise<void>, success: string) => {
    setBusy(true);
    setResult(null);
    try {
      await work();
      setResult({ ok: true, text: success });
      onDone();
    } catch (e) {
      setResult({ ok: false, text: e instanceof Error ? e.message : String(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="glass-panel rounded-xl border border-white/10 p-4">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div>
          <h2 className="font-medium">OpenCode Integration</h2>
          {configured && <p className="text-xs text-emerald-300">{`Configured · ${detect.model_count ?? 0} model(s)`}</p>}
          <p className="text-sm text-zinc-400">
            {configured
              ? "orvane-desktop provider is configured in your OpenCode config."
              : "Register this Orvane Desktop as a provider in your OpenCode config."}
          </p>
        </div>
        <button
          type="button"
          className={btn}
          disabled={busy}
          onClick={() =>
            void run(async () => {
              const created = await createKey("OpenCode");
              await configure(created?.key ?? "");
            }, "Generated a key and configured Orvane Desktop in OpenCode.")
          }
        >
          {busy ? "Generating key & configuring…" : configured ? "Update OpenCode provider" : "Configure Orvane Desktop in OpenCode"}
        </button>
      </div>
      <button type="button" className="mt-2 text-xs text-sky-300 underline" onClick={() => setPasting((p) => !p)}>
        or paste an existing key
      </button>
      {pasting && (
        <div className="mt-2 space-y-2">
          <input
            type="password"
            autoComplete="off"
            aria-label="Existing API key"
            placeholder="sk-orvane-…"
            value={pasted}
            onChange={(e) => setPasted(e.target.value)}
            className="w-full rounded-md border border-white/10 bg-black/30 px-3 py-1.5 text-sm"
          />
          <p className="text-xs text-zinc-500">
            Written to ~/.config/opencode/opencode.jsonc. A backup is created automatically.
          </p>
          <button
            type="button"
            className={btn}
            disabled={busy || pasted.trim() === ""}
            onClick={() => void run(() => configure(pasted.trim()), "Orvane Desktop configured in OpenCode.")}
          >
            Configure with this key
          </button>
        </div>
      )}
      {result && <p className={result.ok ? "mt-2 text-sm text-emerald-300" : "mt-2 text-sm text-rose-300"}>{result.text}</p>}
    </section>
  );
}
