// The Settings page in a browser against the real gateway: a stored port
// outside the allowed range cannot be saved; a valid one is stored with the
// network choice and handed to the companion; stored contexts show as the
// nearest choice.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startGateway } from './harness.mjs';
import { NATIVE_NAVIGATION, browserMissing, nativeActions, newPage, openBrowser, screenshot } from './browser.mjs';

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

  after(async () => {
    await browser?.close();
    const r = await gw?.stop();
    assert.equal(r?.code, 0);
  });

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
});
