// The Providers page's rules, apart from React: the provider types, sections,
// local model cards, figures and the provider form's validation.

export interface BackendRow {
  id: string;
  name: string;
  type: string;
  base_url: string;
  is_active: boolean;
  is_healthy: boolean;
  last_checked_at: string | null;
  available_models: string[];
  disabled_models: string[];
  default_model: string | null;
  model_aliases: Record<string, string>;
  aggr_main_backend: string;
  aggr_main_model: string;
  aggr_fallback_backend: string;
  aggr_fallback_model: string;
}

export interface LocalModelStatus {
  id: string;
  displayName: string;
  modelFilePresent: boolean;
  modelFileBytes: number | null;
  catalogDiskBytes: number;
  loadedRamBytes: number;
  minRamGb?: number;
  recommendedRamGb: number;
  inferenceServerInstalled: boolean;
  providerId: string | null;
  providerName: string | null;
  isReady: boolean;
  runtimeState?: RuntimeState | null;
}

export type RuntimeState = "running" | "stopped" | "idle" | "missing";
export type Category = "local" | "cloud" | "aggregate";

export interface ProviderType {
  type: string;
  label: string;
  category: Category;
  description: string;
  notes: string[];
  defaultUrl: string;
}

export const PROVIDER_TYPES: readonly ProviderType[] = [
  {
    type: "llamacpp",
    label: "llama.cpp",
    category: "local",
    description: "OpenAI-compatible local Inference Server",
    notes: ["Use the llama-server base URL, not Orvane's /v1 URL", "Do not include /v1 in the base URL"],
    defaultUrl: "http://127.0.0.1:8080",
  },
  { type: "ollama", label: "Ollama", category: "local", description: "External Ollama app", notes: [], defaultUrl: "http://my-mac.local:11434" },
  { type: "vllm", label: "vLLM", category: "local", description: "Local vLLM server", notes: [], defaultUrl: "http://my-mac.local:8000" },
  {
    type: "lmstudio",
    label: "LM Studio",
    category: "local",
    description: "Local LM Studio",
    notes: ['Enable "Serve on Local Network" in LM Studio settings'],
    defaultUrl: "http://my-mac.local:1234",
  },
  { type: "mlx", label: "MLX-LM", category: "local", description: "Apple MLX inference", notes: [], defaultUrl: "http://my-mac.local:8181" },
  {
    type: "openai",
    label: "OpenAI",
    category: "cloud",
    description: "GPT-4o, o1, o3",
    notes: ["Get an API key at https://platform.openai.com/api-keys"],
    defaultUrl: "https://api.openai.com",
  },
  {
    type: "nvidia",
    label: "NVIDIA",
    category: "cloud",
    description: "NVIDIA hosted OpenAI-compatible models",
    notes: ["Uses the NVIDIA OpenAI-compatible endpoint", "Base URL is preconfigured for NVIDIA NIM"],
    defaultUrl: "https://integrate.api.nvidia.com",
  },
  {
    type: "openrouter",
    label: "OpenRouter",
    category: "cloud",
    description: "Access 200+ models",
    notes: [
      "Free models require enabling data training in your privacy settings",
      "Privacy settings: https://openrouter.ai/settings/privacy",
    ],
    defaultUrl: "https://openrouter.ai/api",
  },
  {
    type: "deepseek",
    label: "DeepSeek",
    category: "cloud",
    description: "DeepSeek V3, R1",
    notes: ["Get an API key at https://platform.deepseek.com/api_keys"],
    defaultUrl: "https://api.deepseek.com",
  },
  {
    type: "kimi",
    label: "Kimi",
    category: "cloud",
    description: "Moonshot AI — Kimi",
    notes: ["Get an API key at https://platform.moonshot.ai/console/api-keys", "Do not include /v1 in the base URL"],
    defaultUrl: "https://api.moonshot.ai",
  },
  {
    type: "minimax",
    label: "MiniMax",
    category: "cloud",
    description: "MiniMax models",
    notes: ["Do not include /v1 in the base URL"],
    defaultUrl: "https://api.minimax.io",
  },
  {
    type: "aggregate",
    label: "Aggregator",
    category: "aggregate",
    description: "Main + fallback failover",
    notes: [
      "Routes to the main model and fails over to the fallback automatically",
      "Hidden from /v1/models; clients call name__<virtual model>",
      "For a local model, add it first as an OpenAI-compatible provider pointing at its server URL",
    ],
    defaultUrl: "",
  },
];

export const LOCAL_KINDS = ["llamacpp", "ollama", "lmstudio", "mlx", "vllm"];
export const FEATURED_MODEL = "lfm2.5-2.6b-q4_k_m";
export const API_KEY_PLACEHOLDER = "sk-...";

export function providerType(type: string): ProviderType | undefined {
  return PROVIDER_TYPES.find((t) => t.type === type);
}

export function isLocalKind(type: string): boolean {
  return LOCAL_KINDS.includes(type);
}

export type Section = "Local" | "Cloud" | "Aggregators";

