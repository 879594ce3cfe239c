"use client";
// "What's new": release notes by version. The dialog shows only when notes
// exist for this console's version and the user last dismissed another
// version; a first run records the version silently.
import { useEffect, useState } from "react";
import useEscape from "./useEscape";
import { STORAGE_KEYS, readStorage, writeStorage } from "@/lib/storage";
import { CONSOLE_VERSION } from "@/lib/version";

interface Notes {
  title?: string;
  points: string[];
}

const RELEASE_NOTES: Record<string, Notes> = {
  "0.5.0.28": { title: "Steadier local models", points: ["Local model servers restart after a crash with a back-off."] },
  "0.5.0.27": { points: ["The Model Shop marks models released in the last 30 days."] },
  "0.5.0.26": { points: ["Aggregates fail over once from their main model to the fallback."] },
  "0.5.0.25": { points: ["The Usage page shows time to first token."] },
  "0.5.0.17": { points: ["Anthropic clients can use the gateway through /v1/messages."] },
  "0.5.0.16": { points: ["Hermes Agent can be pointed at the gateway from the Agents page."] },
  "0.5.0.15": { points: ["OpenCode runs against the gateway from the Agents page."] },
  "0.5.0.14": { points: ["Per-backend default parameters."] },
  "0.5.0.13": { points: ["Model aliases for every provider."] },
  "0.5.0.12": { points: ["Model prices refresh once per start."] },
  "0.5.0.11": { points: ["The Dashboard shows the system log."] },
  "0.5.0.0": { title: "Orvane 0.5", points: ["A new console, local models and the Model Shop."] },
  "0.3.1.76": { points: ["Faster streaming."] },
  "0.3.1.75": { points: ["Request log detail view."] },
  "0.3.1.74": { points: ["Usage by API key."] },
  "0.3.1.73": { points: ["Provider health on the Providers page."] },
  "0.3.1.65": { points: ["API keys can be revoked at once."] },
  "0.3.1.64": { title: "First release", points: ["One endpoint for local and cloud models."] },
};

export default function WhatsNew() {
  const [open, setOpen] = useState(false);
  const notes = RELEASE_NOTES[CONSOLE_VERSION];
  useEffect(() => {
    if (!notes) return;
    const seen = readStorage(STORAGE_KEYS.lastSeenVersion);
    if (seen === null) writeStorage(STORAGE_KEYS.lastSeenVersion, CONSOLE_VERSION);
    else if (seen !== CONSOLE_VERSION) setOpen(true);
  }, [notes]);
  const close = () => {
    writeStorage(STORAGE_KEYS.lastSeenVersion, CONSOLE_VERSION);
    setOpen(false);
  };
  useEscape(open && notes !== undefined, close);
  if (!open || !notes) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60" onClick={close}>
      <div
        role="dialog"
        aria-modal="true"
        className="w-96 max-w-[calc(100vw-2rem)] rounded-xl border border-white/10 bg-zinc-900 p-6"
        onClick={(e) => e.stopPropagation()}
      >
        <p className="font-mono text-xs text-zinc-400">v{CONSOLE_VERSION}</p>
        <h2 className="mt-1 text-lg font-semibold">{notes.title ?? "What's new"}</h2>
        <ul className="mt-3 list-disc space-y-1 pl-5 text-sm text-zinc-300">
          {notes.points.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
        <button type="button" className="mt-5 rounded bg-sky-500 px-3 py-1.5 text-sm text-white" onClick={close}>
          Got it
        </button>
      </div>
    </div>
  );
}
