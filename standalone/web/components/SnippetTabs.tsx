"use client";
// The client configuration snippets as tabs, with a copy button.
import clsx from "clsx";
import { useState } from "react";
import CopyButton from "./CopyButton";
import { SNIPPET_TABS, type SnippetTab } from "@/lib/snippets";

export default function SnippetTabs({ render }: { render: (tab: SnippetTab) => string }) {
  const [tab, setTab] = useState<SnippetTab>("opencode");
  const text = render(tab);
  return (
    <div>
      <div role="tablist" className="flex flex-wrap gap-1">
        {SNIPPET_TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            onClick={() => setTab(t.id)}
            className={clsx(
              "rounded-md px-2.5 py-1 text-xs",
              tab === t.id ? "bg-white/10 text-white" : "text-zinc-400 hover:text-zinc-100",
            )}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="relative mt-2">
        <pre data-testid="snippet" className="max-h-80 overflow-auto rounded-lg bg-black/40 p-3 pr-9 font-mono text-xs whitespace-pre">
          {text}
        </pre>
        <div className="absolute right-2 top-2">
          <CopyButton text={text} />
        </div>
      </div>
    </div>
  );
}
