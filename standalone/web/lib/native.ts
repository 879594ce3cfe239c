// Native actions: the console asks the companion for something by navigating
// to orvane://<action>?<query>. The companion's window cancels that
// navigation and acts; nothing comes back (pages poll for the outcome). In a
// plain browser the navigation simply fails.
export type NativeAction =
  | "install-model"
  | "import-model"
  | "cancel-download"
  | "install-hermes"
  | "launch-hermes"
  | "desktop-network"
  | "inference-engine"
  | "inference-control"
  | "check-for-updates"
  | "open-agent"
  | "set-autostart"
  | "open-url";

export function nativeActionUrl(action: NativeAction, query: Record<string, string> = {}): string {
  const parts = Object.entries(query).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`);
  return `orvane://${action}${parts.length ? `?${parts.join("&")}` : ""}`;
}

// Every action leaves through here, so tests can observe them in one place.
export function sendNativeAction(action: NativeAction, query: Record<string, string> = {}): void {
  const url = nativeActionUrl(action, query);
  const w = window as unknown as { __orvaneNativeActions?: string[] };
  (w.__orvaneNativeActions ??= []).push(url);
  window.location.href = url;
}
