// Page logic of API Keys, Usage, Chat, Agents and Settings, and the client
// snippets, apart from React.
const test = require("node:test");
const assert = require("node:assert/strict");
const q = require("../test-build/lib/quota.js");
const s = require("../test-build/lib/desktopSettings.js");
const u = require("../test-build/lib/usage.js");
const c = require("../test-build/lib/chat.js");
const a = require("../test-build/lib/agents.js");
const sn = require("../test-build/lib/snippets.js");

test("quota value sent for an input and unit", () => {
  const cases = [
    ["", "M", null], ["  ", "K", null], ["2.5", "M", 2_500_000], ["2.3", "M", 2_300_000], ["3", "M", 3_000_000],
    ["1", "B", 1_000_000_000], ["1.5", "K", 1_500], ["0.0004", "K", 0], ["-5", "M", 0], ["0", "M", 0],
  ];
  for (const [input, unit, want] of cases) assert.equal(q.quotaValue(input, unit), want, `${input} ${unit}`);
});

test("derived weekly and five-hour figures and how counts read", () => {
  assert.equal(q.weeklyQuota(3_000_000), 1_000_000);
  assert.equal(q.fiveHourQuota(3_000_000), 100_000);
  assert.equal(q.formatQuota(q.weeklyQuota(3_000_000)), "1 M");
  assert.equal(q.formatQuota(q.fiveHourQuota(3_000_000)), "100 K");
  assert.equal(q.weeklyQuota(300_000_000), 70_000_000);
  assert.equal(q.fiveHourQuota(300_000_000), 2_100_000);
  assert.equal(q.weeklyQuota(0), 1_000_000);
  const formats = [[null, "unlimited"], [undefined, "unlimited"], [2e9, "2 B"], [1_500_000, "1500 K"], [1234, "1,234"], [999, "999"], [0, "0"]];
  for (const [n, want] of formats) assert.equal(q.formatQuota(n), want, String(n));
  assert.deepEqual(q.quotaInput(3e9), { input: "3", unit: "B" });
  assert.deepEqual(q.quotaInput(2_500_000), { input: "2500", unit: "K" });
  assert.deepEqual(q.quotaInput(null), { input: "", unit: "M" });
});

test("nearest context choice", () => {
  const cases = [[0, 64000], [48000, 64000], [24000, 16000], [8192, 16000], [90000, 80000], [116000, 100000], [500000, 132000], [64000, 64000]];
  for (const [stored, want] of cases) assert.equal(s.nearestContext(stored), want, String(stored));
  assert.equal(s.contextLabel(s.nearestContext(48000)), "64K");
});

test("two-request cap by memory", () => {
  const cases = [[8, 32000], [15.9, 32000], [16, 64000], [18, 64000], [24, 80000], [31, 80000], [32, 132000], [128, 132000]];
  for (const [gb, want] of cases) assert.equal(s.twoRequestCap(gb), want, String(gb));
});

test("the machine's memory: the host read-out, else the stored hardware facts, else 16", () => {
  const cases = [
    [{ totalRamGb: 24 }, { total_ram_gb: 16 }, 24],
    [{ totalRamGb: 24 }, undefined, 24],
    [{ totalRamGb: 0 }, { total_ram_gb: 18 }, 18],
    [undefined, { total_ram_gb: 18 }, 18],
    [{ totalRamGb: "x" }, null, 16],
    [undefined, { total_ram_gb: "18" }, 16],
    [null, null, 16],
  ];
  for (const [info, hw, want] of cases) assert.equal(s.machineMemoryGb(info, hw), want, JSON.stringify([info, hw]));
});

