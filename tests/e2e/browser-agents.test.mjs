// The Agents page in a browser against the real gateway, on a machine with
// neither Hermes Agent nor OpenCode: installing Hermes asks first and then
// hands the install to the companion; launching OpenCode reports that it is
// missing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startGateway } from './harness.mjs';
import { NATIVE_NAVIGATION, browserMissing, nativeActions, newPage, openBrowser, screenshot } from './browser.mjs';

describe('Agents page', { skip: browserMissing }, () => {
  let gw;
  let browser;

  before(async () => {
    // No login shell and no opencode on the search path.
    gw = await startGateway({ env: { PATH: '/usr/bin:/bin', SHELL: '/bin/false' } });
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    const r = await gw?.stop();
    assert.equal(r?.code, 0);
  });

  test('install Hermes through the companion; OpenCode missing', async () => {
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

    await page.getByRole('button', { name: 'Launch OpenCode' }).click();
    await page.getByText('OpenCode not found — install it first.').waitFor();
    assert.deepEqual(page.unexpected(
      NATIVE_NAVIGATION,
      /^response: 404 \/api\/(hermes-agent|opencode-agent|chat\/models)/,
    ), []);
    await page.close();
  });
});
