// The Model Shop's catalog reading, tabs, card texts and download states,
// and the client configuration snippets.
const test = require("node:test");
const assert = require("node:assert/strict");
const s = require("../test-build/lib/modelShop.js");
const { modelSnippet, SNIPPET_TABS } = require("../test-build/lib/snippets.js");

// A tiny element tree with the members the catalog reader uses.
function el(tagName, attrs = {}, ...children) {
  const kids = children.filter((c) => typeof c !== "string");
  const own = children.filter((c) => typeof c === "string").join("");
  return {
    tagName,
    children: kids,
    get textContent() {
      return own + kids.map((k) => k.textContent).join("");
    },
    getAttribute: (n) => (n in attrs ? attrs[n] : null),
  };
}

const DAY = 86_400_000;
const NOW = Date.parse("2026-12-17T00:00:00Z");

function model(over) {
  return {
    id: "m", displayName: "M", tagline: "", vendor: "", section: "other", sizeBytes: 0, minRamGb: 0,
    recommendedRamGb: 0, mtp: false, modelCardUrl: null, useCases: [], releasedAt: null, ...over,
  };
}

test("catalog reader: members, defaults and dropped entries", () => {
  const root = el(
    "orvane-models",
    {},
    el("version", {}, "1"),
    el("sections", {}, el("section", { id: "coding", title: "Coding", description: "For code" }), el("section", {})),
    el(
      "model",
      { id: "a", section: "coding" },
      el("display-name", {}, "  Alpha  "),
      el("tagline", {}, "fast"),
      el("vendor", {}, "V"),
      el("released-at", {}, "2026-12-01"),
      el("download", {}, el("url", {}, "https://x/a.gguf"), el("size-bytes", {}, "2500000000")),
      el("runtime", {}, el("min-ram-gb", {}, "8"), el("recommended-ram-gb", {}, "16")),
      el("mtp", { available: "true" }),
      el("model-card-url", {}, " https://card "),
      el("use-cases", {}, el("case", {}, "chat"), el("case", {}, "code")),
    ),
    el("model", {}, el("display-name", {}, "no id")),
    el(
      "model",
      { id: "b" },
      el("size-bytes", {}, "5"), // not under download: ignored
      el("runtime", {}, el("min-ram-gb", {}, "x")),
      el("mtp", { available: "True" }),
      el("released-at", {}, "not a date"),
    ),
  );
  const c = s.readCatalog(root);
  assert.deepEqual(c.sections, [
    { id: "coding", title: "Coding", description: "For code" },
    { id: "other", title: "Other", description: "" },
  ]);
  assert.equal(c.models.length, 2);
  assert.deepEqual(c.models[0], {
    id: "a", displayName: "Alpha", tagline: "fast", vendor: "V", section: "coding", sizeBytes: 2_500_000_000,
    minRamGb: 8, recommendedRamGb: 16, mtp: true, modelCardUrl: "https://card", useCases: ["chat", "code"],
    releasedAt: Date.parse("2026-12-01"),
  });
  assert.deepEqual(c.models[1], model({ id: "b", displayName: "" }));
});

test("tabs: new only with release dates, an added Other for undeclared sections", () => {
  const sections = [
    { id: "new", title: "New", description: "" },
    { id: "recommended", title: "Recommended", description: "" },
    { id: "coding", title: "Coding", description: "c" },
  ];
  const undated = { sections, models: [model({ id: "a", section: "coding" })] };
  assert.deepEqual(s.buildTabs(undated).map((t) => t.id), ["recommended", "coding"]);
  const dated = { sections, models: [model({ id: "a", section: "coding", releasedAt: NOW }), model({ id: "b", section: "vision" })] };
  assert.deepEqual(s.buildTabs(dated).map((t) => t.id), ["new", "recommended", "coding", "other"]);
  assert.deepEqual(s.tabModels(s.buildTabs(dated)[3], dated, 16, NOW).map((m) => m.id), ["b"]);
});

