"use client";
// The fixed header of every page: brand and reload, navigation (with the
// "Set up" badge and the new-models dot), the token popover, the power
// button and the product menu (with "Sign out" while this browser holds a
// session), and the navigation drawer of narrow screens.
import clsx from "clsx";
import { Menu, Power, RefreshCw, X } from "lucide-react";
import Link from "next/link";
import { usePathname } from "next/navigation";
import { useEffect, useRef, useState, type ReactNode } from "react";
import useSWR from "swr";
import CopyButton from "./CopyButton";
import useEscape from "./useEscape";
import { formatHeaderTokens } from "@/lib/format";
import { sendNativeAction } from "@/lib/native";
import { countNewModels } from "@/lib/newModels";
import { powerTexts, powerTone, type PowerState } from "@/lib/power";
import { onProviderChange } from "@/lib/providerChange";
import { clearSession, onSessionChange, sessionHeaders, sessionToken } from "@/lib/session";
import { apiFetch } from "@/lib/api";
import { RELEASES_URL, TERMS_URL } from "@/lib/links";
import { CONSOLE_VERSION } from "@/lib/version";

export const NAV = [
  { label: "Dashboard", href: "/" },
  { label: "Usage", href: "/usage" },
  { label: "Providers", href: "/providers" },
  { label: "Models", href: "/models" },
  { label: "API Keys", href: "/keys" },
  { label: "Chat", href: "/chat" },
  { label: "Agents", href: "/agent" },
  { label: "Settings", href: "/settings" },
] as const;

async function catalogText(url: string): Promise<string | null> {
  const res = await fetch(url, { headers: sessionHeaders() });
  if (!res.ok) return null;
  return res.text();
}

// Closes a popover on a click outside it or on Escape.
function useDismiss(open: boolean, close: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onClick = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onClick);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onClick);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, close]);
  return ref;
}

// On narrow screens a popover spans the width under the header (the header is
// the containing block of its fixed children), so none reaches past the edge.
const POPOVER =
  "fixed inset-x-3 top-14 z-40 rounded-lg border border-white/10 bg-zinc-900/95 p-3 text-sm shadow-xl sm:absolute sm:inset-x-auto sm:right-0 sm:top-auto sm:mt-2 sm:w-72";