test("memory mode from the stored server and cache types", () => {
  const cases = [
    ["turboquant", "q8_0", "q8_0", "compact"], ["mainline", "q8_0", "turbo3", "compact"], ["mainline", "turbo4", "q8_0", "compact"],
    ["mainline", "bf16", "q8_0", "full"], ["mainline", "f16", "f16", "full"], ["mainline", "q4_0", "q4_0", "long"],
    ["mainline", "q4_0", "q8_0", "balanced"], ["mainline", "q8_0", "q8_0", "balanced"],
  ];
  for (const [server, k, v, want] of cases) assert.equal(s.detectMemoryMode(server, k, v), want, `${server} ${k} ${v}`);
  const full = s.MEMORY_MODES.find((m) => m.id === "full");
  assert.deepEqual([full.k, full.v], ["f16", "f16"]);
});

test("stored settings with defaults, ports and sizes", () => {
  const rows = [{ key: "desktop.port", value: 9000 }, { key: "desktop.inference.context_size", value: "big" }];
  assert.equal(s.numberSetting(rows, "desktop.port", 8181), 9000);
  assert.equal(s.numberSetting(rows, "desktop.inference.context_size", 8192), 8192);
  assert.equal(s.numberSetting(undefined, "desktop.port", 8181), 8181);
  const ports = [["80", null], ["1023", null], ["1024", 1024], ["8282", 8282], ["65535", 65535], ["65536", null], ["8282.5", null], ["", null], ["abc", null]];
  for (const [text, want] of ports) assert.equal(s.validPort(text), want, text);
  assert.equal(s.formatDiskSize(4_700_000_000), "4.7 GB");
  assert.equal(s.formatDiskSize(999_999_999), "1000 MB");
  assert.equal(s.formatDiskSize(350_400_000), "350 MB");
});

test("usage number formats", () => {
  const tokens = [[999, "999"], [1000, "1.0k"], [123_456, "123.5k"], [1_000_000, "1.00M"], [2_345_678_901, "2.35B"]];
  for (const [n, want] of tokens) assert.equal(u.formatUsageTokens(n), want, String(n));
  const money = [[0, "$0"], [0.00001234, "$0.000012"], [0.0012345, "$0.0012"], [0.5, "$0.500"], [12.345, "$12.35"]];
  for (const [n, want] of money) assert.equal(u.formatMoney(n), want, String(n));
  const lat = [[0, "—"], [-1, "—"], [420, "420ms"], [1500, "1.5s"], [59_999, "60.0s"], [61_000, "1m 1s"], [125_400, "2m 5s"]];
  for (const [n, want] of lat) assert.equal(u.formatAvgLatency(n), want, String(n));
  assert.deepEqual(u.formatLogLatency(999), { text: "999ms", tone: "plain" });
  assert.deepEqual(u.formatLogLatency(3001), { text: "3.0s", tone: "yellow" });
  assert.deepEqual(u.formatLogLatency(10_001), { text: "10.0s", tone: "red" });
});

test("per-request generation rate", () => {
  const cases = [
    [{ completion_tokens: 100, latency_ms: 1100, ttft_ms: 100 }, 100],
    [{ completion_tokens: 100, latency_ms: 1000, ttft_ms: 1000 }, null],
    [{ completion_tokens: 100, latency_ms: 299, ttft_ms: 100 }, null],
    [{ completion_tokens: 100, latency_ms: 300, ttft_ms: 100 }, 500],
    [{ completion_tokens: 0, latency_ms: 1000, ttft_ms: 10 }, null],
    [{ completion_tokens: 10, latency_ms: 1000, ttft_ms: null }, null],
    [{ completion_tokens: 10, latency_ms: 1000, ttft_ms: -1 }, null],
  ];
  for (const [row, want] of cases) assert.equal(u.requestRate(row), want, JSON.stringify(row));
  assert.equal(u.formatRate(null), "—");
  assert.equal(u.formatRate(100 / 3), "33.3");
});

