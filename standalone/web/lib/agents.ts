// The Agents page's choices: which models Hermes Agent may use, when its
// current endpoint needs a confirmation, and the OpenCode start failures.
export interface ChatModelEntry {
  id: string;
  provider: string;
  isLocal: boolean;
  isHealthy: boolean;
}

export interface LocalModelStatus {
  providerName?: string | null;
  displayName?: string | null;
  modelFilePresent?: boolean;
}

export function hermesCandidates(models: ChatModelEntry[], local: LocalModelStatus[]) {
  return models
    .filter((m) => m.isLocal && m.isHealthy)
    .map((m) => ({
      id: m.id,
      label: local.find((l) => l.providerName === m.provider)?.displayName || m.provider || m.id,
    }));
}

// A main model set at a base URL that is not this Mac's loopback.
export function isCustomEndpoint(mainModel: string | null | undefined, baseUrl: string | null | undefined): boolean {
  return !!mainModel && !!baseUrl && !baseUrl.includes("127.0.0.1") && !baseUrl.includes("localhost");
}

export function openCodeStartError(status: number): string {
  if (status === 404) return "OpenCode not found — install it first.";
  if (status === 504) return "OpenCode took too long to start.";
  return `Failed to start (${status})`;
}

export interface AgentStatus {
  installed?: boolean;
  running?: boolean;
  ready?: boolean;
  workspace?: string;
  session_url?: string | null;
  port?: number | null;
}

// The agent window's address: the session when there is one, else the port.
export function openAgentQuery(s: AgentStatus): Record<string, string> | null {
  if (s.session_url) return { url: s.session_url };
  if (s.port !== null && s.port !== undefined) return { port: String(s.port) };
  return null;
}
