// The Settings page in a browser against the real gateway: a stored port
// outside the allowed range cannot be saved; a valid one is stored with the
// network choice and handed to the companion; stored contexts show as the
// nearest choice. The inference-engine defaults follow the two-request memory
// cap, are written in order and handed over with the action; downloaded model
// files are listed and removed.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, truncateSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startGateway, waitFor } from './harness.mjs';
import { NATIVE_NAVIGATION, browserMissing, closeSuite, nativeActions, newPage, openBrowser, screenshot } from './browser.mjs';

describe('Settings page', { skip: browserMissing }, () => {
  let gw;
  let browser;
  const put = (key, value) => fetch(`${gw.url}/api/settings/${key}`, {
    method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ value }),
  });
  const setting = async (key) => (await (await fetch(`${gw.url}/api/settings/${key}`)).json()).value;

  before(async () => {
    gw = await startGateway();
    browser = await openBrowser();
    for (const [k, v] of [['desktop.port', 80], ['desktop.inference.context_size', 48000]]) {
      assert.equal((await put(k, v)).status, 200);
    }
  });

  after(() => closeSuite(browser, gw));

  test('binding: port 80 refused, 8282 on the local network stored and sent', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/settings`);
    const port = page.getByLabel('Port');
    await page.waitForFunction(() => document.querySelector('input[aria-label="Port"]')?.value === '80');
    // The stored 48000 is as near to 32K as to 64K: 64K wins the tie.
    await page.getByTestId('context-choices').getByRole('button', { name: '64K', pressed: true }).waitFor();
    await screenshot(page, 'settings');

    await page.getByRole('button', { name: 'Save Binding' }).click();
    assert.equal(await page.getByTestId('binding-note').innerText(), 'Choose a port from 1024 to 65535.');
    assert.deepEqual(await nativeActions(page), []);
    assert.equal(await setting('desktop.port'), 80);

    await page.getByRole('radio', { name: /Local Network/ }).click();
    await port.fill('8282');
    await page.getByRole('button', { name: 'Save Binding' }).click();
    await page.getByText('Saved. Orvane applies this after the desktop app restarts.').waitFor();
    assert.deepEqual(await nativeActions(page), ['orvane://desktop-network?mode=network&port=8282']);
    assert.equal(await setting('desktop.network_mode'), 'network');
    assert.equal(await setting('desktop.port'), 8282);
    assert.deepEqual(page.unexpected(NATIVE_NAVIGATION), []);
    await page.close();
  });

  test('memory: Settings and the Model Shop show the host read-out of this machine', async () => {
    const { totalRamGb } = await (await fetch(`${gw.url}/api/system-info`)).json();
    assert.ok(totalRamGb > 0);
    // Hardware facts stored by the companion do not outvote the read-out.
    assert.equal((await put('hw.system_info', { total_ram_gb: totalRamGb + 8 })).status, 200);
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/settings`);
    const engine = page.locator('section', { hasText: 'Defaults used when Orvane runs local models' });
    await engine.getByRole('radio', { name: '2 requests' }).click();
    await engine.getByText(new RegExp(`Two request mode is capped at \\d+K on this ${totalRamGb} GB Mac\\.$`)).waitFor();
    await page.goto(`${gw.url}/models`);
    await page.getByRole('button', { name: /^Model Shop/ }).click();
    await page.getByRole('dialog', { name: 'Model Shop' })
      .getByText(`Be your own provider — models run entirely on this Mac. · Your Mac: ${totalRamGb} GB RAM`).waitFor();
    await page.close();
    assert.equal((await fetch(`${gw.url}/api/settings/hw.system_info`, { method: 'DELETE' })).status, 200);
  });

  test('inference engine: the two-request cap on an 18 GB Mac, the memory mode, the writes and the action', async () => {
    for (const [k, v] of [
      ['hw.system_info', { total_ram_gb: 64 }],
      ['desktop.inference.context_size', 132000],
      ['desktop.inference.parallel_slots', 2],
      ['desktop.inference.server', 'mainline'],
      ['desktop.inference.cache_k', 'bf16'],
      ['desktop.inference.cache_v', 'q8_0'],
    ]) {
      assert.equal((await put(k, v)).status, 200);
    }
    const page = await newPage(browser.context);
    const writes = [];
    page.on('request', (r) => {
      if (r.method() === 'PUT') writes.push([decodeURIComponent(new URL(r.url()).pathname.slice('/api/settings/'.length)), r.postDataJSON().value]);
    });
    // The host read-out stands for an 18 GB Mac; it, not the stored 64, decides.
    await page.route('**/api/system-info', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ totalRamBytes: 18 * 2 ** 30, totalRamGb: 18 }) }));
    await page.goto(`${gw.url}/settings`);
    const engine = page.locator('section', { hasText: 'Defaults used when Orvane runs local models' });
    const choices = engine.getByTestId('context-choices');
    const slider = engine.getByLabel('Memory Window');
    await engine.getByText('Larger windows let the model read more text, but use more memory. Two request mode is capped at 64K on this 18 GB Mac.').waitFor();
    const disabled = async () => choices.getByRole('button').evaluateAll((bs) => bs.filter((b) => b.disabled).map((b) => b.textContent));
    assert.deepEqual(await disabled(), ['80K', '100K', '132K']);
    assert.equal(await slider.getAttribute('max'), '2');
    // bf16 keys: full precision.
    assert.equal(await engine.getByRole('radio', { name: /^Full precision/ }).getAttribute('aria-checked'), 'true');
    assert.equal(await engine.getByRole('radio', { name: '2 requests' }).getAttribute('aria-checked'), 'true');

    // The stored 132K is above the cap for two requests: nothing is sent.
    await engine.getByRole('button', { name: 'Save Inference Engine' }).click();
    assert.equal(await engine.getByTestId('engine-note').innerText(), 'Two requests are limited to 64K on this 18 GB Mac.');
    assert.deepEqual(writes, []);
    assert.deepEqual(await nativeActions(page), []);

    // One request opens every window; back to two lowers the window to the cap.
    await engine.getByRole('radio', { name: '1 request' }).click();
    assert.deepEqual(await disabled(), []);
    assert.equal(await slider.getAttribute('max'), '5');
    await engine.getByText('Larger windows let the model read more text, but use more memory.', { exact: true }).waitFor();
    await choices.getByRole('button', { name: '132K' }).click();
    await engine.getByRole('radio', { name: '2 requests' }).click();
    await choices.getByRole('button', { name: '64K', pressed: true }).waitFor();
    await screenshot(page, 'settings-inference');

    await engine.getByRole('button', { name: 'Save Inference Engine' }).click();
    await engine.getByText('Saved. Orvane downloads the selected Inference Server if needed and restarts running local models.').waitFor();
    assert.deepEqual(writes, [
      ['desktop.inference.context_size', 64000],
      ['desktop.inference.gpu_layers', 99],
      ['desktop.inference.parallel_slots', 2],
      ['desktop.inference.server', 'mainline'],
      ['desktop.inference.cache_k', 'f16'],
      ['desktop.inference.cache_v', 'f16'],
    ]);
    assert.deepEqual(await nativeActions(page), [
      'orvane://inference-engine?context=64000&parallel=2&server=mainline&cacheK=f16&cacheV=f16',
    ]);
    for (const [k, v] of writes) assert.deepEqual(await setting(k), v);

    // A write that fails is reported at the top; the others and the action
    // still follow. (Input after an orvane: navigation is dispatched directly.)
    writes.length = 0;
    await page.route('**/api/settings/desktop.inference.server', (route) =>
      route.request().method() === 'PUT' ? route.fulfill({ status: 500, body: '' }) : route.continue());
    await engine.getByRole('radio', { name: /^Maximum savings/ }).dispatchEvent('click');
    await engine.getByRole('button', { name: 'Save Inference Engine' }).dispatchEvent('click');
    await page.getByRole('alert').getByText('Failed to save: API error 500', { exact: true }).waitFor();
    await waitFor(async () => (await nativeActions(page)).length === 2, 5000);
    assert.equal((await nativeActions(page))[1],
      'orvane://inference-engine?context=64000&parallel=2&server=turboquant&cacheK=q8_0&cacheV=turbo3');
    assert.deepEqual(writes.map(([k]) => k), [
      'desktop.inference.context_size', 'desktop.inference.gpu_layers', 'desktop.inference.parallel_slots',
      'desktop.inference.server', 'desktop.inference.cache_k', 'desktop.inference.cache_v',
    ]);
    assert.equal(await setting('desktop.inference.server'), 'mainline');
    assert.equal(await setting('desktop.inference.cache_v'), 'turbo3');
    assert.deepEqual(page.unexpected(NATIVE_NAVIGATION, /response: 500 \/api\/settings\/desktop\.inference\.server/, /status of 500/), []);
    await page.close();
  });

  test('downloaded models: sizes, the total, a failed and a confirmed removal', async () => {
    const models = path.join(path.dirname(gw.db), '.local/share/orvane/models/llamacpp');
    for (const [id, bytes] of [['m-one', 2_500_000], ['m-two', 1_500_000_000]]) {
      mkdirSync(path.join(models, id), { recursive: true });
      writeFileSync(path.join(models, id, 'model.gguf'), '');
      truncateSync(path.join(models, id, 'model.gguf'), bytes); // sparse: no disk used
    }
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/settings`);
    const panel = page.locator('section', { hasText: 'Downloaded models' });
    await panel.getByText('1.5 GB on disk', { exact: true }).waitFor();
    const row = (id) => panel.locator('li', { hasText: id });
    await row('m-one').getByText('llamacpp · 3 MB', { exact: true }).waitFor();
    await row('m-two').getByText('llamacpp · 1.5 GB', { exact: true }).waitFor();
    await screenshot(page, 'settings-models');

    await row('m-one').getByRole('button', { name: 'Remove' }).click();
    await row('m-one').getByRole('button', { name: 'Cancel' }).click();
    await row('m-one').getByRole('button', { name: 'Remove' }).click();
    await page.route('**/api/local-models/m-one', (route) => route.fulfill({ status: 500, body: '' }));
    await row('m-one').getByRole('button', { name: 'Confirm delete' }).click();
    await panel.getByText('API error 500', { exact: true }).waitFor();
    assert.ok(existsSync(path.join(models, 'm-one')));
    await page.unroute('**/api/local-models/m-one');

    await row('m-one').getByRole('button', { name: 'Confirm delete' }).click();
    await waitFor(async () => (await row('m-one').count()) === 0, 10000);
    assert.equal(existsSync(path.join(models, 'm-one')), false);
    await row('m-two').getByRole('button', { name: 'Remove' }).click();
    await row('m-two').getByRole('button', { name: 'Confirm delete' }).click();
    await panel.getByText('No downloaded models yet. Use the Model Shop in Providers to add some.').waitFor();
    assert.deepEqual(page.unexpected(/response: 500 \/api\/local-models\/m-one/, /status of 500/), []);
    await page.close();
  });
});