test("usage summary figures", () => {
  assert.equal(u.weightedLatency([{ avg_ms: 100, requests: 1 }, { avg_ms: 400, requests: 3 }]), 325);
  assert.equal(u.weightedLatency([]), 0);
  assert.equal(u.averageSpeed([
    { decode_tok_s: 50, decode_completion_tokens: 100 },
    { decode_tok_s: 25, decode_completion_tokens: 100 },
    { decode_tok_s: 0, decode_completion_tokens: 0 },
  ]), 200 / 6);
  assert.equal(u.averageSpeed([]), null);
  assert.deepEqual(u.splitModelName("local__org__qwen"), { main: "qwen", sub: "local" });
  assert.deepEqual(u.splitModelName("gpt-4o"), { main: "gpt-4o", sub: null });
  assert.equal(u.timeAgo("2026-01-01T00:00:00Z", Date.parse("2026-01-01T00:00:59Z")), "59s ago");
  assert.equal(u.timeAgo("2026-01-01T00:00:00Z", Date.parse("2026-01-01T00:59:00Z")), "59m ago");
  assert.equal(u.timeAgo("2026-01-01T00:00:00Z", Date.parse("2026-01-01T23:00:00Z")), "23h ago");
});

test("breakdown cost cells", () => {
  const base = { requests: 4, prompt_tokens: 10, completion_tokens: 5, input_cost_usd: 0, output_cost_usd: 0 };
  assert.equal(u.costCell({ ...base, priced_requests: 0, unpriced_requests: 4 }).amount, "—");
  assert.equal(u.costCell({ ...base, priced_requests: 0, unpriced_requests: 4 }).tooltip, "estimate unavailable — 0 priced, 4 unpriced");
  assert.equal(u.costCell(base).tooltip, "no cost recorded for this backend in the rollup window");
  assert.equal(u.costCell({ ...base, priced_requests: 4, unpriced_requests: 0 }).detail, "free or zero tokens");
  const partial = u.costCell({ ...base, input_cost_usd: 0.5, output_cost_usd: 1, priced_requests: 3, unpriced_requests: 1 });
  assert.equal(partial.amount, "$1.50");
  assert.equal(partial.detail, "$0.500 / $1.00 · partial · 1 unpriced");
  assert.match(partial.tooltip, /3 of 4 requests priced · 1 with no price on record/);
  assert.match(u.costCell({ ...base, input_cost_usd: 1, output_cost_usd: 1 }).tooltip, /per-backend rollup/);
});

test("log cost cells by price status", () => {
  const row = { model_id: "m", served_model: "served", cost_usd: 0.02, price_source: null, input_rate_per_m: 1, output_rate_per_m: 2 };
  assert.deepEqual(u.logCost({ ...row, cost_usd: null, price_status: "no_usage" }).tooltip,
    "no token counts were reported, so a token-based price cannot be calculated");
  assert.equal(u.logCost({ ...row, cost_usd: null, price_status: "known" }).tooltip, "recorded before the pricing snapshot — no stored cost");
  const known = u.logCost({ ...row, price_status: "known", price_pattern: null });
  assert.deepEqual([known.text, known.muted], ["$0.020", false]);
  assert.equal(known.tooltip, "priced from served (catalog pattern), captured when the request finished\ncatalog rate\n$1/M input · $2/M output");
  assert.equal(u.logCost({ ...row, price_status: "estimated" }).text, "~$0.020");
  const legacy = u.logCost({ ...row, price_status: "whatever", input_rate_per_m: null });
  assert.deepEqual([legacy.text, legacy.muted], ["~$0.020", true]);
  assert.equal(legacy.tooltip, "legacy estimate — priced from the requested id (no served model recorded)\ncatalog rate");
});

