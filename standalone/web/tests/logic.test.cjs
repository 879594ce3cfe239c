// The console's page logic, apart from React: formatters, tones and tables.
const test = require("node:test");
const assert = require("node:assert/strict");
const { formatHeaderTokens } = require("../test-build/lib/format.js");
const { powerTone, powerTexts } = require("../test-build/lib/power.js");
const { statusInfo, statusTooltip } = require("../test-build/lib/statusCodes.js");
const d = require("../test-build/lib/dashboard.js");
const { nativeActionUrl } = require("../test-build/lib/native.js");

test("header token figures", () => {
  const cases = [
    [0, "0"], [999, "999"], [1000, "1.0k"], [12345, "12.3k"], [999_999, "1000.0k"],
    [1_000_000, "1.0M"], [2_500_000, "2.5M"], [999_999_999, "1000.0M"], [1_000_000_000, "1.00B"],
  ];
  for (const [n, want] of cases) assert.equal(formatHeaderTokens(n), want, String(n));
});

test("power button tone and texts", () => {
  const cases = [
    [{ mode: "full_power" }, "green"],
    [{ mode: "unknown", powerSource: "AC Power" }, "green"],
    [{ mode: "throttled", powerSource: "AC Power" }, "amber"],
    [{ mode: "unknown", powerSource: "Battery Power" }, "amber"],
    [{ mode: "unknown", powerSource: null }, "neutral"],
    [undefined, "neutral"],
  ];
  for (const [state, tone] of cases) assert.equal(powerTone(state), tone, JSON.stringify(state));
  assert.deepEqual(powerTexts(undefined), {
    summary: "Power state unknown",
    detail: "Orvane could not read the current Mac power state.",
    tooltip: "Power state unknown. Orvane could not read the current Mac power state.",
    label: "Power state: Power state unknown",
  });
});

test("status badge table and fallbacks", () => {
  assert.equal(statusInfo(429).tone, "warn");
  assert.equal(statusInfo(204).title, "Success");
  assert.equal(statusInfo(302).tone, "neutral");
  assert.equal(statusInfo(418).title, "Client Error");
  assert.equal(statusInfo(599).title, "Server Error");
  assert.equal(statusInfo(99).summary, "HTTP code 99.");
  const long = "x".repeat(200);
  const lines = statusTooltip(502, "upstream_5xx", long);
  assert.equal(lines[2], "upstream 5xx");
  assert.equal(lines[3], "x".repeat(180) + "…");
  assert.equal(statusTooltip(500, null, "x".repeat(180))[2], "x".repeat(180));
});

test("latency histogram edges and success colours", () => {
  const rows = [
    { status_code: 200, latency_ms: 99 },
    { status_code: 200, latency_ms: 100 },
    { status_code: 200, latency_ms: 29_999 },
    { status_code: 200, latency_ms: 30_000 },
    { status_code: 399, latency_ms: 0 },
    { status_code: 400, latency_ms: 100 },
    { status_code: 502, latency_ms: 5 },
  ];
  const h = d.latencyHistogram(rows);
  assert.equal(h.successful, 5);
  assert.deepEqual(h.buckets.map((b) => b.count), [2, 1, 0, 0, 0, 1, 1]);
  assert.deepEqual(d.latencyHistogram([{ status_code: 500, latency_ms: 1 }]).buckets.map((b) => b.count), [0, 0, 0, 0, 0, 0, 0]);
  assert.deepEqual(d.successRate(10, 10), { text: "0.0%", tone: "red" });
  assert.deepEqual(d.successRate(100, 1), { text: "99.0%", tone: "green" });
  assert.deepEqual(d.successRate(100, 5), { text: "95.0%", tone: "amber" });
  assert.deepEqual(d.successRate(1000, 51), { text: "94.9%", tone: "red" });
});

test("dashboard hardware line, labels and raw bodies", () => {
  assert.equal(d.dashboardHardwareLine(null), null);
  assert.equal(
    d.dashboardHardwareLine({ chip: "M4 Pro", total_ram_gb: 48, gpu_cores: 20, perf_cores: 10, eff_cores: 4 }),
    "M4 Pro · 48 GB · 20 GPU cores · 14 CPU cores (10P+4E)",
  );
  assert.equal(d.dashboardHardwareLine({ chip: "x86", total_ram_gb: 16, gpu_cores: 0, perf_cores: 8, eff_cores: 0 }), "x86 · 16 GB · 8 CPU cores");
  assert.equal(d.shortBackend("abcdefghijklmn"), "abcdefghijklmn");
  assert.equal(d.shortBackend("abcdefghijklmno"), "abcdefghijklm…");
  assert.equal(d.latencyAxis(999), "999ms");
  assert.equal(d.latencyAxis(1500), "2s");
  assert.equal(d.latencyTooltip(1500), "1.5s");
  assert.equal(d.prettyRaw('{"a":1}'), '{\n  "a": 1\n}');
  assert.equal(d.prettyRaw("not json {"), "not json {");
});

test("native action addresses encode every value", () => {
  assert.equal(nativeActionUrl("check-for-updates"), "orvane://check-for-updates");
  assert.equal(
    nativeActionUrl("desktop-network", { mode: "network", port: "8282" }),
    "orvane://desktop-network?mode=network&port=8282",
  );
  assert.equal(nativeActionUrl("open-url", { url: "https://x/a?b=c&d" }), "orvane://open-url?url=https%3A%2F%2Fx%2Fa%3Fb%3Dc%26d");
});
