// Ready-made client configurations for the gateway: one text per client,
// for a list of client model ids (the first one where a client takes one).
export type SnippetTab = "opencode" | "curl" | "claude-code" | "codex" | "openai-compatible" | "python";
export const SNIPPET_TABS: readonly { id: SnippetTab; label: string }[] = [
  { id: "opencode", label: "OpenCode" },
  { id: "curl", label: "curl" },
  { id: "claude-code", label: "Claude Code" },
  { id: "codex", label: "Codex" },
  { id: "openai-compatible", label: "Open Ai compatible" },
  { id: "python", label: "Python" },
];

// One enabled model: the id clients send and the model's own name.
export interface SnippetEntry {
  clientId: string;
  model: string;
}

export const PLACEHOLDER_KEY = "YOUR_API_KEY";
const PLACEHOLDER = "provider__model";

// The Models page's snippets for the given entries (none: one placeholder).
export function modelSnippet(tab: SnippetTab, base: string, entries: SnippetEntry[], key: string = PLACEHOLDER_KEY): string {
  const first = entries[0]?.clientId ?? PLACEHOLDER;
  const ids = entries.length > 0 ? entries.map((e) => e.clientId) : [first];
  switch (tab) {
    case "opencode": {
      const models: Record<string, unknown> = {};
      const list = entries.length > 0 ? entries : [{ clientId: PLACEHOLDER, model: PLACEHOLDER }];
      for (const e of list) models[e.clientId] = { name: e.model, limit: { context: 131072, output: 16384 } };
      const doc = {
        $schema: "https://opencode.ai/config.json",
        provider: {
          orvane: {
            npm: "@ai-sdk/openai-compatible",
            name: "Orvane",
            options: { baseURL: `${base}/v1`, apiKey: key },
            models,
          },
        },
        model: `orvane/${first}`,
      };
      return `// ~/.config/opencode/opencode.jsonc\n${JSON.stringify(doc, null, 2)}`;
    }
    case "curl": {
      const posts = ids.map(
        (id) =>
          `curl ${base}/v1/chat/completions \\\n` +
          `  -H "Authorization: Bearer ${key}" \\\n` +
          `  -H "Content-Type: application/json" \\\n` +
          `  -d '${JSON.stringify({ model: id, messages: [{ role: "user", content: "Hello from Orvane" }] })}'`,
      );
      return `${posts.join("\n\n")}\n\ncurl ${base}/v1/models \\\n  -H "Authorization: Bearer ${key}"`;
    }
    case "claude-code":
      return `export ANTHROPIC_BASE_URL=${base}\nexport ANTHROPIC_AUTH_TOKEN=${key}\nclaude --model ${first}`;
    case "codex":
      return [
        "# ~/.codex/config.toml",
        `model = "${first}"`,
        `model_provider = "orvane"`,
        "",
        "[model_providers.orvane]",
        `name = "Orvane"`,
        `base_url = "${base}/v1"`,
        `env_key = "ORVANE_API_KEY"`,
        `wire_api = "chat"`,
        "",
        "# shell",
        `export ORVANE_API_KEY=${key}`,
      ].join("\n");
    case "openai-compatible":
      return [
        `Base URL: ${base}/v1`,
        `API Key:  ${key}`,
        `Chat completions: POST ${base}/v1/chat/completions`,
        `Models:           GET  ${base}/v1/models`,
        "",
        "Enabled model ids:",
        ...ids.map((id) => `  ${id}`),
      ].join("\n");
    case "python":
      return [
        "from openai import OpenAI",
        "",
        `client = OpenAI(base_url="${base}/v1", api_key="${key}")`,
        "",
        "response = client.chat.completions.create(",
        `    model="${first}",`,
        `    messages=[{"role": "user", "content": "Hello from Orvane"}],`,
        ")",
        "print(response.choices[0].message.content)",
      ].join("\n");
  }
}
