// The Models page's rules, apart from React: the client-facing entries of
// the active backends, their order and search, and the rename check.
import type { BackendRow } from "./providers";

export interface ClientEntry {
  id: string;
  model: string;
  provider: string;
  providerId: string;
  providerType: string;
  canonical: string;
  routeModel: string;
  isLocal: boolean;
  isHealthy: boolean;
  isDefault: boolean;
}

const LOCAL_TYPES = ["llamacpp", "ollama", "lmstudio", "mlx", "vllm"];

export function clientEntries(rows: BackendRow[]): ClientEntry[] {
  const out: ClientEntry[] = [];
  for (const row of rows) {
    if (!row.is_active) continue;
    const available = row.available_models ?? [];
    const models = available.length > 0 ? available : row.default_model ? [row.default_model] : [];
    const disabled = new Set(row.disabled_models ?? []);
    for (const model of models) {
      if (!model || disabled.has(model)) continue;
      const canonical = model === row.name || model === row.default_model ? row.name : `${row.name}__${model}`;
      const alias = row.model_aliases?.[model];
      out.push({
        id: `${row.id}:${model}`,
        model,
        provider: row.name,
        providerId: row.id,
        providerType: row.type,
        canonical,
        routeModel: alias ? alias : canonical,
        isLocal: LOCAL_TYPES.includes(row.type),
        isHealthy: row.is_healthy,
        isDefault: model === row.default_model,
      });
    }
  }
  return out.sort(
    (a, b) =>
      Number(b.isLocal) - Number(a.isLocal) || a.provider.localeCompare(b.provider) || a.model.localeCompare(b.model),
  );
}

export function filterEntries(entries: ClientEntry[], search: string): ClientEntry[] {
  const q = search.trim().toLowerCase();
  if (q === "") return entries;
  return entries.filter(
    (e) => e.model.toLowerCase().includes(q) || e.provider.toLowerCase().includes(q) || e.routeModel.toLowerCase().includes(q),
  );
}

export const ALIAS_ERROR = 'Use letters, numbers, dot, dash, or underscore (no "__").';

// What saving a typed client id means: a reset (empty or the canonical id),
// a new alias, or a refusal.
export function checkAlias(input: string, canonical: string): { kind: "reset" } | { kind: "set"; alias: string } | { kind: "invalid" } {
  const value = input.trim();
  if (value === "" || value === canonical) return { kind: "reset" };
  if (!/^[A-Za-z0-9_.-]{1,64}$/.test(value) || value.includes("__")) return { kind: "invalid" };
  return { kind: "set", alias: value };
}

// Removing a cloud model hides it and clears the default when it was that.
export function removeCloudModelBody(row: BackendRow, model: string) {
  const disabled = [...(row.disabled_models ?? [])];
  if (!disabled.includes(model)) disabled.push(model);
  return { disabled_models: disabled, default_model: row.default_model === model ? null : row.default_model };
}
