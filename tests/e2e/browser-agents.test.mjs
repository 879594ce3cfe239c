// The Agents page in a browser against the real gateway: on a machine with
// neither Hermes Agent nor OpenCode, installing Hermes asks first and then
// hands the install to the companion and the OpenCode card says that it is
// missing; with Hermes installed and a local model running, "Use" points
// Hermes' configuration at the gateway with a new key.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { json, startGateway, startUpstream, waitFor } from './harness.mjs';
import { NATIVE_NAVIGATION, browserMissing, closeSuite, nativeActions, newPage, openBrowser, screenshot } from './browser.mjs';

describe('Agents page', { skip: browserMissing }, () => {
  let gw;
  let up;
  let browser;

  before(async () => {
    up = await startUpstream({
      'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'qwen' }] }),
    });
    // No login shell and no opencode on the search path.
    gw = await startGateway({ env: { PATH: '/usr/bin:/bin', SHELL: '/bin/false' } });
    browser = await openBrowser();
  });

  after(() => closeSuite(browser, gw, up));

  test('install Hermes through the companion; the OpenCode card as the lookup finds it', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/agent`);
    await page.getByText('Download a model first').waitFor();
    await screenshot(page, 'agents');

    await page.getByRole('button', { name: 'Install Hermes' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Install Hermes Agent').waitFor();
    assert.deepEqual(await nativeActions(page), []);
    await dialog.getByRole('button', { name: 'Install' }).click();
    await page.getByRole('button', { name: 'Starting…' }).waitFor();
    assert.deepEqual(await nativeActions(page), ['orvane://install-hermes']);

    // The gateway's own lookup decides the card: a machine may have an
    // opencode program where the lookup finds it despite the bare PATH.
    const { installed } = await (await fetch(`${gw.url}/api/opencode-agent/status`)).json();
    if (installed) {
      await page.getByRole('button', { name: /^(Launch|Open) OpenCode$/ }).waitFor();
    } else {
      await page.getByText('OpenCode is not installed').waitFor();
      // The page tried to open an orvane: address above, after which headless
      // chromium delivers no more input to it: the click is dispatched.
      await page.getByRole('button', { name: 'opencode.ai' }).dispatchEvent('click');
      await waitFor(async () => (await nativeActions(page)).length === 2, 5000);
      assert.deepEqual(await nativeActions(page), [
        'orvane://install-hermes', 'orvane://open-url?url=https%3A%2F%2Fopencode.ai',
      ]);
    }
    assert.deepEqual(page.unexpected(NATIVE_NAVIGATION), []);
    await page.close();
  });

  test('Hermes "Use" writes its configuration in the home folder', async () => {
    const home = path.dirname(gw.db);
    mkdirSync(path.join(home, '.hermes', 'hermes-agent'), { recursive: true });
    const created = await fetch(`${gw.url}/api/backends`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'qwen-local', type: 'llamacpp', base_url: up.url }),
    });
    assert.equal(created.status, 200, await created.text());
    await waitFor(async () => {
      const models = await (await fetch(`${gw.url}/api/chat/models`)).json();
      return models.some((m) => m.provider === 'qwen-local' && m.isHealthy);
    }, 40000, () => gw.log());

    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/agent`);
    await page.getByText('No main model set yet').waitFor();
    const model = await page.locator('#hermes-model').inputValue();
    await page.getByRole('button', { name: 'Use', exact: true }).click();
    await page.getByText(`Main model: ${model}`).waitFor();
    await page.getByRole('button', { name: 'In use' }).waitFor();
    await screenshot(page, 'agents-hermes');

    const config = readFileSync(path.join(home, '.hermes', 'config.yaml'), 'utf8');
    const key = config.match(/api_key: (sk-orvane-[0-9a-f]{32})/)?.[1];
    assert.ok(key, config);
    assert.match(config, new RegExp(`^model:\n  default: ${model}\n  provider: custom\n  base_url: "${gw.url}/v1"\n`));
    const keys = await (await fetch(`${gw.url}/api/keys`)).json();
    assert.deepEqual(keys.map((k) => k.name), ['Hermes Agent']);
    assert.equal((await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${key}` } })).status, 200);
    assert.deepEqual(page.unexpected(), []);
    await page.close();
  });
});
