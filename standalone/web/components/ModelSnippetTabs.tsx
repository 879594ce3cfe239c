"use client";
// The Models page's snippets as tabs with a copy button; the page keeps the
// chosen tab, so a row and the side panel show the same client.
import clsx from "clsx";
import CopyButton from "./CopyButton";
import { SNIPPET_TABS, modelSnippet, type SnippetEntry, type SnippetTab } from "@/lib/snippets";

export default function ModelSnippetTabs(props: {
  tab: SnippetTab;
  onTab: (t: SnippetTab) => void;
  base: string;
  entries: SnippetEntry[];
}) {
  const text = modelSnippet(props.tab, props.base, props.entries);
  return (
    <div>
      <div role="tablist" className="flex flex-wrap gap-1">
        {SNIPPET_TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={t.id === props.tab}
            onClick={() => props.onTab(t.id)}
            className={clsx(
              "rounded px-2 py-0.5 text-xs",
              t.id === props.tab ? "bg-white/15 text-white" : "text-zinc-400 hover:bg-white/5",
            )}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="relative mt-2">
        <pre className="max-h-80 overflow-auto rounded-lg bg-black/40 p-3 font-mono text-xs whitespace-pre">{text}</pre>
        <div className="absolute right-2 top-2">
          <CopyButton text={text} />
        </div>
      </div>
    </div>
  );
}