test("cost note and request detail views", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  assert.equal(u.costNote("2026-03-10 02:00:00", "24h", now).text, "priced history from Mar 10");
  assert.equal(u.costNote("2026-03-01 02:00:00", "24h", now), null);
  assert.equal(u.costNote("2026-03-01 02:00:00", "30d", now).text, "priced history from Mar 1");
  assert.equal(u.costNote("garbage", "30d", now), null);
  assert.equal(u.costNote(undefined, "30d", now), null);
  assert.equal(u.detailIsLarge({ prompt_raw: "x".repeat(400), response_raw: "y".repeat(400) }), false);
  assert.equal(u.detailIsLarge({ prompt_raw: "x".repeat(401), response_raw: "y".repeat(400) }), true);
  const p = u.promptView(JSON.stringify({ messages: [{ role: "user", content: "hi" }, { role: "assistant" }, { role: "tool", content: [{ a: 1 }] }] }));
  assert.deepEqual(p.messages.map((m) => m.role), ["User", "Assistant", "Tool"]);
  assert.deepEqual(p.messages.map((m) => m.text), ["hi", "(tool call)", '[\n  {\n    "a": 1\n  }\n]']);
  assert.deepEqual(u.promptView("{}"), { kind: "unparsed" });
  assert.deepEqual(u.promptView("nope"), { kind: "unparsed" });
  assert.deepEqual(u.promptView(""), { kind: "empty" });
  assert.equal(u.responseView(JSON.stringify({ choices: [{ message: { content: "ok" } }] })), "ok");
  assert.equal(u.responseView("raw text"), "raw text");
  assert.equal(u.responseView(null), null);
});

test("chat history limits and reply text", () => {
  const msgs = Array.from({ length: 120 }, (_, i) => ({ id: String(i), role: i % 2 ? "assistant" : "user", content: `m${i}`, model: "x" }));
  assert.equal(c.storedHistory(msgs).length, 100);
  assert.equal(c.storedHistory(msgs)[0].id, "20");
  const sent = c.requestMessages(msgs);
  assert.equal(sent.length, 50);
  assert.deepEqual(sent[49], { role: "assistant", content: "m119" });
  assert.deepEqual(c.parseHistory('{"a":1}'), []);
  assert.deepEqual(c.parseHistory("not json"), []);
  assert.deepEqual(c.parseHistory(null), []);
  assert.equal(c.replyText({ choices: [{ message: { content: "hello" } }] }), "hello");
  assert.equal(c.replyText({ choices: [{ text: "legacy" }] }), "legacy");
  assert.equal(c.replyText({ id: 1 }), '{\n  "id": 1\n}');
});

test("agents: Hermes candidates, custom endpoints and OpenCode starts", () => {
  const models = [
    { id: "qwen", provider: "qwen", isLocal: true, isHealthy: true },
    { id: "down", provider: "down", isLocal: true, isHealthy: false },
    { id: "cloud__gpt", provider: "cloud", isLocal: false, isHealthy: true },
    { id: "bare", provider: "bare", isLocal: true, isHealthy: true },
  ];
  assert.deepEqual(a.hermesCandidates(models, [{ providerName: "qwen", displayName: "Qwen 3 8B" }]), [
    { id: "qwen", label: "Qwen 3 8B" },
    { id: "bare", label: "bare" },
  ]);
  assert.equal(a.isCustomEndpoint("m", "https://api.example.test/v1"), true);
  assert.equal(a.isCustomEndpoint("m", "http://127.0.0.1:8181/v1"), false);
  assert.equal(a.isCustomEndpoint("m", "http://localhost:8181/v1"), false);
  assert.equal(a.isCustomEndpoint(null, "https://x/v1"), false);
  assert.equal(a.openCodeStartError(404), "OpenCode not found — install it first.");
  assert.equal(a.openCodeStartError(504), "OpenCode took too long to start.");
  assert.equal(a.openCodeStartError(503), "Failed to start (503)");
  assert.deepEqual(a.openAgentQuery({ session_url: "http://127.0.0.1:1/x", port: 1 }), { url: "http://127.0.0.1:1/x" });
  assert.deepEqual(a.openAgentQuery({ session_url: null, port: 19881 }), { port: "19881" });
  assert.equal(a.openAgentQuery({ session_url: null, port: null }), null);
});