// Types the table does not list show with the local ones.
export function sectionOf(type: string): Section {
  if (type === "aggregate") return "Aggregators";
  if (providerType(type)?.category === "cloud") return "Cloud";
  return "Local";
}

export function effectiveState(s: LocalModelStatus): RuntimeState {
  if (s.runtimeState) return s.runtimeState;
  if (!s.modelFilePresent) return "missing";
  if (s.providerId && s.isReady) return "running";
  if (s.providerId) return "stopped";
  return "idle";
}

export const STATE_BADGE: Record<RuntimeState, string> = {
  running: "Running",
  stopped: "Stopped",
  idle: "Idle",
  missing: "Available",
};

// Downloaded models when there are any (running first, then the featured
// model, then by name); otherwise the three best suggestions.
export function localCards(rows: LocalModelStatus[], totalRamGb: number): LocalModelStatus[] {
  const present = rows.filter((r) => r.modelFilePresent);
  if (present.length > 0) {
    const rank = (r: LocalModelStatus) => (effectiveState(r) === "running" ? 0 : r.id === FEATURED_MODEL ? 1 : 2);
    return [...present].sort((a, b) => rank(a) - rank(b) || a.displayName.localeCompare(b.displayName));
  }
  const fits = (r: LocalModelStatus) => (totalRamGb > 0 && r.recommendedRamGb <= totalRamGb ? 0 : 1);
  return [...rows]
    .sort(
      (a, b) =>
        Number(b.id === FEATURED_MODEL) - Number(a.id === FEATURED_MODEL) ||
        fits(a) - fits(b) ||
        b.recommendedRamGb - a.recommendedRamGb ||
        b.loadedRamBytes - a.loadedRamBytes,
    )
    .slice(0, 3);
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const gb = bytes / 1e9;
  if (gb >= 10) return `${gb.toFixed(0)} GB`;
  if (gb >= 1) return `${gb.toFixed(1)} GB`;
  return `${(bytes / 1e6).toFixed(0)} MB`;
}

export function diskBytes(s: LocalModelStatus): number {
  return s.modelFileBytes || s.catalogDiskBytes || 0;
}

export function memoryBytes(s: LocalModelStatus): number {
  return s.loadedRamBytes || s.recommendedRamGb * 1e9;
}

export function engineHint(s: LocalModelStatus): string {
  if (s.inferenceServerInstalled && s.providerId) return "Start, stop, or restart this local model from one place.";
  if (s.inferenceServerInstalled) return "Start registers this model with Orvane if needed.";
  return "Start downloads the Inference Server if needed, then registers the model.";
}

export type ControlAction = "start" | "stop" | "restart";

export function controlText(action: ControlAction, model: string): string {
  const verb = action === "start" ? "Starting" : action === "stop" ? "Stopping" : "Restarting";
  return `${verb} Inference Server for ${model}. Watch the System Log on the Dashboard for details.`;
}

// The button rules of a local card with its model file present.
export function controlButtons(state: RuntimeState, busy: boolean, pending: boolean) {
  const running = state === "running";
  return {
    start: !(busy || running || pending),
    stop: !(busy || !(running || state === "stopped")),
    restart: !(busy || !running || pending),
  };
}

// The download follow-up of a card: when to stop reading the status route.
export interface DownloadStatusAnswer {
  id?: string;
  present?: boolean;
  bytes?: number | null;
  partialBytes?: number | null;
  progress?: {
    phase: string;
    receivedBytes: number;
    totalBytes: number;
    attempt?: number;
    maxAttempts?: number;
    lastError?: string | null;
    ageSeconds?: number;
  };
}

export function installFollowUp(answer: DownloadStatusAnswer | null, startedAt: number, now: number): "done" | "cancelled" | "wait" {
  if (!answer) return "wait";
  if (answer.present) return "done";
  if ((answer.partialBytes === null || answer.partialBytes === undefined) && now - startedAt > 12_000) return "cancelled";
  return "wait";
}

// Figures of the provider cards.
export function formatCardTokens(n: number): string {
  if (n < 1_000) return String(n);
  if (n < 1_000_000) return `${(n / 1_000).toFixed(1)}k`;
  if (n < 1_000_000_000) return `${(n / 1_000_000).toFixed(2)}M`;
  return `${(n / 1_000_000_000).toFixed(2)}B`;
}

export function formatUsd(cost: number): string {
  if (cost > 0 && cost < 0.0001) return "<$0.0001";
  if (cost < 0.01) return `$${cost.toFixed(4)}`;
  if (cost < 1) return `$${cost.toFixed(3)}`;
  return `$${cost.toFixed(2)}`;
}

export interface StatsBackendRow {
  name: string;
  requests: number;
  input_cost_usd: number;
  output_cost_usd: number;
  priced_requests?: number | null;
  unpriced_requests?: number | null;
}

