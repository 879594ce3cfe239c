// The console's shell in a browser against the real gateway: document title,
// the navigation and its badges, the power button, client-side navigation
// fetching the page data, and the framework's not-found page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startGateway } from './harness.mjs';
import { browserMissing, closeSuite, newPage, openBrowser, screenshot } from './browser.mjs';

describe('console shell', { skip: browserMissing }, () => {
  let gw;
  let browser;

  before(async () => {
    gw = await startGateway();
    browser = await openBrowser();
  });

  after(() => closeSuite(browser, gw));

  test('dashboard shell, navigation and power button', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/`);
    assert.equal(await page.title(), 'Orvane');
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    assert.match(await page.locator('html').getAttribute('class'), /\bdark\b/);
    const nav = page.locator('header nav').first();
    const links = await nav.locator('a').evaluateAll((as) => as.map((a) => [a.firstChild.textContent, a.getAttribute('href')]));
    assert.deepEqual(links, [
      ['Dashboard', '/'], ['Usage', '/usage'], ['Providers', '/providers'], ['Models', '/models'],
      ['API Keys', '/keys'], ['Chat', '/chat'], ['Agents', '/agent'], ['Settings', '/settings'],
    ]);
    // No backends yet: Providers carries "Set up".
    await nav.getByRole('link', { name: /Providers/ }).getByText('Set up', { exact: true }).waitFor();
    assert.equal(await nav.locator('a[aria-current="page"]').innerText(), 'Dashboard');

    // The power button speaks for this machine's power read-out.
    const power = await (await fetch(`${gw.url}/api/power-state`)).json();
    const label = `Power state: ${power.summary ?? 'Power state unknown'}`;
    await page.getByRole('button', { name: label }).waitFor();

    await page.getByText('No backends configured yet').waitFor();
    await screenshot(page, 'dashboard');
    assert.deepEqual(page.unexpected(), []);
    await page.close();
  });

  test('navigating to Usage fetches its page data, not a new document', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/`);
    await page.getByText('No backends configured yet').waitFor();
    const documents = [];
    const data = [];
    page.on('request', (r) => {
      const p = new URL(r.url()).pathname;
      if (r.resourceType() === 'document') documents.push(p);
      if (p.startsWith('/usage') && p.endsWith('.txt')) data.push(p);
    });
    const txt = page.waitForResponse((r) => new URL(r.url()).pathname === '/usage.txt');
    await page.locator('header nav').first().getByRole('link', { name: 'Usage' }).click();
    const response = await txt;
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/plain');
    await page.getByRole('heading', { name: 'Usage', exact: true }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/usage');
    assert.deepEqual(documents, []);
    assert.equal(await page.locator('header nav a[aria-current="page"]').first().innerText(), 'Usage');
    await screenshot(page, 'usage');
    await page.close();
  });

  test('/404 is the framework not-found page', async () => {
    const page = await newPage(browser.context);
    const r = await page.goto(`${gw.url}/404`);
    assert.equal(r.status(), 200);
    assert.equal(await page.title(), '404: This page could not be found.');
    await page.getByRole('heading', { name: '404' }).waitFor();
    await page.getByText('This page could not be found.').first().waitFor();
    await screenshot(page, 'not-found');
    await page.close();
  });
});
