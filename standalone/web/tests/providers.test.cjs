// The Providers and Models pages' rules, apart from React.
const test = require("node:test");
const assert = require("node:assert/strict");
const p = require("../test-build/lib/providers.js");
const m = require("../test-build/lib/models.js");

function row(over) {
  return {
    id: "id-" + (over.name ?? "x"),
    name: "x",
    type: "openai",
    base_url: "http://127.0.0.1:1",
    is_active: true,
    is_healthy: true,
    last_checked_at: null,
    available_models: [],
    disabled_models: [],
    default_model: null,
    model_aliases: {},
    aggr_main_backend: "",
    aggr_main_model: "",
    aggr_fallback_backend: "",
    aggr_fallback_model: "",
    ...over,
  };
}

function status(over) {
  return {
    id: "m",
    displayName: "M",
    modelFilePresent: false,
    modelFileBytes: null,
    catalogDiskBytes: 0,
    loadedRamBytes: 0,
    recommendedRamGb: 0,
    inferenceServerInstalled: false,
    providerId: null,
    providerName: null,
    isReady: false,
    ...over,
  };
}

test("section by type, unknown types with the local ones", () => {
  const cases = [
    ["llamacpp", "Local"], ["ollama", "Local"], ["mlx", "Local"], ["anthropic", "Local"], ["gemini", "Local"],
    ["openai", "Cloud"], ["nvidia", "Cloud"], ["minimax", "Cloud"], ["aggregate", "Aggregators"],
  ];
  for (const [type, want] of cases) assert.equal(p.sectionOf(type), want, type);
  assert.deepEqual(p.PROVIDER_TYPES.map((t) => t.type), [
    "llamacpp", "ollama", "vllm", "lmstudio", "mlx", "openai", "nvidia", "openrouter", "deepseek", "kimi", "minimax", "aggregate",
  ]);
  for (const t of p.PROVIDER_TYPES) {
    if (t.category === "cloud") assert.match(t.defaultUrl, /^https:\/\//, t.type);
    if (t.category === "aggregate") assert.equal(t.defaultUrl, "");
  }
});

test("local card state from the row when no runtime state is given", () => {
  const cases = [
    [{ runtimeState: "stopped", modelFilePresent: true, providerId: "b", isReady: true }, "stopped"],
    [{ modelFilePresent: false, providerId: "b", isReady: true }, "missing"],
    [{ modelFilePresent: true, providerId: "b", isReady: true }, "running"],
    [{ modelFilePresent: true, providerId: "b", isReady: false }, "stopped"],
    [{ modelFilePresent: true }, "idle"],
  ];
  for (const [over, want] of cases) assert.equal(p.effectiveState(status(over)), want, JSON.stringify(over));
  assert.equal(p.STATE_BADGE.missing, "Available");
});

test("local cards: downloaded models first by running, featured, name", () => {
  const rows = [
    status({ id: "b", displayName: "Beta", modelFilePresent: true }),
    status({ id: "lfm2.5-2.6b-q4_k_m", displayName: "Zed", modelFilePresent: true }),
    status({ id: "a", displayName: "Alpha", modelFilePresent: true }),
    status({ id: "r", displayName: "Run", modelFilePresent: true, runtimeState: "running" }),
    status({ id: "n", displayName: "Nope", modelFilePresent: false }),
  ];
  assert.deepEqual(p.localCards(rows, 16).map((r) => r.id), ["r", "lfm2.5-2.6b-q4_k_m", "a", "b"]);
});

test("local cards: three suggestions, featured first, fitting memory, then larger", () => {
  const rows = [
    status({ id: "big", recommendedRamGb: 48, loadedRamBytes: 24e9 }),
    status({ id: "mid", recommendedRamGb: 16, loadedRamBytes: 6e9 }),
    status({ id: "mid2", recommendedRamGb: 16, loadedRamBytes: 7e9 }),
    status({ id: "small", recommendedRamGb: 8, loadedRamBytes: 3e9 }),
    status({ id: "lfm2.5-2.6b-q4_k_m", recommendedRamGb: 8 }),
  ];
  assert.deepEqual(p.localCards(rows, 16).map((r) => r.id), ["lfm2.5-2.6b-q4_k_m", "mid2", "mid"]);
  // memory unknown: simply the largest
  assert.deepEqual(p.localCards(rows, 0).map((r) => r.id), ["lfm2.5-2.6b-q4_k_m", "big", "mid2"]);
  assert.equal(p.localCards(rows.slice(0, 2), 16).length, 2);
});

test("sizes of the local cards", () => {
  const cases = [
    [0, "0 B"], [1023, "1023 B"], [1024, "0 MB"], [999_999, "1 MB"], [512e6, "512 MB"], [999e6, "999 MB"],
    [1e9, "1.0 GB"], [2_783_446_560, "2.8 GB"], [9.96e9, "10.0 GB"], [10e9, "10 GB"], [21_166_757_760, "21 GB"],
  ];
  for (const [n, want] of cases) assert.equal(p.formatSize(n), want, String(n));
  assert.equal(p.diskBytes(status({ modelFileBytes: null, catalogDiskBytes: 5 })), 5);
  assert.equal(p.diskBytes(status({ modelFileBytes: 7, catalogDiskBytes: 5 })), 7);
  assert.equal(p.memoryBytes(status({ loadedRamBytes: 0, recommendedRamGb: 16 })), 16e9);
});

test("Start, Stop and Restart rules", () => {
  const cases = [
    ["running", false, false, { start: false, stop: true, restart: true }],
    ["running", false, true, { start: false, stop: true, restart: false }],
    ["stopped", false, false, { start: true, stop: true, restart: false }],
    ["idle", false, false, { start: true, stop: false, restart: false }],
    ["stopped", false, true, { start: false, stop: true, restart: false }],
    ["running", true, false, { start: false, stop: false, restart: false }],
  ];
  for (const [state, busy, pending, want] of cases) assert.deepEqual(p.controlButtons(state, busy, pending), want, `${state} ${busy} ${pending}`);
  assert.equal(
    p.controlText("restart", "Gemma"),
    "Restarting Inference Server for Gemma. Watch the System Log on the Dashboard for details.",
  );
});

test("install follow-up: present, cancelled 12 s after the start without a file, else wait", () => {
  const cases = [
    [null, 20_000, "wait"],
    [{ present: true, partialBytes: null }, 1_000, "done"],
    [{ present: false, partialBytes: null }, 12_000, "wait"],
    [{ present: false, partialBytes: null }, 12_001, "cancelled"],
    [{ present: false, partialBytes: 10 }, 60_000, "wait"],
  ];
  for (const [answer, elapsed, want] of cases) assert.equal(p.installFollowUp(answer, 1000, 1000 + elapsed), want, JSON.stringify([answer, elapsed]));
});

test("30-day token figures and cost texts", () => {
  const tokens = [[999, "999"], [1000, "1.0k"], [1_234_567, "1.23M"], [2_500_000_000, "2.50B"]];
  for (const [n, want] of tokens) assert.equal(p.formatCardTokens(n), want);
  const amounts = [[0.00005, "<$0.0001"], [0.0001, "$0.0001"], [0.00999, "$0.0100"], [0.01, "$0.010"], [0.5, "$0.500"], [1, "$1.00"], [12.345, "$12.35"]];
  for (const [c, want] of amounts) assert.equal(p.formatUsd(c), want, String(c));

  const zero = p.costText({ name: "a", requests: 3, input_cost_usd: 0, output_cost_usd: 0 });
  assert.equal(zero.text, "—");
  assert.ok(zero.tooltip.startsWith("No cost recorded over the last 30 days"));
  assert.ok(zero.tooltip.endsWith("Pricing coverage is reported per model, not per backend"));

  const plain = p.costText({ name: "a", requests: 3, input_cost_usd: 0.25, output_cost_usd: 0.5 });
  assert.equal(plain.text, "$0.750");
  assert.ok(plain.tooltip.startsWith("Est. cost — last 30 days\nToken-based estimate"));

  const partial = p.costText({ name: "a", requests: 5, input_cost_usd: 2, output_cost_usd: 1, priced_requests: 3, unpriced_requests: 2 });
  assert.equal(partial.text, "Partial · $3.00");
  assert.ok(partial.tooltip.endsWith("3 of 5 requests priced · 2 with no price on record"));

  const full = p.costText({ name: "a", requests: 5, input_cost_usd: 2, output_cost_usd: 1, priced_requests: 5, unpriced_requests: 0 });
  assert.equal(full.text, "$3.00");
  assert.ok(full.tooltip.endsWith("5 of 5 requests priced"));
});

test("models summary and aggregator states", () => {
  const r = row({ available_models: ["b", "a", "c"], disabled_models: ["c"] });
  assert.deepEqual(p.enabledModels(r), ["a", "b"]);
  assert.equal(p.modelsHeading(r), "Models (2/3)");
  assert.equal(p.modelsHeading(row({ available_models: ["a"] })), "Models (1)");

  const rows = [
    row({ name: "up", available_models: ["m1"], is_healthy: true }),
    row({ name: "down", available_models: [], is_healthy: false }),
  ];
  const cases = [
    ["gone", "m1", "missing"], ["up", "m2", "not listed"], ["up", "m1", "ok"], ["down", "anything", "down"],
  ];
  for (const [backend, model, want] of cases) assert.equal(p.aggregateState(rows, backend, model), want, `${backend} ${model}`);
});

test("local-kind provider removal goes by default model, first model, else name", () => {
  assert.equal(p.localRemovalModel(row({ name: "o", type: "ollama", default_model: "d", available_models: ["a"] })), "d");
  assert.equal(p.localRemovalModel(row({ name: "o", type: "ollama", available_models: ["a", "b"] })), "a");
  assert.equal(p.localRemovalModel(row({ name: "o", type: "ollama" })), "o");
  for (const t of ["ollama", "lmstudio", "mlx", "vllm", "llamacpp"]) assert.ok(p.isLocalKind(t));
  assert.ok(!p.isLocalKind("anthropic"));
  assert.equal(p.deleteQuestion({ name: "q", type: "llamacpp" }).text, "This also removes the local model from Orvane.");
  assert.equal(p.deleteQuestion({ name: "q", type: "ollama" }).text, "This removes it from routing. You can add it again later.");
});

test("provider form: validation order and texts", () => {
  const base = {
    type: "openai", name: "cloud1", baseUrl: "https://x", apiKey: "sk-1", isActive: true,
    mainBackend: "", mainModel: "", fallbackBackend: "", fallbackModel: "", virtualModel: "",
  };
  const aggr = { ...base, type: "aggregate", baseUrl: "", apiKey: "", mainBackend: "a", mainModel: "m", fallbackBackend: "b", fallbackModel: "n", virtualModel: "v" };
  const cases = [
    [{ ...base, name: "  " }, true, "Name is required"],
    [{ ...base, name: "bad name", baseUrl: "" }, true, "Name may only use letters, numbers, dot, hyphen, underscore (max 64)"],
    [{ ...base, name: "x".repeat(65) }, true, "Name may only use letters, numbers, dot, hyphen, underscore (max 64)"],
    [{ ...base, name: "x".repeat(64), baseUrl: " ", apiKey: "" }, true, "URL is required"],
    [{ ...base, apiKey: " " }, true, "API key is required for cloud providers"],
    [{ ...base, apiKey: "" }, false, null],
    [{ ...base, type: "llamacpp", apiKey: "" }, true, null],
    [{ ...aggr, mainBackend: "", mainModel: "" }, true, "Main provider is required — pick one from the list"],
    [{ ...aggr, mainModel: " ", fallbackBackend: "" }, true, "Main model is required — pick one or type its id"],
    [{ ...aggr, fallbackBackend: "" }, true, "Fallback provider is required — pick one from the list"],
    [{ ...aggr, fallbackModel: "" }, true, "Fallback model is required — pick one or type its id"],
    [{ ...aggr, fallbackBackend: "a", fallbackModel: "m", virtualModel: "" }, true, "Main and fallback are identical — choose a different fallback"],
    [{ ...aggr, virtualModel: " " }, true, "A virtual model name is required"],
    [aggr, true, null],
  ];
  for (const [form, adding, want] of cases) assert.equal(p.validateProviderForm(form, adding), want, JSON.stringify(form));
});

test("provider form bodies and the key setting path", () => {
  const f = {
    type: "aggregate", name: " ha ", baseUrl: "ignored", apiKey: "", isActive: true,
    mainBackend: " a ", mainModel: " m ", fallbackBackend: "b", fallbackModel: "n", virtualModel: "v",
  };
  assert.deepEqual(p.providerBody(f), {
    name: "ha", type: "aggregate", base_url: "", is_active: true,
    aggr_main_backend: "a", aggr_main_model: "m", aggr_fallback_backend: "b", aggr_fallback_model: "n",
  });
  assert.deepEqual(p.providerBody({ ...f, type: "openai", baseUrl: " https://x " }), {
    name: "ha", type: "openai", base_url: "https://x", is_active: true,
  });
  assert.equal(p.apiKeySettingPath("my.prov"), "/api/settings/providers.my.prov.api_key");
});

test("client entries: active rows, models, canonical ids, aliases and order", () => {
  const rows = [
    row({ id: "c1", name: "cloud", type: "openai", available_models: ["gpt-b", "gpt-a", "off", ""], disabled_models: ["off"], default_model: "gpt-b", is_healthy: false }),
    row({ id: "l1", name: "gemma", type: "llamacpp", available_models: [], default_model: "gemma", model_aliases: { gemma: "g" } }),
    row({ id: "l2", name: "Alpha", type: "ollama", available_models: ["q"] }),
    row({ id: "x", name: "inactive", type: "llamacpp", is_active: false, available_models: ["z"] }),
    row({ id: "n", name: "nothing", type: "openai" }),
  ];
  const e = m.clientEntries(rows);
  assert.deepEqual(e.map((x) => [x.id, x.canonical, x.routeModel, x.isLocal, x.isDefault]), [
    ["l2:q", "Alpha__q", "Alpha__q", true, false],
    ["l1:gemma", "gemma", "g", true, true],
    ["c1:gpt-a", "cloud__gpt-a", "cloud__gpt-a", false, false],
    ["c1:gpt-b", "cloud", "cloud", false, true],
  ]);
  assert.equal(e[2].isHealthy, false);
  assert.deepEqual(m.filterEntries(e, "  G ").map((x) => x.id), ["l1:gemma", "c1:gpt-a", "c1:gpt-b"]);
  assert.deepEqual(m.filterEntries(e, "alpha__").map((x) => x.id), ["l2:q"]);
});

test("rename check: 64 characters accepted; 65, blanks and __ refused; empty or canonical resets", () => {
  const cases = [
    ["", { kind: "reset" }],
    ["   ", { kind: "reset" }],
    ["gemma", { kind: "reset" }],
    [" gemma ", { kind: "reset" }],
    ["a".repeat(64), { kind: "set", alias: "a".repeat(64) }],
    ["a".repeat(65), { kind: "invalid" }],
    ["my model", { kind: "invalid" }],
    ["a__b", { kind: "invalid" }],
    ["ok.name-1_x", { kind: "set", alias: "ok.name-1_x" }],
    ["é", { kind: "invalid" }],
  ];
  for (const [input, want] of cases) assert.deepEqual(m.checkAlias(input, "gemma"), want, JSON.stringify(input));
  assert.equal(m.ALIAS_ERROR, 'Use letters, numbers, dot, dash, or underscore (no "__").');
});

test("removing a cloud model disables it and clears the default only when it was the default", () => {
  const r = row({ available_models: ["a", "b"], disabled_models: ["x"], default_model: "a" });
  assert.deepEqual(m.removeCloudModelBody(r, "a"), { disabled_models: ["x", "a"], default_model: null });
  assert.deepEqual(m.removeCloudModelBody(r, "b"), { disabled_models: ["x", "b"], default_model: "a" });
});