test("client snippets for enabled models", () => {
  const base = "http://127.0.0.1:8181";
  const entries = [{ clientId: "local", model: "qwen" }, { clientId: "cloud__gpt", model: "gpt" }];
  assert.deepEqual(sn.SNIPPET_TABS.map((t) => t.label), ["OpenCode", "curl", "Claude Code", "Codex", "Open Ai compatible", "Python"]);
  const oc = sn.modelSnippet("opencode", base, entries);
  assert.ok(oc.startsWith("// ~/.config/opencode/opencode.jsonc\n"));
  const doc = JSON.parse(oc.slice(oc.indexOf("\n") + 1));
  assert.equal(doc.model, "orvane/local");
  assert.deepEqual(doc.provider.orvane.options, { baseURL: `${base}/v1`, apiKey: "YOUR_API_KEY" });
  assert.deepEqual(doc.provider.orvane.models.cloud__gpt, { name: "gpt", limit: { context: 131072, output: 16384 } });
  const empty = JSON.parse(sn.modelSnippet("opencode", base, []).split("\n").slice(1).join("\n"));
  assert.deepEqual(Object.keys(empty.provider.orvane.models), ["provider__model"]);
  assert.equal(empty.model, "orvane/provider__model");
  const curl = sn.modelSnippet("curl", base, entries);
  assert.equal(curl.split("\n\n").length, 3);
  assert.match(curl, /"model":"cloud__gpt","messages":\[\{"role":"user","content":"Hello from Orvane"\}\]/);
  assert.match(curl, /curl http:\/\/127\.0\.0\.1:8181\/v1\/models \\\n {2}-H "Authorization: Bearer YOUR_API_KEY"$/);
  assert.equal(sn.modelSnippet("claude-code", base, entries),
    `export ANTHROPIC_BASE_URL=${base}\nexport ANTHROPIC_AUTH_TOKEN=YOUR_API_KEY\nclaude --model local`);
  const codex = sn.modelSnippet("codex", base, entries);
  assert.match(codex, /^# ~\/\.codex\/config\.toml\nmodel = "local"\nmodel_provider = "orvane"/);
  assert.match(codex, /\[model_providers\.orvane\]\nname = "Orvane"\nbase_url = "http:\/\/127\.0\.0\.1:8181\/v1"\nenv_key = "ORVANE_API_KEY"\nwire_api = "chat"/);
  assert.match(codex, /# shell\nexport ORVANE_API_KEY=YOUR_API_KEY$/);
  assert.match(sn.modelSnippet("openai-compatible", base, entries), /Enabled model ids:\n {2}local\n {2}cloud__gpt$/);
  assert.match(sn.modelSnippet("python", base, []), /model="provider__model"/);
});

test("client snippets of the API Keys page", () => {
  const base = "http://127.0.0.1:8181";
  const oc = sn.keySnippet("opencode", base, "sk-orvane-x", "openai__gpt-4o-mini");
  assert.ok(oc.startsWith("// ~/.config/opencode/opencode.json\n"));
  const doc = JSON.parse(oc.slice(oc.indexOf("\n") + 1));
  assert.deepEqual(doc.provider.orvane.models, { auto: {} });
  assert.equal(doc.model, "orvane/auto");
  assert.equal(doc.provider.orvane.options.apiKey, "sk-orvane-x");
  const curl = sn.keySnippet("curl", base, "k", "openai__gpt-4o-mini");
  assert.match(curl, /"content":"Hello"/);
  assert.match(curl, /\n\n# List available backends\/models:\ncurl http:\/\/127\.0\.0\.1:8181\/v1\/models/);
  const cc = sn.keySnippet("claude-code", base, "k", "openai__gpt-4o-mini").split("\n");
  assert.equal(cc[0], "# Add Orvane as an OpenAI-compatible endpoint for Claude Code");
  assert.equal(cc[1], `export ANTHROPIC_BASE_URL=${base}`);
  assert.equal(cc.at(-2), "# Then select an Orvane model id exposed by /v1/models:");
  const oa = sn.keySnippet("openai-compatible", base, "k", "openai__gpt-4o-mini").split("\n");
  assert.deepEqual(oa.slice(-3), ["Model field:", "  openai__gpt-4o-mini  # route to one provider", "  gpt-4o-mini  # let Orvane route it"]);
  assert.match(sn.keySnippet("python", base, "k", "openai__gpt-4o-mini"), /model="openai__gpt-4o-mini"/);
});
