// The Providers and Models pages and the Model Shop in a browser against the
// real gateway, with a fake upstream for the providers and model files and
// download status files the test writes into the data root.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { completion, json, startGateway, startUpstream, waitFor } from './harness.mjs';

// The browser harness (browser.mjs with playwright-core) may not be installed
// in this checkout yet: then the suite is skipped.
let harness = null;
try {
  harness = await import('./browser.mjs');
} catch {
  harness = null;
}
const skip = harness ? harness.browserMissing : 'no browser harness (browser.mjs, playwright-core)';
const { NATIVE_NAVIGATION, nativeActions, newPage, openBrowser, pauseClock, screenshot } = harness ?? {};

const MODEL = 'gemma-4-e2b-it-q4_k_s';

function dataRoot(gw) {
  return path.join(path.dirname(gw.db), '.local/share/orvane');
}

function writeModel(gw, id, bytes = 4096) {
  const dir = path.join(dataRoot(gw), 'models/llamacpp', id);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'model.gguf'), Buffer.alloc(bytes));
}

function statusFileName(id) {
  return `${[...id].map((c) => (/[A-Za-z0-9]/.test(c) ? c : `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`)).join('')}.json`;
}

function writeStatus(gw, id, fields) {
  const dir = path.join(dataRoot(gw), 'downloads');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, statusFileName(id)), JSON.stringify({
    id, phase: 'downloading', receivedBytes: 0, totalBytes: 0, bytesPerSecond: 0, attempt: 0, maxAttempts: 8,
    source: 'example.invalid', updatedAt: Date.now() / 1000, ...fields,
  }));
}

function writePartial(gw, id, bytes) {
  const dir = path.join(dataRoot(gw), 'models/llamacpp', id);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'model.gguf.partial'), Buffer.alloc(bytes));
}