export function costText(row: StatsBackendRow): { text: string; tooltip: string } {
  const cost = (row.input_cost_usd ?? 0) + (row.output_cost_usd ?? 0);
  const priced = row.priced_requests;
  const unpriced = row.unpriced_requests ?? 0;
  const hasCoverage = priced !== undefined && priced !== null;
  let coverage = "Pricing coverage is reported per model, not per backend";
  if (hasCoverage) {
    coverage = `${priced} of ${row.requests} requests priced`;
    if (unpriced > 0) coverage += ` · ${unpriced} with no price on record`;
  }
  if (cost === 0) {
    return {
      text: "—",
      tooltip: `No cost recorded over the last 30 days — this traffic predates the pricing snapshot or matched no price pattern\n${coverage}`,
    };
  }
  const amount = formatUsd(cost);
  return {
    text: hasCoverage && unpriced > 0 ? `Partial · ${amount}` : amount,
    tooltip: `Est. cost — last 30 days\nToken-based estimate from provider rates and/or local cloud-equivalent assumptions\n${coverage}`,
  };
}

// SQLite's UTC text ("2026-01-02 03:04:05") as local hour and minute.
export function checkedAt(sqliteUtc: string): string {
  const d = new Date(`${sqliteUtc.replace(" ", "T")}Z`);
  if (Number.isNaN(d.getTime())) return sqliteUtc;
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export function enabledModels(row: Pick<BackendRow, "available_models" | "disabled_models">): string[] {
  const disabled = new Set(row.disabled_models ?? []);
  return (row.available_models ?? []).filter((m) => !disabled.has(m)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function modelsHeading(row: Pick<BackendRow, "available_models" | "disabled_models">): string {
  const enabled = enabledModels(row).length;
  const total = (row.available_models ?? []).length;
  return enabled === total ? `Models (${enabled})` : `Models (${enabled}/${total})`;
}

export type AggrState = "missing" | "not listed" | "ok" | "down";

export function aggregateState(rows: BackendRow[], backend: string, model: string): AggrState {
  const row = rows.find((r) => r.name === backend);
  if (!row) return "missing";
  if (row.available_models.length > 0 && !row.available_models.includes(model)) return "not listed";
  return row.is_healthy ? "ok" : "down";
}

// The model a local-kind provider's removal goes through.
export function localRemovalModel(row: BackendRow): string {
  return row.default_model || row.available_models[0] || row.name;
}

export function deleteQuestion(row: Pick<BackendRow, "name" | "type">): { title: string; text: string } {
  return {
    title: `Remove ${row.name}?`,
    text:
      row.type === "llamacpp"
        ? "This also removes the local model from Orvane."
        : "This removes it from routing. You can add it again later.",
  };
}

// The provider form.
export interface ProviderForm {
  type: string;
  name: string;
  baseUrl: string;
  apiKey: string;
  isActive: boolean;
  mainBackend: string;
  mainModel: string;
  fallbackBackend: string;
  fallbackModel: string;
  virtualModel: string;
}

const NAME_RE = /^[A-Za-z0-9._-]{1,64}$/;

export function validateProviderForm(f: ProviderForm, adding: boolean): string | null {
  const name = f.name.trim();
  const aggregate = f.type === "aggregate";
  if (name === "") return "Name is required";
  if (!NAME_RE.test(name)) return "Name may only use letters, numbers, dot, hyphen, underscore (max 64)";
  if (!aggregate && f.baseUrl.trim() === "") return "URL is required";
  if (providerType(f.type)?.category === "cloud" && adding && f.apiKey.trim() === "")
    return "API key is required for cloud providers";
  if (aggregate) {
    if (f.mainBackend.trim() === "") return "Main provider is required — pick one from the list";
    if (f.mainModel.trim() === "") return "Main model is required — pick one or type its id";
    if (f.fallbackBackend.trim() === "") return "Fallback provider is required — pick one from the list";
    if (f.fallbackModel.trim() === "") return "Fallback model is required — pick one or type its id";
    if (f.mainBackend.trim() === f.fallbackBackend.trim() && f.mainModel.trim() === f.fallbackModel.trim())
      return "Main and fallback are identical — choose a different fallback";
    if (f.virtualModel.trim() === "") return "A virtual model name is required";
  }
  return null;
}

export function providerBody(f: ProviderForm): Record<string, unknown> {
  if (f.type === "aggregate") {
    return {
      name: f.name.trim(),
      type: "aggregate",
      base_url: "",
      is_active: f.isActive,
      aggr_main_backend: f.mainBackend.trim(),
      aggr_main_model: f.mainModel.trim(),
      aggr_fallback_backend: f.fallbackBackend.trim(),
      aggr_fallback_model: f.fallbackModel.trim(),
    };
  }
  return { name: f.name.trim(), type: f.type, base_url: f.baseUrl.trim(), is_active: f.isActive };
}

export function apiKeySettingPath(name: string): string {
  return `/api/settings/${encodeURIComponent(`providers.${name}.api_key`)}`;
}

export function modelPlaceholder(backend: BackendRow | undefined): string {
  if (!backend) return "Pick a provider first";
  return backend.available_models.length === 0 ? "Type the model id" : "Pick or type the model id";
}
