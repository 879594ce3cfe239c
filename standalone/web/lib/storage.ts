// The origin's local storage; every access is wrapped because storage can be
// unavailable (private windows, quotas) and the console must not fail on it.
export const STORAGE_KEYS = {
  session: "orvane_session",
  providerChange: "orvane_provider_change",
  chatMessages: "orvane_chat_messages",
  lastSeenVersion: "orvane_last_seen_version",
  glass: "orvane_glass",
} as const;

function store(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function readStorage(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // ignored: storage is best effort
  }
}

export function removeStorage(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // ignored: storage is best effort
  }
}
