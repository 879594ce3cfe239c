// The provider-change signal: after a change to backends, models or local
// models a page revalidates the shared entries here and tells other windows
// (broadcast channel and storage event), which do the same.
import { mutate } from "swr";
import { STORAGE_KEYS, writeStorage } from "./storage";

export const PROVIDER_CHANGE_CHANNEL = "orvane-provider-change";
const SHARED_KEYS = ["/api/servers", "/api/chat/models", "/api/local-models/status"];

function revalidateShared(): void {
  for (const key of SHARED_KEYS) void mutate(key);
}

export function notifyProviderChange(): void {
  revalidateShared();
  const message = JSON.stringify({ at: Date.now() });
  writeStorage(STORAGE_KEYS.providerChange, message);
  try {
    const channel = new BroadcastChannel(PROVIDER_CHANGE_CHANNEL);
    channel.postMessage(message);
    channel.close();
  } catch {
    // no broadcast channel: the storage event still reaches other windows
  }
}

// Calls `callback` when another window reports a change; returns the
// function that stops listening.
export function onProviderChange(callback: () => void): () => void {
  const handle = () => {
    revalidateShared();
    callback();
  };
  let channel: BroadcastChannel | null = null;
  try {
    channel = new BroadcastChannel(PROVIDER_CHANGE_CHANNEL);
    channel.onmessage = handle;
  } catch {
    channel = null;
  }
  const onStorage = (e: StorageEvent) => {
    if (e.key === STORAGE_KEYS.providerChange) handle();
  };
  window.addEventListener("storage", onStorage);
  return () => {
    channel?.close();
    window.removeEventListener("storage", onStorage);
  };
}