test("tab contents: new newest first, recommended by memory, new models first elsewhere", () => {
  const models = [
    model({ id: "old", section: "coding", releasedAt: NOW - 90 * DAY, minRamGb: 8, recommendedRamGb: 16, sizeBytes: 5 }),
    model({ id: "fresh", section: "coding", releasedAt: NOW - 2 * DAY, minRamGb: 4, recommendedRamGb: 8, sizeBytes: 3 }),
    model({ id: "newest", section: "recommended", releasedAt: NOW - DAY, minRamGb: 32, recommendedRamGb: 48 }),
    model({ id: "plain", section: "coding", minRamGb: 8, recommendedRamGb: 16, sizeBytes: 9 }),
    model({ id: "nomin", section: "recommended", recommendedRamGb: 8 }),
    model({ id: "edge", section: "coding", releasedAt: NOW - 30 * DAY, minRamGb: 16, recommendedRamGb: 16, sizeBytes: 1 }),
  ];
  const c = { sections: [], models };
  const ids = (tab, ram) => s.tabModels({ id: tab, title: tab, description: "" }, c, ram, NOW).map((m) => m.id);
  assert.deepEqual(ids("new", 16), ["newest", "fresh", "edge", "old"]);
  // 16 GB: min 1..16, by recommended then size; the fresh model first
  assert.deepEqual(ids("recommended", 16), ["fresh", "plain", "old", "edge"]);
  // memory unknown: the section's own models
  assert.deepEqual(ids("recommended", 0), ["newest", "nomin"]);
  assert.deepEqual(ids("coding", 16), ["fresh", "old", "plain", "edge"]);
  assert.ok(!s.isNewModel(models[5], NOW), "exactly 30 days is not new");
  assert.ok(s.isNewModel(model({ releasedAt: NOW + DAY }), NOW), "future dates are new");
  assert.equal(
    s.tabDescription({ id: "recommended", title: "R", description: "ignored" }, 24),
    "The strongest models your 24 GB Mac can run well — largest first. Ranked by each model’s recommended RAM against your machine.",
  );
  assert.equal(s.tabDescription({ id: "coding", title: "C", description: "d" }, 24), "d");
});

test("empty tab texts", () => {
  const tab = { id: "vision", title: "Vision", description: "" };
  assert.deepEqual(s.emptyTabText(tab, { sections: [], models: [] }, 0), [
    "Couldn’t read the model catalog. Check your connection, then reopen the Shop.",
  ]);
  const c = { sections: [], models: [model({})] };
  assert.deepEqual(s.emptyTabText(tab, c, 1), [
    "Nothing in “Vision” for this version of Orvane.",
    "The catalog may be newer than the app — check for an update in the menu bar. 1 model is available in the other sections.",
  ]);
  assert.match(s.emptyTabText(tab, c, 3)[1], /3 models are available/);
});

test("card size and memory note", () => {
  for (const [n, want] of [[999, "1 KB"], [1e6, "1 MB"], [999_499_999, "999 MB"], [1e9, "1.0 GB"], [2_783_446_560, "2.8 GB"]]) {
    assert.equal(s.shopSize(n), want, String(n));
  }
  const cases = [
    [{ minRamGb: 32, recommendedRamGb: 48 }, 16, { text: "· needs 32 GB RAM", tooLarge: true }],
    [{ minRamGb: 8, recommendedRamGb: 24 }, 16, { text: "· tight — 24 GB rec.", tooLarge: false }],
    [{ minRamGb: 8, recommendedRamGb: 16 }, 16, { text: "· 16 GB RAM rec.", tooLarge: false }],
    [{ minRamGb: 32, recommendedRamGb: 48 }, 0, { text: "· 48 GB RAM rec.", tooLarge: false }],
    [{ minRamGb: 0, recommendedRamGb: 0 }, 16, null],
  ];
  for (const [over, ram, want] of cases) assert.deepEqual(s.memoryNote(model(over), ram), want, JSON.stringify([over, ram]));
});

