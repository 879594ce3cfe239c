// What an HTTP status means to a console user, for the status-code badge.
export type Tone = "ok" | "warn" | "err" | "neutral";

export interface StatusInfo {
  title: string;
  summary: string;
  hint?: string;
  tone: Tone;
}

const KNOWN: Record<number, StatusInfo> = {
  200: { title: "OK", summary: "Request completed successfully. The upstream backend returned a valid response.", tone: "ok" },
  400: {
    title: "Bad Request",
    summary:
      "The backend rejected the payload shape. Often a model-specific schema mismatch (tool-call format, unsupported field).",
    hint: "Check the request JSON in the detail panel — usually a provider-side validation error.",
    tone: "err",
  },
  401: {
    title: "Unauthorized",
    summary: "Your Orvane API key is missing, invalid, or deactivated.",
    hint: "Rotate or re-issue the key from the Keys page.",
    tone: "err",
  },
  403: {
    title: "Forbidden",
    summary:
      "The model is disabled on this provider via the backend's disabled_models list, or the upstream account lacks access.",
    hint: "Check the provider's disabled_models on the Providers page.",
    tone: "err",
  },
  404: {
    title: "Not Found",
    summary:
      "The upstream backend does not serve this model id. Often a stale NIM catalog entry — the model is listed but the chat function is gone.",
    hint: "Disable the model for the backend, or pick a model that actually serves (see orvane-smoke).",
    tone: "err",
  },
  408: { title: "Request Timeout", summary: "The upstream closed the connection before responding.", tone: "err" },
  429: {
    title: "Too Many Requests",
    summary: "The upstream backend is rate-limiting us — too many concurrent or per-minute requests on this model.",
    hint: "Back off, reduce parallelism, or switch to a less-contended model on the same provider.",
    tone: "warn",
  },
  500: {
    title: "Internal Server Error",
    summary: "The upstream backend hit an internal error. Usually transient; retry after a few seconds.",
    tone: "err",
  },
  502: {
    title: "Bad Gateway",
    summary: "Orvane could not reach the upstream backend, or the upstream returned a malformed response.",
    hint: "Check backend health on the Providers page — the server may be down or cold-starting.",
    tone: "err",
  },
  503: {
    title: "Service Unavailable",
    summary:
      "No healthy backend was available for this request, or the requested backend is marked unhealthy in the health map.",
    hint: "Wait for the next health check (30 s) or restart the affected backend.",
    tone: "err",
  },
  504: {
    title: "Gateway Timeout",
    summary: "The upstream took longer than Orvane's timeout (600 s) or the client's own timeout.",
    hint: "Often happens with slow cold-start cloud models or overloaded NIM instances.",
    tone: "err",
  },
};

export function statusInfo(code: number): StatusInfo {
  const known = KNOWN[code];
  if (known) return known;
  if (code >= 200 && code <= 299) return { title: "Success", summary: "Non-standard 2xx reply from upstream.", tone: "ok" };
  if (code >= 300 && code <= 399) {
    return { title: "Redirect", summary: "Upstream returned a redirect — unexpected for /v1/chat/completions.", tone: "neutral" };
  }
  if (code >= 400 && code <= 499) return { title: "Client Error", summary: "The request was rejected by the upstream.", tone: "err" };
  if (code >= 500 && code <= 599) {
    return { title: "Server Error", summary: "The upstream failed while processing the request.", tone: "err" };
  }
  return { title: "Unknown", summary: `HTTP code ${code}.`, tone: "neutral" };
}

// The badge's tooltip lines: title, summary, type (underscores as blanks),
// message (cut to 180 characters plus "…") and hint.
export function statusTooltip(code: number, type?: string | null, message?: string | null): string[] {
  const info = statusInfo(code);
  const lines = [`${code} ${info.title}`, info.summary];
  if (type) lines.push(type.replaceAll("_", " "));
  if (message) lines.push(message.length > 180 ? `${message.slice(0, 180)}…` : message);
  if (info.hint) lines.push(info.hint);
  return lines;
}
