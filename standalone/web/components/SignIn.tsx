"use client";
// The sign-in form. The gateway answers console calls from another machine
// 401 until the browser holds a session (or the console token); the
// companion's window and a browser on the gateway's own machine never see
// this form. When a call is refused, GET /api/me tells whether the browser is
// really signed out (a 401 can also be an upstream's answer relayed by a
// console route); only then does the form open. A session or the console
// token is kept in `orvane_session`, and every cached read is loaded again.
// A refusal is told in the form's own words, not the API client's.
import { KeyRound, Loader2 } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useSWRConfig } from "swr";
import { ApiError, apiFetch } from "@/lib/api";
import { clearSession, onUnauthorized, sessionHeaders, storeSession } from "@/lib/session";
import { inputClass, primaryClass } from "./Panel";

interface AuthResponse {
  token?: string;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// What a refused sign-in tells the person at the form. The gateway's
// refusals have no body, so the status says it all; the throttle's 429
// names no time.
function refusal(e: unknown, mode: "password" | "token"): string {
  if (e instanceof ApiError) {
    if (e.status === 401) return mode === "password" ? "Wrong username or password." : "That console token is not valid.";
    if (e.status === 429) return "Too many failed sign-ins. Wait a few minutes, then try again.";
    if (e.status === 503) return "The gateway is busy; try again in a moment.";
  }
  return message(e);
}

// Whether this browser must sign in: GET /api/me is refused.
async function signedOut(): Promise<boolean> {
  try {
    const res = await fetch("/api/me", { headers: sessionHeaders() });
    return res.status === 401;
  } catch {
    return false;
  }
}

export default function SignIn() {
  const { mutate } = useSWRConfig();
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<"password" | "token">("password");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const checking = useRef(false);
  const shown = useRef(false);

  useEffect(() => {
    shown.current = open;
  }, [open]);

  useEffect(
    () =>
      onUnauthorized(() => {
        if (shown.current || checking.current) return;
        checking.current = true;
        void signedOut()
          .then((out) => {
            if (!out) return;
            // A stored token the gateway no longer accepts is of no use.
            clearSession();
            setError(null);
            setOpen(true);
          })
          .finally(() => {
            checking.current = false;
          });
      }),
    [],
  );

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      if (mode === "password") {
        const answer = await apiFetch<AuthResponse>("/api/login", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ username, password }),
        });
        if (!answer?.token) throw new Error("Sign-in answered without a session");
        storeSession(answer.token);
      } else {
        storeSession(token.trim());
        // The console token is checked by using it.
        await apiFetch("/api/me");
      }
      setOpen(false);
      setPassword("");
      setToken("");
      // Everything read while signed out failed: read it all again.
      void mutate(() => true);
    } catch (err) {
      if (mode === "token") clearSession();
      setPassword("");
      setError(refusal(err, mode));
    } finally {
      setBusy(false);
    }
  };

  if (!open) return null;
  const ready = mode === "password" ? username.trim() !== "" && password !== "" : token.trim() !== "";
  return (
    <div className="fixed inset-0 z-[60] flex items-center justify-center overflow-y-auto bg-zinc-950/90 p-4 backdrop-blur">
      <form
        role="dialog"
        aria-modal="true"
        aria-labelledby="sign-in-title"
        onSubmit={submit}
        className="w-full max-w-sm rounded-xl border border-white/10 bg-zinc-900 p-5 text-zinc-100 shadow-2xl"
      >
        <div className="flex items-center gap-2">
          <KeyRound className="h-5 w-5 text-sky-400" />
          <h2 id="sign-in-title" className="text-lg font-semibold">
            Sign in
          </h2>
        </div>
        <p className="mt-1 text-sm text-zinc-400">
          This browser is not on the machine Orvane runs on. Sign in with a console account or the console token.
        </p>
        {mode === "password" ? (
          <div className="mt-4 space-y-3">
            <label className="block text-sm">
              <span className="text-zinc-400">Username</span>
              <input
                autoFocus
                autoComplete="username"
                value={username}
                onChange={(e) => setUsername(e.target.value)}
                className={`${inputClass} mt-1 w-full`}
              />
            </label>
            <label className="block text-sm">
              <span className="text-zinc-400">Password</span>
              <input
                type="password"
                autoComplete="current-password"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                className={`${inputClass} mt-1 w-full`}
              />
            </label>
          </div>
        ) : (
          <label className="mt-4 block text-sm">
            <span className="text-zinc-400">Console token</span>
            <input
              autoFocus
              type="password"
              autoComplete="off"
              value={token}
              onChange={(e) => setToken(e.target.value)}
              className={`${inputClass} mt-1 w-full font-mono`}
            />
          </label>
        )}
        {error && (
          <p role="alert" className="mt-3 text-sm text-rose-300">
            {error}
          </p>
        )}
        <div className="mt-4 flex flex-wrap items-center justify-between gap-2">
          <button
            type="button"
            className="text-sm text-sky-300 hover:underline"
            onClick={() => {
              setMode((m) => (m === "password" ? "token" : "password"));
              setError(null);
            }}
          >
            {mode === "password" ? "Use the console token instead" : "Use a username and password instead"}
          </button>
          <button type="submit" className={primaryClass} disabled={busy || !ready}>
            {busy && <Loader2 className="h-4 w-4 animate-spin" />}
            Sign in
          </button>
        </div>
      </form>
    </div>
  );
}