test("card action area by the first condition that applies", () => {
  const m = model({ minRamGb: 32 });
  const cases = [
    [undefined, true, 16, { kind: "installed" }],
    [{ kind: "done", pct: 100 }, false, 16, { kind: "installed" }],
    [{ kind: "downloading", pct: 5 }, false, 16, { kind: "too-large", text: "Too large for 16 GB", tooltip: "This model needs at least 32 GB of RAM; your Mac has 16 GB." }],
    [{ kind: "downloading", pct: 42 }, false, 64, { kind: "downloading", text: "Downloading 42%", bar: 42 }],
    [{ kind: "downloading", pct: null }, false, 0, { kind: "downloading", text: "Downloading…", bar: 8 }],
    [{ kind: "queued", pct: null }, false, 64, { kind: "queued" }],
    [{ kind: "retrying", pct: 30, attempt: 2, maxAttempts: 8, note: "reset" }, false, 64, { kind: "retrying", text: "Connection lost — retrying 2/8 · 30%", bar: 30, note: "reset" }],
    [{ kind: "retrying", pct: null, attempt: 1, maxAttempts: null }, false, 64, { kind: "retrying", text: "Connection lost — retrying 1/8", bar: 8, note: null }],
    [{ kind: "retrying", pct: null }, false, 64, { kind: "retrying", text: "Connection lost — retrying", bar: 8, note: null }],
    [{ kind: "verifying", pct: 99 }, false, 64, { kind: "verifying" }],
    [{ kind: "stalled", pct: 40 }, false, 64, { kind: "stalled", text: "Interrupted at 40%" }],
    [{ kind: "stalled", pct: null }, false, 64, { kind: "stalled", text: "Interrupted" }],
    [{ kind: "cancelled", pct: null }, false, 64, { kind: "download", retry: true }],
    [{ kind: "error", pct: null }, false, 64, { kind: "download", retry: false }],
    [undefined, false, 64, { kind: "download", retry: false }],
  ];
  for (const [state, installed, ram, want] of cases) assert.deepEqual(s.cardAction(m, state, installed, ram), want, JSON.stringify(state));
});

// Status answers in, states out.
const progress = (over) => ({ phase: "downloading", receivedBytes: 0, totalBytes: 0, attempt: 0, maxAttempts: 8, lastError: null, ageSeconds: 1, ...over });

test("download states: first answers when the dialog opens", () => {
  let t = s.EMPTY_TRACKER;
  t = s.initialFromStatus(t, "a", { present: true, partialBytes: null }, 100, 0);
  t = s.initialFromStatus(t, "b", { present: false, partialBytes: 250 }, 1000, 0);
  t = s.initialFromStatus(t, "c", { present: false, partialBytes: 999 }, 1000, 0);
  t = s.initialFromStatus(t, "d", { present: false, partialBytes: 5 }, 0, 0);
  t = s.initialFromStatus(t, "e", { present: false, partialBytes: null }, 1000, 0);
  t = s.initialFromStatus(t, "f", null, 1000, 0);
  assert.deepEqual(t.states, {
    a: { kind: "done", pct: 100 },
    b: { kind: "downloading", pct: 25 },
    c: { kind: "downloading", pct: 99 },
    d: { kind: "downloading", pct: null },
  });
  assert.deepEqual(t.order, ["a", "b", "c", "d"]);
  assert.deepEqual(t.partial.b, { bytes: 250, at: 0 });
});

