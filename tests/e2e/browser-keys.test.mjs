// The API Keys page in a browser against the real gateway: a new key's
// secret is shown once and works on /v1 at once; the quota panel shows the
// gateway's not-found answer and stays open; a revoked key is refused.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startGateway } from './harness.mjs';
import { browserMissing, closeSuite, newPage, openBrowser, screenshot } from './browser.mjs';

const models = (gw, key) => fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${key}` } });

describe('API Keys page', { skip: browserMissing }, () => {
  let gw;
  let browser;

  before(async () => {
    gw = await startGateway();
    browser = await openBrowser();
  });

  after(() => closeSuite(browser, gw));

  test('create, quota, revoke', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/keys`);
    await page.getByText('No API keys yet').waitFor();
    await page.getByText('Connect your client').waitFor();
    const config = await (await fetch(`${gw.url}/api/config`)).json();
    assert.equal(await page.getByTestId('openai-endpoint').innerText(), `${config.proxyUrl}/v1`);
    assert.equal(await page.getByTestId('anthropic-endpoint').innerText(), config.proxyUrl);
    await screenshot(page, 'keys');

    await page.getByRole('button', { name: 'New Key' }).click();
    const create = page.getByRole('button', { name: 'Create', exact: true });
    assert.equal(await create.isDisabled(), true);
    await page.getByPlaceholder('Key name (e.g. n8n, opencode, cursor)').fill('  e2e client  ');
    await create.click();
    await page.getByText('Store this key now — it will not be shown again.').waitFor();
    const secret = await page.getByTestId('new-key').innerText();
    assert.match(secret, /^sk-orvane-[0-9a-f]{32}$/);
    // The snippets of the creation panel carry the new key.
    assert.match(await page.getByTestId('snippet').innerText(), new RegExp(`"apiKey": "${secret}"`));
    assert.equal((await models(gw, secret)).status, 200);
    await page.getByRole('row').filter({ hasText: 'e2e client' }).waitFor();
    const keys = await (await fetch(`${gw.url}/api/keys`)).json();
    assert.deepEqual(keys.map((k) => k.name), ['e2e client']);

    await page.getByRole('button', { name: 'Done' }).click();
    assert.equal(await page.getByText(secret).count(), 0);

    // The quota write goes to a route the gateway does not serve.
    await page.getByRole('button', { name: 'Quota' }).click();
    const panel = page.getByTestId('quota-panel');
    await panel.waitFor();
    assert.equal(await panel.getByLabel('Monthly tokens').inputValue(), '');
    await panel.getByLabel('Monthly tokens').fill('3');
    assert.equal(await panel.getByTestId('quota-figures').innerText(),
      'Current saved: unlimited · Derived weekly: 1 M · 5h: 100 K');
    const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/api/keys/${keys[0].id}/quota`));
    await panel.getByRole('button', { name: 'Save' }).click();
    assert.deepEqual(JSON.parse((await put).postData()), { monthly_tokens: 3_000_000 });
    await panel.getByRole('alert').waitFor();
    assert.equal(await panel.getByRole('alert').innerText(),
      `No such endpoint: /api/keys/${keys[0].id}/quota. Check the path — note that Anthropic clients append ` +
      '/v1/messages to ANTHROPIC_BASE_URL, so the base must NOT already end in /v1.');
    assert.equal(await panel.isVisible(), true);
    await screenshot(page, 'keys-quota');
    await panel.getByRole('button', { name: 'Close' }).click();

    await page.getByRole('button', { name: 'Revoke key' }).click();
    await page.getByText('Revoke?').waitFor();
    await page.getByRole('button', { name: 'Yes, revoke' }).click();
    await page.getByText('No API keys yet').waitFor();
    assert.equal((await models(gw, secret)).status, 401);

    // Only the failures this flow provokes: the single-key read (a path that
    // takes no GET) and the quota write.
    assert.deepEqual(page.unexpected(
      new RegExp(`response: (404|405) /api/keys/${keys[0].id}(/quota)?$`),
      /Failed to load resource: the server responded with a status of (404|405)/,
    ), []);
    await page.close();
  });
});