const api = (gw, p, init) => fetch(`${gw.url}${p}`, init);
const servers = async (gw) => (await api(gw, '/api/servers')).json();
const post = (gw, p, body) => api(gw, p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

// Headless chromium stops delivering input to a tab once it has tried to
// launch an orvane: address (the companion's window would have cancelled
// that navigation), so clicks after a native action are dispatched directly.
describe('Providers, Models and the Model Shop', { skip }, () => {
  let gw;
  let upstream;
  let local;
  let browser;

  before(async () => {
    upstream = await startUpstream({
      'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'up-b' }, { id: 'up-a' }, { id: 'org/up-c' }] }),
    });
    // The local model server the companion would start.
    local = await startUpstream({
      'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: MODEL }] }),
      'POST /v1/chat/completions': (req, res, body) => json(res, 200, completion(body.model, 'hi')),
    });
    gw = await startGateway({ env: { ORVANE_MASTER_KEY: 'ab'.repeat(32) } });
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await upstream?.close();
    await local?.close();
    const r = await gw?.stop();
    assert.equal(r?.code, 0);
  });

  test('cloud providers, the key, the 409 text, aggregator rollback, model editor and refresh', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/providers`);
    await page.getByText('No providers configured yet').waitFor();

    // A cloud provider with a key.
    await page.getByRole('button', { name: 'Add Provider' }).click();
    const form = page.getByRole('dialog', { name: 'Add Provider' });
    await form.getByRole('button', { name: /^OpenAI/ }).click();
    assert.equal(await form.getByLabel('Name', { exact: true }).inputValue(), 'openai');
    await form.getByLabel('Name', { exact: true }).fill('cloud1');
    await form.getByLabel('Base URL').fill(upstream.url);
    await form.getByRole('button', { name: 'Save' }).click();
    assert.equal(await form.getByRole('alert').innerText(), 'API key is required for cloud providers');
    await form.getByLabel(/API Key/).fill('sk-test-secret');
    await form.getByRole('button', { name: 'Save' }).click();
    await page.locator('[data-provider="cloud1"]').waitFor();
    const stored = gw.sql("SELECT value FROM settings WHERE key = 'providers.cloud1.api_key'");
    assert.match(stored, /aes-256-gcm/);
    assert.doesNotMatch(stored, /sk-test-secret/);
    const masked = await (await api(gw, '/api/settings/providers.cloud1.api_key')).json();
    assert.equal(masked.value, true);

    // The same name again.
    await page.getByRole('button', { name: 'Add Provider' }).click();
    await form.getByRole('button', { name: /^DeepSeek/ }).click();
    await form.getByLabel('Name', { exact: true }).fill('CLOUD1');
    await form.getByLabel('Base URL').fill(upstream.url);
    await form.getByLabel(/API Key/).fill('sk-2');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByText('A provider with that name already exists').waitFor();
    await form.getByRole('button', { name: 'Cancel' }).click();

    // Refresh and the model editor against the fake upstream.
    const card = page.locator('[data-provider="cloud1"]');
    await page.getByRole('button', { name: 'Add Provider' }).click();
    await form.getByRole('button', { name: /^Kimi/ }).click();
    await form.getByLabel('Name', { exact: true }).fill('cloud2');
    await form.getByLabel('Base URL').fill(upstream.url);
    await form.getByLabel(/API Key/).fill('sk-3');
    await form.getByRole('button', { name: 'Save' }).click();
    await page.locator('[data-provider="cloud2"]').waitFor();
    // The refresh button shows once models are listed; ask the gateway first.
    assert.equal((await api(gw, '/api/backends/cloud1/refresh', { method: 'POST' })).status, 200);
    await page.reload();
    await card.getByRole('button', { name: 'Refresh model list' }).click();
    await page.getByText('Model list refreshed: 3 models found.').waitFor();
    await card.getByText('Models (3)').waitFor();
    await card.getByRole('button', { name: 'Edit', exact: true }).nth(1).click();
    const editor = page.getByRole('dialog', { name: 'Models of cloud1' });
    await editor.getByLabel('up-a').uncheck();
    await editor.getByText('1 disabled / 3 total').waitFor();
    await editor.locator('li', { hasText: 'up-b' }).getByRole('button', { name: 'set default' }).click();
    await editor.getByRole('button', { name: 'Save' }).click();
    await card.getByText('Models (2/3)').waitFor();
    const row = (await servers(gw)).find((r) => r.name === 'cloud1');
    assert.deepEqual([row.disabled_models, row.default_model], [['up-a'], 'up-b']);

    // An aggregator whose model call fails leaves no backend behind.
    await page.route('**/api/backends/*/models', (route) =>
      route.request().method() === 'PUT' ? route.fulfill({ status: 500, body: '' }) : route.continue());
    await page.getByRole('button', { name: 'Add Provider' }).click();
    await form.getByRole('button', { name: /^Aggregator/ }).click();
    await form.getByLabel('Name', { exact: true }).fill('ha');
    await form.getByRole('button', { name: 'Save' }).click();
    assert.equal(await form.getByRole('alert').innerText(), 'Main provider is required — pick one from the list');
    await form.getByLabel('Main provider').selectOption('cloud1');
    await form.getByLabel('Main model', { exact: true }).fill('up-b');
    await form.getByLabel('Fallback provider').selectOption('cloud2');
    await form.getByLabel('Fallback model', { exact: true }).fill('up-b');
    await form.getByLabel('Virtual model name').fill('primary-ha');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByText('API error 500').waitFor();
    await waitFor(async () => !(await servers(gw)).some((r) => r.name === 'ha'), 5000);
    await page.unroute('**/api/backends/*/models');
    await form.getByRole('button', { name: 'Save' }).click();
    await page.locator('[data-provider="ha"]').getByText('Clients call ha__primary-ha').waitFor();
    await screenshot(page, 'providers');

    // An "ollama" provider goes through the local-model removal route.
    assert.equal((await post(gw, '/api/backends', { name: 'olla', type: 'ollama', base_url: upstream.url })).status, 200);
    await page.reload();
    const deletes = [];
    page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(new URL(r.url()).pathname); });
    const olla = page.locator('[data-provider="olla"]');
    await olla.getByRole('button', { name: 'Delete' }).click();
    await olla.getByText('This removes it from routing. You can add it again later.').waitFor();
    await olla.getByRole('button', { name: 'Remove' }).click();
    await page.getByText('olla was removed from Orvane.').waitFor();
    // The create probed the server and stored its model list, so the card
    // names its first model (the route matches the backend by it).
    assert.deepEqual(deletes, ['/api/local-models/org_up-c']);
    // A key stored under another master key cannot be read: the form says so
    // and the rest of it stays editable.
    const other = await startGateway({ env: { ORVANE_MASTER_KEY: 'cd'.repeat(32) } });
    try {
      const put = await api(other, '/api/settings/providers.x.api_key', {
        method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ value: 'sk-old' }),
      });
      assert.equal(put.status, 200);
      const envelope = other.sql("SELECT value FROM settings WHERE key = 'providers.x.api_key'");
      gw.sql(`UPDATE settings SET value = '${envelope.replaceAll("'", "''")}' WHERE key = 'providers.cloud2.api_key'`);
    } finally {
      await other.stop();
    }
    await page.reload();
    await page.locator('[data-provider="cloud2"]').getByRole('button', { name: 'Edit', exact: true }).first().click();
    const edit = page.getByRole('dialog', { name: 'Edit Provider' });
    await edit.getByText('(stored key unreadable — please re-enter)').waitFor();
    await edit.getByRole('alert').getByText(/can no longer be decrypted/).waitFor();
    assert.equal(await edit.getByLabel(/API Key/).getAttribute('placeholder'), 'Paste your API key');
    await edit.getByLabel('Name', { exact: true }).fill('cloud2b');
    await edit.getByRole('button', { name: 'Save' }).click();
    await page.locator('[data-provider="cloud2b"]').waitFor();
    // Saving with an empty key field leaves the stored value as it was.
    assert.ok((await servers(gw)).some((r) => r.name === 'cloud2b'));

    assert.deepEqual(page.unexpected(
      /response: 409/, /response: 500 \/api\/backends/,
      /^console: Failed to load resource: the server responded with a status of (409|500)/,
    ), []);
    await page.close();
  });

  test('local model cards: start, running, download followed through status files', async () => {
    writeModel(gw, MODEL);
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/providers`);
    const card = page.locator(`[data-local-model="${MODEL}"]`);
    await card.getByText('Idle').waitFor();
    await card.getByText('Provider: None').waitFor();
    await card.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByText('Starting Inference Server for Gemma 4 E2B. Watch the System Log on the Dashboard for details.').waitFor();
    await card.getByText('Starting…').waitFor();
    assert.ok((await nativeActions(page)).includes(`orvane://inference-control?action=start&model=${MODEL}`));

    // What the companion would do: register the model server and see it healthy.
    const created = await (await post(gw, '/api/backends', { name: MODEL, type: 'llamacpp', base_url: local.url })).json();
    assert.ok(created.id);
    assert.equal((await api(gw, `/api/backends/${encodeURIComponent(MODEL)}/refresh`, { method: 'POST' })).status, 200);
    await card.getByText('Running').waitFor({ timeout: 60000 });
    await card.getByText(`Provider: ${MODEL}`).waitFor();

    // The auto-start switch sends its action at once.
    await card.getByRole('switch').dispatchEvent('click');
    await waitFor(() => card.getByRole('switch').isChecked(), 5000);
    // The action is recorded as the page sends it, which may follow the switch's redraw.
    await waitFor(async () => (await nativeActions(page)).includes(`orvane://set-autostart?model=${MODEL}&enabled=true`), 5000);

    // A second model, downloaded through the companion.
    rmSync(path.join(dataRoot(gw), 'models/llamacpp', MODEL), { recursive: true });
    const reads = Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/system-info')),
      page.waitForResponse((r) => r.url().endsWith('/api/local-models/status')),
    ]);
    await page.reload();
    await reads;
    // The cards are the three that fit this machine's memory best, known only
    // once both reads are in; until then larger models lead. Take the first
    // card once the list holds still for a moment, and hold it by its id.
    let ids = [];
    let still = 0;
    await waitFor(async () => {
      const now = await page.locator('[data-local-model]').evaluateAll((els) => els.map((e) => e.dataset.localModel));
      still = now.length > 0 && now.join() === ids.join() ? still + 1 : 0;
      ids = now;
      return still >= 8;
    }, 10000, () => `cards: ${ids.join(', ')}`);
    const id = ids[0];
    const next = page.locator(`[data-local-model="${id}"]`);
    await next.getByRole('button', { name: /^Download/ }).dispatchEvent('click');
    await page.getByText('Model setup started. Progress stays in the model card and Activity menu.').waitFor();
    await waitFor(async () => (await nativeActions(page)).includes(`orvane://install-model?id=${encodeURIComponent(id)}`), 5000);
    await next.getByText('Orvane is working on this model. This card will update automatically.').waitFor();
    writePartial(gw, id, 100);
    // The page reads the progress before the download ends.
    const progressRead = page.waitForResponse(async (r) =>
      r.url().endsWith(`/api/local-models/download-status/${encodeURIComponent(id)}`) &&
      (await r.json()).progress?.receivedBytes === 100);
    writeStatus(gw, id, { receivedBytes: 100, totalBytes: 1000 });
    await progressRead;
    writeModel(gw, id);
    rmSync(path.join(dataRoot(gw), 'models/llamacpp', id, 'model.gguf.partial'));
    await page.getByText(/is downloaded\. Use Start in its card to run the Inference Server\.$/).waitFor({ timeout: 60000 });
    assert.deepEqual(page.unexpected(NATIVE_NAVIGATION), []);
    await page.close();
  });

  test('Model Shop: tabs, queue of two, the 25, 30 and 12 second rules on a controlled clock', async () => {
    const now = Date.now();
    const day = 86_400_000;
    const iso = (t) => new Date(t).toISOString();
    writeFileSync(path.join(dataRoot(gw), 'models-catalog.xml'), `<?xml version="1.0" encoding="UTF-8"?>
<orvane-models>
  <version>1</version>
  <sections>
    <section id="new" title="New" description=""/>
    <section id="recommended" title="Recommended" description="Picked for you"/>
    <section id="coding" title="Coding" description="For code &amp; tools"/>
  </sections>
  <model id="shop-a" section="coding"><display-name>Shop A</display-name><vendor>V</vendor><tagline>First</tagline>
    <released-at>${iso(now - 2 * day)}</released-at><download><url>https://example.invalid/a</url><size-bytes>1000</size-bytes></download>
    <runtime><min-ram-gb>1</min-ram-gb><recommended-ram-gb>2</recommended-ram-gb></runtime><model-card-url>https://example.invalid/card</model-card-url></model>
  <model id="shop-b" section="coding"><display-name>Shop B</display-name><tagline>&lt;b&gt;bold&lt;/b&gt;</tagline>
    <released-at>${iso(now - 90 * day)}</released-at><download><url>https://example.invalid/b</url><size-bytes>2000000</size-bytes></download>
    <runtime><min-ram-gb>1</min-ram-gb><recommended-ram-gb>1</recommended-ram-gb></runtime></model>
  <model id="shop-c" section="vision"><display-name>Shop C</display-name>
    <download><url>https://example.invalid/c</url><size-bytes>3000000000</size-bytes></download>
    <runtime><min-ram-gb>9999</min-ram-gb></runtime></model>
</orvane-models>`);
    const page = await newPage(browser.context);
    await page.clock.install();
    // The refresh would go to the remote sources; the cached file is what this test serves.
    await page.route('**/api/model-catalog/refresh', (route) => route.fulfill({ status: 200, body: '' }));
    await page.goto(`${gw.url}/models`);
    await page.getByRole('button', { name: 'Model Shop', exact: true }).click();
    const shop = page.getByRole('dialog', { name: 'Model Shop' });
    await shop.getByText('Catalog: /api/model-catalog').waitFor();
    await shop.getByRole('tab').first().waitFor();
    await pauseClock(page);
    const tabs = await shop.getByRole('tab').allInnerTexts();
    assert.deepEqual(tabs, ['New', 'Recommended', 'Coding', 'Other']);
    await shop.getByRole('tab', { name: 'Coding' }).click();
    await shop.getByText('For code & tools').waitFor();
    await shop.getByText('<b>bold</b>').waitFor(); // catalog text stays text
    await shop.getByRole('tab', { name: 'Other' }).click();
    await shop.getByText(/^Too large for \d+ GB$/).waitFor();
    await shop.getByRole('tab', { name: 'Coding' }).click();

    const a = shop.locator('[data-model-id="shop-a"]');
    const b = shop.locator('[data-model-id="shop-b"]');
    await a.getByText('New', { exact: true }).waitFor();
    await a.getByRole('button', { name: 'Download' }).click();
    await b.getByRole('button', { name: 'Download' }).dispatchEvent('click');
    await b.getByText('Queued…').waitFor();
    let actions = await nativeActions(page);
    assert.deepEqual(actions.filter((x) => x.includes('install-model')), ['orvane://install-model?id=shop-a']);

    // Fresh progress counts, and never reaches 100 before the file is there.
    writePartial(gw, 'shop-a', 500);
    writeStatus(gw, 'shop-a', { receivedBytes: 1000, totalBytes: 1000 });
    await page.clock.runFor(2100);
    await a.getByText('Downloading 99%').waitFor();
    // A report older than 25 s is ignored: the grown partial file's 60 % shows.
    writePartial(gw, 'shop-a', 600);
    writeStatus(gw, 'shop-a', { receivedBytes: 100, totalBytes: 1000, updatedAt: Date.now() / 1000 - 26 });
    await page.clock.runFor(2100);
    await a.getByText('Downloading 60%').waitFor();
    // No growth for more than 30 s: interrupted, and the queued model starts.
    await page.clock.runFor(32_000);
    await a.getByText('Interrupted at 60%').waitFor();
    await b.getByText(/^Downloading/).waitFor();
    actions = await nativeActions(page);
    assert.deepEqual(actions.filter((x) => x.includes('install-model')), [
      'orvane://install-model?id=shop-a', 'orvane://install-model?id=shop-b',
    ]);
    // No file 12 s after the start: cancelled.
    await page.clock.runFor(14_000);
    await b.getByRole('button', { name: 'Download (retry)' }).waitFor();
    await screenshot(page, 'model-shop');
    assert.deepEqual(page.unexpected(NATIVE_NAVIGATION), []);

    await a.getByRole('button', { name: 'Cancel' }).dispatchEvent('click');
    assert.ok((await nativeActions(page)).includes('orvane://cancel-download?id=shop-a'));
    await a.getByRole('button', { name: 'Use a file I already have' }).dispatchEvent('click');
    assert.ok((await nativeActions(page)).includes('orvane://import-model?id=shop-a'));
    await a.getByRole('button', { name: 'model card' }).dispatchEvent('click');
    assert.ok((await nativeActions(page)).includes(`orvane://open-url?url=${encodeURIComponent('https://example.invalid/card')}`));
    await shop.getByRole('button', { name: 'Close' }).dispatchEvent('click');
    await page.close();
  });

  test('models: rename routes at once, reset, Add to OpenCode, cloud default removal', async () => {
    writeModel(gw, MODEL);
    // OpenCode counts as installed once its configuration file exists.
    const openCodeDir = path.join(path.dirname(gw.db), '.config/opencode');
    mkdirSync(openCodeDir, { recursive: true });
    const openCodeConfig = (configured) => writeFileSync(path.join(openCodeDir, 'opencode.jsonc'), JSON.stringify({
      provider: configured ? { 'orvane-desktop': { npm: '@ai-sdk/openai-compatible', options: { baseURL: `${gw.url}/v1` }, models: {} } } : {},
    }));
    openCodeConfig(true);
    const { key } = await (await post(gw, '/api/keys', { name: 'e2e' })).json();
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/models`);
    const entry = page.locator(`[data-entry="${MODEL}"]`);
    await entry.waitFor();
    await entry.getByRole('button', { name: 'Open row' }).click();
    const input = entry.getByLabel('Rename for clients');
    await input.fill('a__b');
    await entry.getByRole('button', { name: 'Save' }).click();
    await entry.getByText('Use letters, numbers, dot, dash, or underscore (no "__").').waitFor();
    await input.fill('my-gemma');
    await entry.getByRole('button', { name: 'Save' }).click();
    const renamed = page.locator('[data-entry="my-gemma"]');
    await renamed.getByText('Saved').waitFor();
    const row = (await servers(gw)).find((r) => r.name === MODEL);
    assert.deepEqual(row.model_aliases, { [MODEL]: 'my-gemma' });
    // Clients reach the model under the new id at once.
    const chat = await fetch(`${gw.url}/v1/chat/completions`, {
      method: 'POST',
      headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'my-gemma', messages: [{ role: 'user', content: 'hi' }] }),
    });
    assert.equal(chat.status, 200);
    assert.equal(local.requests.at(-1).body.model, MODEL);
    await renamed.getByLabel('Rename for clients').fill('');
    await renamed.getByRole('button', { name: 'Save' }).click();
    await page.locator(`[data-entry="${MODEL}"]`).getByText('Reset to default').waitFor();
    assert.deepEqual((await servers(gw)).find((r) => r.name === MODEL).model_aliases, {});

    // Add to OpenCode: the provider gone from the file since the page read it
    // gives the 412 text; configured again, the model is added.
    await page.reload();
    const again = page.locator(`[data-entry="${MODEL}"]`);
    await again.getByRole('button', { name: 'Open row' }).click();
    openCodeConfig(false);
    await again.getByRole('button', { name: 'Add to OpenCode' }).click();
    await again.getByText(`Add "${MODEL}" to orvane-desktop in your OpenCode config?`).waitFor();
    await again.getByRole('button', { name: 'Yes, add it' }).click();
    await again.getByText('Configure provider first (Providers page)').waitFor();
    openCodeConfig(true);
    await again.getByRole('button', { name: 'Add to OpenCode' }).click();
    await again.getByRole('button', { name: 'Yes, add it' }).click();
    await again.getByText(/^(Added to|Updated in) OpenCode/).waitFor();

    // Removing a cloud backend's default model clears its default.
    const cloud = page.locator('[data-entry="cloud1"]');
    await cloud.getByRole('button', { name: 'Open row' }).click();
    await cloud.getByRole('button', { name: 'Remove model' }).click();
    await cloud.getByText('This hides the model from Orvane clients. You can enable it again from Providers.').waitFor();
    await cloud.getByRole('button', { name: 'Remove', exact: true }).click();
    await waitFor(async () => (await servers(gw)).find((r) => r.name === 'cloud1').default_model === null, 5000);
    assert.deepEqual((await servers(gw)).find((r) => r.name === 'cloud1').disabled_models, ['up-a', 'up-b']);
    await page.getByRole('button', { name: 'Select visible' }).click();
    await page.getByText(/^\d+ selected models$/).waitFor();
    await screenshot(page, 'models');
    assert.deepEqual(page.unexpected(/response: 412/, /status of 412/), []);
    await page.close();
  });
});