function Popover({ label, button, children }: { label: string; button: ReactNode; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const ref = useDismiss(open, () => setOpen(false));
  return (
    <div ref={ref} className="relative">
      <button
        type="button"
        aria-label={label}
        aria-expanded={open}
        className="rounded-md px-2 py-1 text-xs text-zinc-300 hover:bg-white/10"
        onClick={() => setOpen((o) => !o)}
      >
        {button}
      </button>
      {open && (
        <div className={POPOVER}>
          {children}
        </div>
      )}
    </div>
  );
}

interface LatencyStats {
  by_backend?: { prompt_tokens?: number; completion_tokens?: number; tokens?: number }[];
}
interface RuntimeConfig {
  localEndpoint?: string;
  networkEndpoint?: string | null;
}
interface HwSetting {
  value?: { chip?: string; total_ram_gb?: number; gpu_cores?: number; perf_cores?: number; eff_cores?: number } | null;
}

function TokenPopover() {
  const noFocus = { revalidateOnFocus: false };
  const { data: latency } = useSWR<LatencyStats | undefined>("/api/metrics/latency?range=24h", {
    ...noFocus,
    refreshInterval: 120_000,
  });
  const { data: config } = useSWR<RuntimeConfig | undefined>("/api/config", {
    ...noFocus,
    refreshInterval: 120_000,
    shouldRetryOnError: false,
  });
  const { data: hw } = useSWR<HwSetting | undefined>("/api/settings/hw.system_info", {
    ...noFocus,
    shouldRetryOnError: false,
  });
  const rows = latency?.by_backend ?? [];
  const sum = (f: (r: (typeof rows)[number]) => number | undefined) => rows.reduce((a, r) => a + (f(r) ?? 0), 0);
  const origin = typeof window === "undefined" ? "" : window.location.origin;
  const local = config?.localEndpoint ?? `${origin}/v1`;
  const network = config?.networkEndpoint;
  const v = hw?.value;
  let hwLine: string | null = null;
  if (v && typeof v === "object") {
    hwLine = `${v.chip ?? ""} · ${v.total_ram_gb ?? 0} GB`;
    if ((v.gpu_cores ?? 0) > 0) hwLine += ` · ${v.gpu_cores} GPU`;
    if ((v.perf_cores ?? 0) > 0 || (v.eff_cores ?? 0) > 0) hwLine += ` · ${(v.perf_cores ?? 0) + (v.eff_cores ?? 0)} CPU`;
  }
  return (
    <Popover label="Tokens · 24h" button="Tokens · 24h">
      {rows.length > 0 ? (
        <dl className="grid grid-cols-3 gap-2 text-center">
          {[
            ["IN", sum((r) => r.prompt_tokens)],
            ["OUT", sum((r) => r.completion_tokens)],
            ["TOTAL", sum((r) => r.tokens)],
          ].map(([k, n]) => (
            <div key={k as string}>
              <dt className="text-[10px] tracking-wider text-zinc-500">{k}</dt>
              <dd className="font-mono">{formatHeaderTokens(n as number)}</dd>
            </div>
          ))}
        </dl>
      ) : (
        <div className="h-10 animate-pulse rounded bg-white/5" aria-label="Loading" />
      )}
      <div className="mt-3 space-y-1 text-xs">
        <div className="flex items-center justify-between gap-2">
          <span className="text-zinc-500">Local Machine</span>
          <span className="truncate font-mono">{local}</span>
          {rows.length === 0 && <CopyButton text={local} />}
        </div>
        {network && (
          <div className="flex items-center justify-between gap-2">
            <span className="text-zinc-500">Local Network</span>
            <span className="truncate font-mono">{network}</span>
            {rows.length === 0 && <CopyButton text={network} />}
          </div>
        )}
        {hwLine && <p className="pt-1 text-zinc-400">{hwLine}</p>}
      </div>
    </Popover>
  );
}

function PowerButton() {
  const { data } = useSWR<PowerState | undefined>("/api/power-state", {
    refreshInterval: 30_000,
    shouldRetryOnError: false,
  });
  const tone = powerTone(data);
  const texts = powerTexts(data);
  const [open, setOpen] = useState(false);
  const ref = useDismiss(open, () => setOpen(false));
  return (
    <div ref={ref} className="relative" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <button
        type="button"
        title={texts.tooltip}
        aria-label={texts.label}
        data-tone={tone}
        onClick={() => setOpen((o) => !o)}
        className={clsx(
          "rounded-md p-1.5",
          tone === "green" && "text-emerald-400",
          tone === "amber" && "text-amber-400",
          tone === "neutral" && "text-zinc-400",
        )}
      >
        <Power className="h-4 w-4" />
      </button>
      {open && (
        <div className={POPOVER}>
          <p className="text-xs text-zinc-500">Power state</p>
          <p className="font-medium">{texts.summary}</p>
          <p className="text-zinc-400">{texts.detail}</p>
          {tone === "amber" && (
            <p className="mt-2 text-amber-300">Benchmark local models on AC power with Low Power Mode off.</p>
          )}
        </div>
      )}
    </div>
  );
}

// Whether this browser holds a session token (only one that had to sign in).
function useSignedIn(): boolean {
  const [signedIn, setSignedIn] = useState(false);
  useEffect(() => {
    const read = () => setSignedIn(sessionToken() !== null);
    read();
    return onSessionChange(read);
  }, []);
  return signedIn;
}

function ProductMenu() {
  const signedIn = useSignedIn();
  const signOut = async () => {
    try {
      await apiFetch("/api/logout", { method: "POST" });
    } catch {
      // the token is forgotten here either way
    }
    clearSession();
    // A fresh page: nothing read with the session stays in memory, and the
    // first refused read opens the sign-in form.
    window.location.reload();
  };
  return (
    <Popover label="Orvane Desktop" button="Orvane Desktop">
      <div className="flex flex-col items-start gap-1">
        <button type="button" onClick={() => sendNativeAction("open-url", { url: RELEASES_URL })}>
          v{CONSOLE_VERSION} ↗
        </button>
        <button type="button" onClick={() => sendNativeAction("check-for-updates")}>
          Check for Updates…
        </button>
        <button type="button" onClick={() => sendNativeAction("open-url", { url: TERMS_URL })}>
          Terms of Use
        </button>
        {signedIn && (
          <button type="button" className="mt-1 border-t border-white/10 pt-1" onClick={() => void signOut()}>
            Sign out
          </button>
        )}
      </div>
    </Popover>
  );
}

export default function Header() {
  const pathname = usePathname();
  const { data: servers, mutate: refreshServers } = useSWR<unknown[] | undefined>("/api/servers", {
    refreshInterval: 60_000,
    revalidateOnFocus: false,
  });
  const empty = Array.isArray(servers) && servers.length === 0;
  const { data: catalog } = useSWR<string | null>("/api/model-catalog", catalogText, {
    refreshInterval: 3_600_000,
    revalidateOnFocus: false,
  });
  const newModels = empty ? 0 : countNewModels(catalog);
  const [drawer, setDrawer] = useState(false);
  useEscape(drawer, () => setDrawer(false));
  useEffect(() => onProviderChange(() => void refreshServers()), [refreshServers]);

  const navLink = (item: (typeof NAV)[number], inDrawer: boolean) => (
    <Link
      key={item.href}
      href={item.href}
      prefetch={false}
      onClick={() => setDrawer(false)}
      aria-current={pathname === item.href ? "page" : undefined}
      className={clsx(
        "relative rounded-md px-2.5 py-1.5 text-sm",
        pathname === item.href ? "bg-white/10 text-white" : "text-zinc-400 hover:text-zinc-100",
        !inDrawer && item.href === "/settings" && "ml-auto",
      )}
    >
      {item.label}
      {item.href === "/providers" && empty && !inDrawer && (
        <span className="ml-1.5 rounded bg-sky-500/20 px-1 text-[10px] text-sky-300">Set up</span>
      )}
      {item.href === "/providers" && empty && inDrawer && (
        <span className="ml-1.5 inline-block h-1.5 w-1.5 rounded-full bg-sky-400" />
      )}
      {item.href === "/providers" && !empty && newModels > 0 && !inDrawer && (
        <span
          title={`${newModels} new model${newModels > 1 ? "s" : ""} in the Model Shop`}
          className="absolute right-0.5 top-0.5 h-1.5 w-1.5 rounded-full bg-sky-400"
        />
      )}
    </Link>
  );

  // The drawer is the header's sibling, not its child: the header's blur
  // makes it the containing block of fixed descendants, which would clip the
  // drawer to the header's height.
  return (
    <>
      <header className="fixed inset-x-0 top-0 z-30 border-b border-white/10 bg-zinc-950/80 text-zinc-100 backdrop-blur">
        <div className="mx-auto flex h-14 max-w-7xl items-center gap-2 px-3 sm:gap-3 sm:px-4">
          <Link href="/" className="flex shrink-0 items-center gap-2">
            {/* eslint-disable-next-line @next/next/no-img-element */}
            <img src="/icon.png" alt="" className="h-6 w-6 shrink-0 rounded" />
            {/* On a phone the subtitle goes under the name, leaving the row to the buttons. */}
            <span className="flex flex-col leading-tight sm:flex-row sm:items-baseline sm:gap-2">
              <span className="font-semibold text-zinc-100">Orvane</span>
              <span className="text-xs text-zinc-500">Ruru RA</span>
            </span>
          </Link>
          <button
            type="button"
            title="Refresh"
            aria-label="Refresh"
            className="shrink-0 rounded-md p-1.5 text-zinc-400 hover:bg-white/10"
            onClick={() => window.location.reload()}
          >
            <RefreshCw className="h-4 w-4" />
          </button>
          <nav className="ml-2 hidden flex-1 items-center gap-1 md:flex">{NAV.map((i) => navLink(i, false))}</nav>
          <div className="ml-auto flex min-w-0 items-center gap-0.5 leading-tight sm:gap-1 md:ml-0">
            <TokenPopover />
            <PowerButton />
            <ProductMenu />
            <button
              type="button"
              aria-label="Open menu"
              className="rounded-md p-1.5 md:hidden"
              onClick={() => setDrawer(true)}
            >
              <Menu className="h-5 w-5" />
            </button>
          </div>
        </div>
      </header>
      {drawer && (
        <div className="fixed inset-0 z-50 bg-black/60 text-zinc-100 md:hidden" onClick={() => setDrawer(false)}>
          <nav
            aria-label="Menu"
            className="absolute inset-y-0 left-0 flex w-64 max-w-[85vw] flex-col gap-1 overflow-y-auto border-r border-white/10 bg-zinc-900 p-4 shadow-2xl"
            onClick={(e) => e.stopPropagation()}
          >
            <button type="button" aria-label="Close menu" className="self-end p-1" onClick={() => setDrawer(false)}>
              <X className="h-5 w-5" />
            </button>
            {NAV.map((i) => navLink(i, true))}
          </nav>
        </div>
      )}
    </>
  );
}