test("download states: progress reports, capped percentages, phases and stale reports", () => {
  const start = s.markStarted(s.enqueue(s.EMPTY_TRACKER, "a", false), "a", 0);
  const cases = [
    [{ progress: progress({ receivedBytes: 50, totalBytes: 100 }) }, 0, { kind: "downloading", pct: 50, attempt: 0, maxAttempts: 8, note: null }],
    [{ progress: progress({ receivedBytes: 999, totalBytes: 1000 }) }, 0, { kind: "downloading", pct: 99, attempt: 0, maxAttempts: 8, note: null }],
    [{ progress: progress({ receivedBytes: 1000, totalBytes: 1000 }) }, 0, { kind: "downloading", pct: 99, attempt: 0, maxAttempts: 8, note: null }],
    [{ partialBytes: 300, progress: progress({ totalBytes: 0 }) }, 1000, { kind: "downloading", pct: 30, attempt: 0, maxAttempts: 8, note: null }],
    [{ progress: progress({ totalBytes: 0 }) }, 0, { kind: "downloading", pct: null, attempt: 0, maxAttempts: 8, note: null }],
    [{ progress: progress({ phase: "retrying", attempt: 2, lastError: "reset", ageSeconds: 25 }) }, 0, { kind: "retrying", pct: null, attempt: 2, maxAttempts: 8, note: "reset" }],
    [{ progress: progress({ phase: "installing", lastError: "kept" }) }, 0, { kind: "verifying", pct: null, attempt: 0, maxAttempts: 8, note: null }],
    [{ progress: progress({ phase: "errored", lastError: "disk full" }) }, 0, { kind: "error", pct: null, attempt: 0, maxAttempts: 8, note: "disk full" }],
    [{ progress: progress({ phase: "starting" }) }, 0, { kind: "downloading", pct: null, attempt: 0, maxAttempts: 8, note: null }],
    // older than 25 s: ignored, and without a file it is not yet 12 s after the start
    [{ progress: progress({ receivedBytes: 50, totalBytes: 100, ageSeconds: 25.5 }) }, 0, { kind: "downloading", pct: null }],
  ];
  for (const [answer, size, want] of cases) {
    const r = s.applyStatus(start, "a", { present: false, partialBytes: null, ...answer }, size, 5_000);
    assert.deepEqual(r.tracker.states.a, want, JSON.stringify(answer));
    assert.equal(r.completed, false);
  }
  const done = s.applyStatus(start, "a", { present: true }, 0, 5_000);
  assert.deepEqual(done.tracker.states.a, { kind: "done", pct: 100 });
  assert.equal(done.completed, true);
  // a failed read changes nothing
  assert.equal(s.applyStatus(start, "a", null, 0, 60_000).tracker, start);
});

test("download states: stalled after 30 s without growth, cancelled 12 s after a start without a file", () => {
  let t = s.markStarted(s.enqueue(s.EMPTY_TRACKER, "a", false), "a", 0);
  const stale = progress({ ageSeconds: 60 });
  const at = (bytes, now) => {
    t = s.applyStatus(t, "a", { present: false, partialBytes: bytes, progress: stale }, 1000, now).tracker;
    return t.states.a;
  };
  assert.deepEqual(at(100, 1_000), { kind: "downloading", pct: 10 });
  assert.deepEqual(at(200, 3_000), { kind: "downloading", pct: 20 });
  assert.deepEqual(at(200, 33_000), { kind: "downloading", pct: 20 }, "exactly 30 s");
  assert.deepEqual(at(200, 33_001), { kind: "stalled", pct: 20 });
  assert.deepEqual(at(300, 35_000), { kind: "downloading", pct: 30 }, "growth resumes");

  let c = s.markStarted(s.enqueue(s.EMPTY_TRACKER, "b", false), "b", 0);
  const none = { present: false, partialBytes: null };
  assert.equal(s.applyStatus(c, "b", none, 1000, 12_000).tracker.states.b.kind, "downloading");
  c = s.applyStatus(c, "b", none, 1000, 12_001).tracker;
  assert.equal(c.states.b.kind, "cancelled");
  assert.ok(!s.isActive(c.states.b));
  // a cancelled model takes no further answers
  assert.equal(s.applyStatus(c, "b", { present: true }, 1000, 13_000).tracker, c);
});

test("queue: one download at a time, in first-recorded order", () => {
  let t = s.EMPTY_TRACKER;
  t = s.enqueue(t, "a", false);
  t = s.enqueue(t, "b", false);
  t = s.enqueue(t, "x", true); // installed: ignored
  assert.deepEqual(t.order, ["a", "b"]);
  assert.equal(s.nextToStart(t), "a");
  t = s.markStarted(t, "a", 0);
  assert.equal(s.nextToStart(t), null);
  assert.equal(s.enqueue(t, "a", false), t, "a download keeps its state");
  for (const [answer, now, next] of [
    [{ present: false, partialBytes: null, progress: progress({ phase: "verifying" }) }, 1_000, null],
    [{ present: false, partialBytes: null, progress: progress({ phase: "retrying" }) }, 2_000, null],
    [{ present: true }, 3_000, "b"],
  ]) {
    t = s.applyStatus(t, "a", answer, 0, now).tracker;
    assert.equal(s.nextToStart(t), next, JSON.stringify(answer));
  }
  // cancel and remove forget everything about the model
  t = s.markStarted(t, "b", 4_000);
  t = s.forget(t, "b");
  assert.equal(t.states.b, undefined);
  assert.equal(t.startedAt.b, undefined);
  // resume records a partial size of 0 and the start time
  t = s.markResumed(s.enqueue(t, "c", false), "c", 9_000);
  assert.deepEqual([t.states.c.kind, t.startedAt.c, t.partial.c], ["downloading", 9_000, { bytes: 0, at: 9_000 }]);
  // closing forgets queued models that were not started
  t = s.dropQueued(s.enqueue(t, "d", false));
  assert.equal(t.states.d, undefined);
  assert.equal(t.states.c.kind, "downloading");
});

