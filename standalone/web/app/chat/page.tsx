"use client";
// Chat: try any healthy model through the gateway's own chat route; the
// conversation stays in this browser.
import clsx from "clsx";
import { Cloud, Cpu, Loader2, RefreshCw, Send } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import useSWR from "swr";
import CopyButton from "@/components/CopyButton";
import Panel, { PageHead, buttonClass, primaryClass } from "@/components/Panel";
import { apiFetch } from "@/lib/api";
import { parseHistory, replyText, requestMessages, storedHistory, type ChatMessage } from "@/lib/chat";
import type { ChatModelEntry } from "@/lib/agents";
import { onProviderChange } from "@/lib/providerChange";
import { STORAGE_KEYS, readStorage, removeStorage, writeStorage } from "@/lib/storage";

function newId(): string {
  try {
    return crypto.randomUUID();
  } catch {
    return `${Date.now()}-${Math.random().toString(16).slice(2)}`;
  }
}

export default function ChatPage() {
  const { data: models, isLoading, mutate } = useSWR<ChatModelEntry[] | undefined>("/api/chat/models", {
    refreshInterval: 30_000,
  });
  const [history, setHistory] = useState<ChatMessage[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [input, setInput] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const healthy = (models ?? []).filter((m) => m.isHealthy);
  const current = healthy.find((m) => m.id === selected) ?? null;

  useEffect(() => onProviderChange(() => void mutate()), [mutate]);
  useEffect(() => {
    setHistory(parseHistory(readStorage(STORAGE_KEYS.chatMessages)));
    setLoaded(true);
  }, []);
  useEffect(() => {
    if (!selected && healthy.length > 0) setSelected(healthy[0].id);
  }, [selected, healthy]);
  useEffect(() => {
    endRef.current?.scrollIntoView({ block: "end" });
  }, [history, sending]);

  const update = (next: ChatMessage[]) => {
    const kept = storedHistory(next);
    setHistory(kept);
    writeStorage(STORAGE_KEYS.chatMessages, JSON.stringify(kept));
    return kept;
  };

  const send = async () => {
    const text = input;
    if (text.trim() === "" || !current || sending) return;
    const model = current.id;
    const user: ChatMessage = { id: newId(), role: "user", content: text };
    const withUser = update([...history, user]);
    setInput("");
    setError(null);
    setSending(true);
    try {
      const answer = await apiFetch("/api/chat/completions", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ model, stream: false, messages: requestMessages(withUser) }),
      });
      update([...withUser, { id: newId(), role: "assistant", content: replyText(answer), model }]);
    } catch (e) {
      setError((e as Error).message);
      update(withUser.filter((m) => m.id !== user.id));
    } finally {
      setSending(false);
    }
  };

  const clear = () => {
    setHistory([]);
    setError(null);
    removeStorage(STORAGE_KEYS.chatMessages);
  };

  return (
    <div className="space-y-6">
      <PageHead title="Chat" subtitle="Test enabled Orvane models from the desktop app">
        <button type="button" className={buttonClass} onClick={() => void mutate()}>
          <RefreshCw className="h-4 w-4" /> Refresh
        </button>
      </PageHead>
      <div className="grid gap-4 md:grid-cols-[18rem_minmax(0,1fr)]">
        <Panel title="Models">
          {isLoading && !models ? (
            <div className="space-y-2">
              <div className="h-10 animate-pulse rounded bg-white/5" />
              <div className="h-10 animate-pulse rounded bg-white/5" />
            </div>
          ) : healthy.length === 0 ? (
            <div className="py-4 text-center">
              <p className="text-sm">No runnable models</p>
              <p className="mt-1 text-xs text-zinc-500">Start a local model or configure a healthy cloud provider first.</p>
            </div>
          ) : (
            <ul className="space-y-1">
              {healthy.map((m) => (
                <li key={m.id}>
                  <button
                    type="button"
                    onClick={() => setSelected(m.id)}
                    aria-pressed={m.id === current?.id}
                    className={clsx(
                      "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left",
                      m.id === current?.id ? "bg-white/10" : "hover:bg-white/5",
                    )}
                  >
                    {m.isLocal ? <Cpu className="h-4 w-4 shrink-0" /> : <Cloud className="h-4 w-4 shrink-0" />}
                    <span className="min-w-0">
                      <span className="block truncate font-mono text-xs">{m.id}</span>
                      <span className="block text-xs text-zinc-500">{m.provider}</span>
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </Panel>
        <Panel
          title={<span data-testid="chat-model">{current?.id ?? "No model selected"}</span>}
          caption={current ? `${current.provider} · ${current.isLocal ? "local" : "cloud"}` : "Configure a provider to begin"}
          actions={
            history.length > 0 ? (
              <button type="button" className={buttonClass} onClick={clear}>
                Clear
              </button>
            ) : undefined
          }
        >
          <div className="flex h-[28rem] flex-col">
            <div className="flex-1 space-y-3 overflow-auto pr-1" data-testid="messages">
              {loaded && history.length === 0 && !sending && (
                <p className="py-10 text-center text-sm text-zinc-500">Send a prompt to test this model.</p>
              )}
              {history.map((m) => (
                <div
                  key={m.id}
                  data-role={m.role}
                  className={clsx("flex", m.role === "user" ? "justify-end" : "justify-start")}
                >
                  <div
                    className={clsx(
                      "max-w-[80%] rounded-lg px-3 py-2 text-sm",
                      m.role === "user" ? "bg-sky-600/30" : "bg-white/5",
                    )}
                  >
                    <div className="mb-1 flex items-center justify-between gap-3 text-xs text-zinc-400">
                      <span>{m.role === "user" ? "You" : m.model || "Orvane"}</span>
                      <CopyButton text={m.content} />
                    </div>
                    <p className="whitespace-pre-wrap break-words" data-testid="message-text">
                      {m.content}
                    </p>
                  </div>
                </div>
              ))}
              {sending && (
                <p className="flex items-center gap-2 text-sm text-zinc-400">
                  <Loader2 className="h-4 w-4 animate-spin" /> Thinking
                </p>
              )}
              <div ref={endRef} />
            </div>
            {error && (
              <p role="alert" data-testid="chat-error" className="mt-2 text-sm text-rose-300">
                {error}
              </p>
            )}
            <div className="mt-3 flex items-end gap-2">
              <textarea
                value={input}
                rows={2}
                disabled={!current || sending}
                placeholder={current ? "Ask anything..." : "Select a model first"}
                onChange={(e) => setInput(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !e.shiftKey) {
                    e.preventDefault();
                    void send();
                  }
                }}
                className="flex-1 resize-none rounded-md border border-white/10 bg-black/30 px-2.5 py-1.5 text-sm outline-none focus:border-sky-500 disabled:opacity-50"
              />
              <button
                type="button"
                aria-label="Send"
                className={primaryClass}
                disabled={input.trim() === "" || !current || sending}
                onClick={send}
              >
                <Send className="h-4 w-4" />
              </button>
            </div>
          </div>
        </Panel>
      </div>
    </div>
  );
}
