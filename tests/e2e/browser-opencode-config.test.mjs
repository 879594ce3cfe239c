// The OpenCode configuration flows of the Providers and Models pages in a
// browser against the real gateway: the OpenCode Integration card (a new key
// or a pasted one written into the user's OpenCode configuration in the
// temporary HOME) and the hints after a rename that bring OpenCode's model
// ids up to date.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { json, startGateway, startUpstream, waitFor } from './harness.mjs';
import { browserMissing, closeSuite, newPage, openBrowser, screenshot } from './browser.mjs';

const PROVIDER = 'orvane-desktop';

describe('OpenCode configuration from Providers and Models', { skip: browserMissing }, () => {
  let gw;
  let local;
  let vllm;
  let browser;
  let configPath;

  const readConfig = () => JSON.parse(readFileSync(configPath, 'utf8'));
  const writeConfig = (doc) => writeFileSync(configPath, JSON.stringify(doc, null, 2));
  const modelIds = () => Object.keys(readConfig().provider[PROVIDER].models).sort();
  const post = (p, body) => fetch(`${gw.url}${p}`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
  });
  const limit = { context: 131072, output: 16384 };

  before(async () => {
    local = await startUpstream({
      'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'loc-m' }] }),
    });
    vllm = await startUpstream({
      'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'v1m' }, { id: 'v2m' }] }),
    });
    gw = await startGateway();
    const home = path.dirname(gw.db);
    // OpenCode counts as installed when its program is in one of the usual places.
    mkdirSync(path.join(home, '.local/bin'), { recursive: true });
    writeFileSync(path.join(home, '.local/bin/opencode'), '');
    configPath = path.join(home, '.config/opencode/opencode.jsonc');
    for (const [name, type, url] of [['loc-m', 'llamacpp', local.url], ['vl', 'vllm', vllm.url]]) {
      assert.equal((await post('/api/backends', { name, type, base_url: url })).status, 200);
      assert.equal((await fetch(`${gw.url}/api/backends/${name}/refresh`, { method: 'POST' })).status, 200);
    }
    browser = await openBrowser();
  });

  after(() => closeSuite(browser, gw, local, vllm));

  test('OpenCode Integration: a generated key, a pasted key, a refused configuration', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/providers`);
    const card = page.locator('section', { hasText: 'OpenCode Integration' });
    await card.getByText('Register this Orvane Desktop as a provider in your OpenCode config.').waitFor();
    assert.equal(await card.getByText(/^Configured ·/).count(), 0);

    await card.getByRole('button', { name: 'Configure Orvane Desktop in OpenCode' }).click();
    await card.getByText('Generated a key and configured Orvane Desktop in OpenCode.').waitFor();
    const entry = readConfig().provider[PROVIDER];
    assert.equal(entry.options.baseURL, `${gw.url}/v1`);
    assert.deepEqual((await (await fetch(`${gw.url}/api/keys`)).json()).map((k) => k.name), ['OpenCode']);
    assert.equal((await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${entry.options.apiKey}` } })).status, 200);
    // The detection is read again.
    await card.getByText('Configured · 0 model(s)').waitFor();
    await card.getByText('orvane-desktop provider is configured in your OpenCode config.').waitFor();
    await card.getByRole('button', { name: 'Update OpenCode provider' }).waitFor();

    // A pasted key: a password field, sent trimmed; models already there stay.
    writeConfig({ provider: { [PROVIDER]: { ...entry, models: { 'loc-m': { name: 'loc-m', limit } } } } });
    await card.getByRole('button', { name: 'or paste an existing key' }).click();
    const field = card.getByLabel('Existing API key');
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await field.getAttribute('placeholder'), 'sk-orvane-…');
    await card.getByText('Written to ~/.config/opencode/opencode.jsonc. A backup is created automatically.').waitFor();
    const withKey = card.getByRole('button', { name: 'Configure with this key' });
    assert.equal(await withKey.isDisabled(), true);
    await field.fill('  sk-orvane-pasted  ');
    await withKey.click();
    await card.getByText('Orvane Desktop configured in OpenCode.', { exact: true }).waitFor();
    assert.equal(readConfig().provider[PROVIDER].options.apiKey, 'sk-orvane-pasted');
    assert.deepEqual(modelIds(), ['loc-m']);
    await card.getByText('Configured · 1 model(s)').waitFor();
    await screenshot(page, 'providers-opencode');

    // A configuration whose provider member cannot take the entry is refused
    // and left as it was.
    writeFileSync(configPath, '{"provider": []}');
    await withKey.click();
    await card.getByText('API error 422', { exact: true }).waitFor();
    assert.equal(readFileSync(configPath, 'utf8'), '{"provider": []}');
    assert.deepEqual(page.unexpected(/response: 422 \/api\/opencode\/configure-provider/, /status of 422/), []);
    await page.close();
  });

  test('Providers: a rename offers to update OpenCode (prefix), Dismiss sends nothing, no hint when not configured', async () => {
    writeConfig({
      provider: {
        [PROVIDER]: {
          npm: '@ai-sdk/openai-compatible', options: { baseURL: `${gw.url}/v1`, apiKey: 'k' },
          models: { 'vl__v1m': { limit }, 'vl__v2m': { limit }, 'loc-m': { limit }, 'loc-m__x': { limit } },
        },
      },
    });
    const page = await newPage(browser.context);
    const renames = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/opencode/rename-model') renames.push(r.postDataJSON()); });
    await page.goto(`${gw.url}/providers`);
    const rename = async (from, to) => {
      await page.locator(`[data-provider="${from}"]`).getByRole('button', { name: 'Edit', exact: true }).first().click();
      const form = page.getByRole('dialog', { name: 'Edit Provider' });
      await form.getByLabel('Name', { exact: true }).fill(to);
      await form.getByRole('button', { name: 'Save' }).click();
      await page.locator(`[data-provider="${to}"]`).waitFor();
    };
    const hint = (from, to) => page.getByText(`You renamed ${from} → ${to}. OpenCode was configured with the old name and will stop reaching Orvane until its model ids are updated.`);

    await page.getByText('Configured · 4 model(s)').waitFor();
    await rename('vl', 'vl2');
    await hint('vl', 'vl2').waitFor();
    await page.getByRole('button', { name: 'Update OpenCode', exact: true }).click();
    await page.getByText('Updated 2 model ids in OpenCode.', { exact: true }).waitFor();
    await hint('vl', 'vl2').waitFor({ state: 'detached' });
    assert.deepEqual(renames, [{ from: 'vl', to: 'vl2', prefix: true }]);
    assert.deepEqual(modelIds(), ['loc-m', 'loc-m__x', 'vl2__v1m', 'vl2__v2m']);
    await screenshot(page, 'providers-rename-hint');

    await rename('vl2', 'vl3');
    await hint('vl2', 'vl3').waitFor();
    await page.getByRole('button', { name: 'Dismiss', exact: true }).click();
    await hint('vl2', 'vl3').waitFor({ state: 'detached' });
    assert.equal(renames.length, 1);
    assert.deepEqual(modelIds(), ['loc-m', 'loc-m__x', 'vl2__v1m', 'vl2__v2m']);
    await page.close();

    // OpenCode without the gateway's provider: no hint.
    const saved = readConfig();
    writeConfig({ provider: {} });
    const again = await newPage(browser.context);
    await again.goto(`${gw.url}/providers`);
    await again.getByText('Register this Orvane Desktop as a provider in your OpenCode config.').waitFor();
    await again.locator('[data-provider="vl3"]').getByRole('button', { name: 'Edit', exact: true }).first().click();
    const form = again.getByRole('dialog', { name: 'Edit Provider' });
    await form.getByLabel('Name', { exact: true }).fill('vl');
    await form.getByRole('button', { name: 'Save' }).click();
    await again.locator('[data-provider="vl"]').waitFor();
    assert.equal(await again.getByText(/^You renamed/).count(), 0);
    await again.close();
    writeConfig(saved);
  });

  test('Models: a client-id rename offers to update OpenCode (exact id only); the reset offer can be dismissed', async () => {
    const page = await newPage(browser.context);
    const renames = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/opencode/rename-model') renames.push(r.postDataJSON()); });
    await page.goto(`${gw.url}/models`);
    const entry = page.locator('[data-entry="loc-m"]');
    await entry.getByRole('button', { name: 'Open row' }).click();
    await entry.getByLabel('Rename for clients').fill('my-loc');
    await entry.getByRole('button', { name: 'Save' }).click();
    const renamed = page.locator('[data-entry="my-loc"]');
    const offer = (from, to) => `OpenCode is configured with the old id ${from}. Update it to ${to} so OpenCode keeps working.`;
    await renamed.getByText(offer('loc-m', 'my-loc')).waitFor();
    await renamed.getByRole('button', { name: 'Update OpenCode' }).click();
    await renamed.getByText('Updated 1 model id in OpenCode.', { exact: true }).waitFor();
    assert.deepEqual(renames, [{ from: 'loc-m', to: 'my-loc', prefix: false }]);
    assert.deepEqual(modelIds(), ['loc-m__x', 'my-loc', 'vl2__v1m', 'vl2__v2m']);
    await screenshot(page, 'models-opencode-hint');

    // Back to the canonical id: offered again, dismissed, nothing sent.
    await renamed.getByLabel('Rename for clients').fill('');
    await renamed.getByRole('button', { name: 'Save' }).click();
    const reset = page.locator('[data-entry="loc-m"]');
    await reset.getByText('Reset to default').waitFor();
    await reset.getByText(offer('my-loc', 'loc-m')).waitFor();
    await reset.getByRole('button', { name: 'Dismiss' }).click();
    await reset.getByText(offer('my-loc', 'loc-m')).waitFor({ state: 'detached' });
    assert.equal(renames.length, 1);
    assert.deepEqual(modelIds(), ['loc-m__x', 'my-loc', 'vl2__v1m', 'vl2__v2m']);
    assert.deepEqual(page.unexpected(), []);
    await page.close();
  });

  test('Models: Add to OpenCode asks for the provider first, then adds the model with its limits, then updates it', async () => {
    const saved = readConfig();
    writeConfig({ provider: {} });
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/models`);
    const entry = page.locator('[data-entry="vl__v1m"]');
    await entry.getByRole('button', { name: 'Open row' }).click();
    await entry.getByRole('button', { name: 'Add to OpenCode' }).click();
    await entry.getByText('The orvane-desktop provider is not configured yet. Go to Providers to set it up first.').waitFor();
    await entry.getByRole('button', { name: 'Dismiss', exact: true }).click();
    await entry.getByText(/not configured yet/).waitFor({ state: 'detached' });
    await page.close();

    writeConfig(saved);
    const again = await newPage(browser.context);
    const calls = [];
    again.on('request', (r) => { if (new URL(r.url()).pathname === '/api/opencode/configure-model') calls.push(r.postDataJSON()); });
    await again.goto(`${gw.url}/models`);
    const row = again.locator('[data-entry="vl__v1m"]');
    await row.getByRole('button', { name: 'Open row' }).click();
    await row.getByRole('button', { name: 'Add to OpenCode' }).click();
    await row.getByText('Add "vl__v1m" to orvane-desktop in your OpenCode config?').waitFor();
    await row.getByRole('button', { name: 'Cancel', exact: true }).click();
    assert.deepEqual(calls, []);
    await row.getByRole('button', { name: 'Add to OpenCode' }).click();
    await row.getByRole('button', { name: 'Yes, add it' }).click();
    // The result line carries its own Dismiss button.
    await row.getByText(/^Added to OpenCode/).waitFor();
    assert.deepEqual(calls, [{ model_name: 'vl__v1m', display_name: 'v1m', context: 131072, max_tokens: 16384 }]);
    assert.deepEqual(readConfig().provider[PROVIDER].models['vl__v1m'], { limit, name: 'v1m' });
    await row.getByRole('button', { name: 'Add to OpenCode' }).click();
    await row.getByRole('button', { name: 'Yes, add it' }).click();
    await row.getByText(/^Updated in OpenCode/).waitFor();
    await row.getByRole('button', { name: 'Dismiss', exact: true }).click();
    await row.getByText(/^Updated in OpenCode/).waitFor({ state: 'detached' });
    assert.deepEqual(again.unexpected(), []);
    await again.close();
  });
});
