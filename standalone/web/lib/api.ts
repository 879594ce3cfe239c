// The one API client of the console: same-origin calls to the console API.
import { announceUnauthorized, clearSession, sessionHeaders } from "./session";

export class ApiError extends Error {
  status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

export class UnauthorizedError extends ApiError {
  constructor(message: string) {
    super(401, message);
    this.name = "UnauthorizedError";
  }
}

function isJson(res: Response): boolean {
  return (res.headers.get("content-type") ?? "").includes("json");
}

async function unauthorizedMessage(res: Response): Promise<string | null> {
  try {
    if (isJson(res)) {
      const body: unknown = await res.json();
      if (body && typeof body === "object") {
        const b = body as { error?: { message?: unknown }; message?: unknown };
        if (b.error && typeof b.error === "object" && typeof b.error.message === "string") return b.error.message;
        if (typeof b.message === "string") return b.message;
      }
      return null;
    }
    const text = (await res.text()).trim();
    return text === "" ? null : text;
  } catch {
    return null;
  }
}

async function errorMessage(res: Response): Promise<string> {
  let message = `API error ${res.status}`;
  try {
    if (isJson(res)) {
      const body: unknown = await res.json();
      const m = (body as { error?: { message?: unknown } } | null)?.error?.message;
      if (typeof m === "string") message = m;
    }
  } catch {
    // keep the generic text
  }
  return message;
}

export async function apiFetch<T = unknown>(url: string, options: RequestInit = {}): Promise<T | undefined> {
  const headers = sessionHeaders(options.headers);
  const res = await fetch(url, { ...options, headers });
  if (res.status === 401) {
    clearSession();
    const message = await unauthorizedMessage(res);
    announceUnauthorized();
    throw new UnauthorizedError(message ?? "Upstream provider returned 401 Unauthorized");
  }
  if (res.status < 200 || res.status > 299) {
    throw new ApiError(res.status, await errorMessage(res));
  }
  if (res.status === 204) return undefined;
  if (isJson(res)) return (await res.json()) as T;
  return undefined;
}

export function fetcher<T = unknown>(url: string): Promise<T | undefined> {
  return apiFetch<T>(url, { method: "GET" });
}

export function getMe() {
  return apiFetch("/api/me");
}

export function createKey(name: string) {
  return apiFetch<{ id: string; name: string; key: string }>("/api/keys", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name }),
  });
}

export function revokeKey(id: string) {
  return apiFetch(`/api/keys/${id}`, { method: "DELETE" });
}

export function setKeyQuota(id: string, monthlyTokens: number | null) {
  return apiFetch(`/api/keys/${id}/quota`, {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ monthly_tokens: monthlyTokens }),
  });
}
