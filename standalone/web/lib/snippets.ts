// Ready-made client configurations, in two variants: one for the models that
// are enabled right now (the Models page) and one with a fixed example model
// for the API Keys page.
export type SnippetTab = "opencode" | "curl" | "claude-code" | "codex" | "openai-compatible" | "python";

export const SNIPPET_TABS: { id: SnippetTab; label: string }[] = [
  { id: "opencode", label: "OpenCode" },
  { id: "curl", label: "curl" },
  { id: "claude-code", label: "Claude Code" },
  { id: "codex", label: "Codex" },
  { id: "openai-compatible", label: "Open Ai compatible" },
  { id: "python", label: "Python" },
];

export const PLACEHOLDER_KEY = "YOUR_API_KEY";
export const PLACEHOLDER_MODEL = "provider__model";
const OPENCODE_SCHEMA = "https://opencode.ai/config.json";

// One enabled model: the id clients send and the model's own name.
export interface SnippetEntry {
  clientId: string;
  model: string;
}

function codex(base: string, key: string, first: string): string {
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
}

function python(base: string, key: string, first: string): string {
  return [
    "from openai import OpenAI",
    "",
    "client = OpenAI(",
    `    base_url="${base}/v1",`,
    `    api_key="${key}",`,
    ")",
    "",
    "response = client.chat.completions.create(",
    `    model="${first}",`,
    `    messages=[{"role": "user", "content": "Hello from Orvane"}],`,
    ")",
    "print(response.choices[0].message.content)",
  ].join("\n");
}

function curlChat(base: string, key: string, model: string, message: string): string {
  const body = JSON.stringify({ model, messages: [{ role: "user", content: message }] });
  return [
    `curl ${base}/v1/chat/completions \\`,
    `  -H "Authorization: Bearer ${key}" \\`,
    `  -H "Content-Type: application/json" \\`,
    `  -d '${body}'`,
  ].join("\n");
}

function curlModels(base: string, key: string): string {
  return [`curl ${base}/v1/models \\`, `  -H "Authorization: Bearer ${key}"`].join("\n");
}

function endpointLines(base: string, key: string): string[] {
  return [
    `Base URL: ${base}/v1`,
    `API Key:  ${key}`,
    `Chat completions: POST ${base}/v1/chat/completions`,
    `Models:           GET  ${base}/v1/models`,
  ];
}

// The Models page's snippets for the given entries (none: one placeholder).
export function modelSnippet(tab: SnippetTab, base: string, entries: SnippetEntry[], key = PLACEHOLDER_KEY): string {
  const first = entries[0]?.clientId ?? PLACEHOLDER_MODEL;
  const ids = entries.length > 0 ? entries.map((e) => e.clientId) : [first];
  switch (tab) {
    case "opencode": {
      const models: Record<string, unknown> = {};
      if (entries.length === 0) models[PLACEHOLDER_MODEL] = { name: PLACEHOLDER_MODEL, limit: { context: 131072, output: 16384 } };
      for (const e of entries) models[e.clientId] = { name: e.model, limit: { context: 131072, output: 16384 } };
      const doc = {
        $schema: OPENCODE_SCHEMA,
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
    case "curl":
      return [...ids.map((id) => curlChat(base, key, id, "Hello from Orvane")), curlModels(base, key)].join("\n\n");
    case "claude-code":
      return [`export ANTHROPIC_BASE_URL=${base}`, `export ANTHROPIC_AUTH_TOKEN=${key}`, `claude --model ${first}`].join("\n");
    case "codex":
      return codex(base, key, first);
    case "openai-compatible":
      return [...endpointLines(base, key), "", "Enabled model ids:", ...ids.map((id) => `  ${id}`)].join("\n");
    case "python":
      return python(base, key, first);
  }
}

// The API Keys page's variant: one example id of the form backend__model.
export function keySnippet(tab: SnippetTab, base: string, key: string, example: string): string {
  const bare = example.includes("__") ? example.slice(example.indexOf("__") + 2) : example;
  switch (tab) {
    case "opencode": {
      const doc = {
        $schema: OPENCODE_SCHEMA,
        provider: {
          orvane: {
            npm: "@ai-sdk/openai-compatible",
            name: "Orvane",
            options: { baseURL: `${base}/v1`, apiKey: key },
            models: { auto: {} },
          },
        },
        model: "orvane/auto",
      };
      return `// ~/.config/opencode/opencode.json\n${JSON.stringify(doc, null, 2)}`;
    }
    case "curl":
      return [curlChat(base, key, example, "Hello"), "", "# List available backends/models:", curlModels(base, key)].join("\n");
    case "claude-code":
      return [
        "# Add Orvane as an OpenAI-compatible endpoint for Claude Code",
        `export ANTHROPIC_BASE_URL=${base}`,
        `export ANTHROPIC_AUTH_TOKEN=${key}`,
        "",
        "# Then select an Orvane model id exposed by /v1/models:",
        `claude --model ${example}`,
      ].join("\n");
    case "codex":
      return codex(base, key, example);
    case "openai-compatible":
      return [
        ...endpointLines(base, key),
        "",
        "Model field:",
        `  ${example}  # route to one provider`,
        `  ${bare}  # let Orvane route it`,
      ].join("\n");
    case "python":
      return python(base, key, example);
  }
}