test("client configuration snippets: no entry, one and two entries", () => {
  assert.deepEqual(SNIPPET_TABS.map((t) => t.label), ["OpenCode", "curl", "Claude Code", "Codex", "Open Ai compatible", "Python"]);
  const base = "http://127.0.0.1:8181";
  const one = [{ clientId: "gemma", model: "gemma-4" }];
  const two = [...one, { clientId: "cloud__gpt-a", model: "gpt-a" }];

  assert.equal(
    modelSnippet("opencode", base, []),
    `// ~/.config/opencode/opencode.jsonc
{
  "$schema": "https://opencode.ai/config.json",
  "provider": {
    "orvane": {
      "npm": "@ai-sdk/openai-compatible",
      "name": "Orvane",
      "options": {
        "baseURL": "http://127.0.0.1:8181/v1",
        "apiKey": "YOUR_API_KEY"
      },
      "models": {
        "provider__model": {
          "name": "provider__model",
          "limit": {
            "context": 131072,
            "output": 16384
          }
        }
      }
    }
  },
  "model": "orvane/provider__model"
}`,
  );
  assert.match(modelSnippet("opencode", base, two), /"cloud__gpt-a": \{\n {10}"name": "gpt-a"/);
  assert.match(modelSnippet("opencode", base, two), /"model": "orvane\/gemma"\n\}$/);

  assert.equal(
    modelSnippet("curl", base, two),
    `curl http://127.0.0.1:8181/v1/chat/completions \\
  -H "Authorization: Bearer YOUR_API_KEY" \\
  -H "Content-Type: application/json" \\
  -d '{"model":"gemma","messages":[{"role":"user","content":"Hello from Orvane"}]}'

curl http://127.0.0.1:8181/v1/chat/completions \\
  -H "Authorization: Bearer YOUR_API_KEY" \\
  -H "Content-Type: application/json" \\
  -d '{"model":"cloud__gpt-a","messages":[{"role":"user","content":"Hello from Orvane"}]}'

curl http://127.0.0.1:8181/v1/models \\
  -H "Authorization: Bearer YOUR_API_KEY"`,
  );
  assert.match(modelSnippet("curl", base, []), /"model":"provider__model"/);

  assert.equal(
    modelSnippet("claude-code", base, one),
    "export ANTHROPIC_BASE_URL=http://127.0.0.1:8181\nexport ANTHROPIC_AUTH_TOKEN=YOUR_API_KEY\nclaude --model gemma",
  );
  assert.equal(
    modelSnippet("codex", base, two),
    `# ~/.codex/config.toml
model = "gemma"
model_provider = "orvane"

[model_providers.orvane]
name = "Orvane"
base_url = "http://127.0.0.1:8181/v1"
env_key = "ORVANE_API_KEY"
wire_api = "chat"

# shell
export ORVANE_API_KEY=YOUR_API_KEY`,
  );
  assert.equal(
    modelSnippet("openai-compatible", base, two),
    `Base URL: http://127.0.0.1:8181/v1
API Key:  YOUR_API_KEY
Chat completions: POST http://127.0.0.1:8181/v1/chat/completions
Models:           GET  http://127.0.0.1:8181/v1/models

Enabled model ids:
  gemma
  cloud__gpt-a`,
  );
  assert.match(modelSnippet("openai-compatible", base, []), /Enabled model ids:\n {2}provider__model$/);
  assert.equal(
    modelSnippet("python", base, []),
    `from openai import OpenAI

client = OpenAI(
    base_url="http://127.0.0.1:8181/v1",
    api_key="YOUR_API_KEY",
)

response = client.chat.completions.create(
    model="provider__model",
    messages=[{"role": "user", "content": "Hello from Orvane"}],
)
print(response.choices[0].message.content)`,
  );
});
