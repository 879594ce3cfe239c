// The console's session token. A browser on the gateway's own machine (and
// the companion's window) needs none; a browser on another machine signs in
// and keeps the token in `orvane_session`, which every console call then
// carries as a bearer token. Components learn of a refused call and of a
// changed token through two window events.
import { STORAGE_KEYS, readStorage, removeStorage, writeStorage } from "./storage";

const UNAUTHORIZED_EVENT = "orvane-unauthorized";
const SESSION_EVENT = "orvane-session";

function emit(name: string): void {
  if (typeof window === "undefined") return;
  window.dispatchEvent(new Event(name));
}

function listen(name: string, callback: () => void): () => void {
  if (typeof window === "undefined") return () => {};
  window.addEventListener(name, callback);
  return () => window.removeEventListener(name, callback);
}

export function sessionToken(): string | null {
  const token = readStorage(STORAGE_KEYS.session);
  return token === null || token === "" ? null : token;
}

export function storeSession(token: string): void {
  writeStorage(STORAGE_KEYS.session, token);
  emit(SESSION_EVENT);
}

export function clearSession(): void {
  removeStorage(STORAGE_KEYS.session);
  emit(SESSION_EVENT);
}

export function onSessionChange(callback: () => void): () => void {
  return listen(SESSION_EVENT, callback);
}

// A console call was answered 401: the sign-in form checks whether this
// browser has to sign in.
export function announceUnauthorized(): void {
  emit(UNAUTHORIZED_EVENT);
}

export function onUnauthorized(callback: () => void): () => void {
  return listen(UNAUTHORIZED_EVENT, callback);
}

// Headers for the calls that use the browser's fetch directly: the given
// ones plus the bearer token when one is stored (none on the gateway's own
// machine, so those calls stay exactly as they were there).
export function sessionHeaders(init?: HeadersInit): Headers {
  const headers = new Headers(init);
  const token = sessionToken();
  if (token) headers.set("Authorization", `Bearer ${token}`);
  return headers;
}
