// The Usage page in a browser against the real gateway, seeded with real
// requests through /v1 to a fake upstream: the summary strip against the
// gateway's own read-outs, the charts and breakdowns, the request log with
// its failed row, paging, the inline and full-window details, and the range
// choice re-reading every range-bound route.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { chunk, completion, json, sse, startGateway, startUpstream, waitFor } from './harness.mjs';
import { browserMissing, closeSuite, newPage, openBrowser, screenshot } from './browser.mjs';

const LONG = 'x'.repeat(900);

describe('Usage page', { skip: browserMissing }, () => {
  let gw;
  let up;
  let browser;
  let key;

  const chat = (body) => fetch(`${gw.url}/v1/chat/completions`, {
    method: 'POST',
    headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'loc', ...body }),
  });
  const api = async (p) => (await fetch(`${gw.url}${p}`)).json();

  before(async () => {
    up = await startUpstream({
      'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'loc' }] }),
      'POST /v1/chat/completions': (req, res, body) => {
        const text = body.messages.at(-1).content;
        if (text === 'fail') return json(res, 500, { error: { message: 'upstream exploded', type: 'server_error' } });
        if (body.stream) {
          return sse(res, [
            chunk(body.model, 'a'), chunk(body.model, 'b'), chunk(body.model, 'c'), chunk(body.model, 'd'),
            chunk(body.model, null), { ...chunk(body.model, null), choices: [], usage: { prompt_tokens: 5, completion_tokens: 4, total_tokens: 9 } },
            '[DONE]',
          ]);
        }
        return json(res, 200, completion(body.model, `echo ${text.length}`));
      },
    });
    // Prompts and responses are stored only when asked for.
    gw = await startGateway({ env: { ORVANE_AUDIT_STORE_PROMPTS: '1' } });
    const created = await fetch(`${gw.url}/api/backends`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'loc', type: 'llamacpp', base_url: up.url }),
    });
    assert.equal(created.status, 200, await created.text());
    ({ key } = await (await fetch(`${gw.url}/api/keys`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ name: 'usage-e2e' }),
    })).json());
    // A refresh probes the backend at once instead of waiting for the monitor.
    assert.equal((await fetch(`${gw.url}/api/backends/loc/refresh`, { method: 'POST' })).status, 200);
    await waitFor(async () => (await api('/api/servers')).every((s) => s.is_healthy), 40000, () => gw.log());

    // 52 plain requests, then (newest last) a failure, a long prompt, a
    // short one and a stream.
    for (let i = 0; i < 52; i += 1) assert.equal((await chat({ messages: [{ role: 'user', content: `hello ${i}` }] })).status, 200);
    assert.ok((await chat({ messages: [{ role: 'user', content: 'fail' }] })).status >= 400);
    assert.equal((await chat({ messages: [{ role: 'user', content: LONG }] })).status, 200);
    const short = await chat({ messages: [{ role: 'system', content: 'be brief' }, { role: 'user', content: 'short one' }] });
    assert.equal(short.status, 200);
    const stream = await chat({ stream: true, messages: [{ role: 'user', content: 'stream it' }] });
    assert.equal(stream.status, 200);
    await stream.text();
    await waitFor(async () => (await api('/api/logs?limit=1')).at(0)?.seq === 56, 20000, () => gw.log());
    browser = await openBrowser();
  });

  after(() => closeSuite(browser, gw, up));

  const cell = (page, label) => page.getByTestId(`cell-${label}`);

  test('summary strip, charts, breakdowns and the request log with its failed row', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/usage`);
    const rows = page.getByTestId('log-row');
    await rows.first().waitFor();
    const stats = await api('/api/stats?range=24h');
    const latency = await api('/api/metrics/latency?range=24h');

    await cell(page, 'Tokens').getByText(String(stats.summary.tokens), { exact: true }).waitFor();
    await cell(page, 'Requests').getByText(stats.summary.requests.toLocaleString('en-US'), { exact: true }).waitFor();
    assert.equal(stats.summary.requests, 56);
    await cell(page, 'Errors').getByText('non-2xx responses').waitFor();
    assert.equal(await cell(page, 'Errors').locator('p').nth(1).innerText(), '1');
    await cell(page, 'Providers').getByText('1 / 1', { exact: true }).waitFor();
    await cell(page, 'Providers').getByText('all healthy').waitFor();
    await cell(page, 'Top client').getByText('usage-e2e', { exact: true }).waitFor();
    await cell(page, 'Top client').getByText(`${latency.by_client[0].requests} requests`).waitFor();
    await cell(page, 'Top model').locator(`[title="${stats.by_model[0].name}"]`).waitFor();
    await cell(page, 'Avg latency').getByText('weighted across backends').waitFor();
    assert.match(await cell(page, 'Avg latency').locator('p').nth(1).innerText(), /^(\d+ms|\d+\.\ds)$/);
    await cell(page, 'Avg speed').getByText('gen rate').waitFor();

    // Both charts draw the buckets.
    for (const title of ['Token usage', 'Requests · tokens (line)']) {
      await page.locator('section', { hasText: title }).locator('svg.recharts-surface').first().waitFor();
    }
    // Breakdowns name the model, the backend and the key.
    for (const [title, name] of [['By model', stats.by_model[0].name], ['By backend', 'loc'], ['By API key', 'usage-e2e']]) {
      const panel = page.locator('section', { has: page.getByRole('heading', { name: title, exact: true }) });
      await panel.getByRole('cell', { name: new RegExp(`^${name}`) }).first().waitFor();
      assert.equal(await panel.getByText('est. cost').getAttribute('title'),
        "Cost is a token-based estimate from provider rates and/or local cloud-equivalent assumptions — not a billing invoice. Rows with no price on record show '—'.");
    }

    // The log: newest first, 50 to a page.
    await page.getByText('50 entries · click a row to view prompt').waitFor();
    assert.equal(await rows.count(), 50);
    const seqs = await rows.evaluateAll((trs) => trs.map((tr) => Number(tr.children[1].textContent)));
    assert.deepEqual(seqs, Array.from({ length: 50 }, (_, i) => 56 - i));
    const row = (seq) => rows.filter({ has: page.locator('td:nth-child(2)', { hasText: new RegExp(`^${seq}$`) }) });
    const cells = (seq) => row(seq).locator('td').allInnerTexts();
    // The stream has a decode window; a buffered answer arrives at once and has no rate.
    const streamed = await cells(56);
    assert.match(streamed[10], /^\d+(\.\d)?$/);
    assert.equal(streamed[7], '4');
    const plain = await cells(55);
    assert.deepEqual(plain.slice(3, 8), ['loc', 'loc', 'usage-e2e', '7', '3']);
    assert.equal(plain[10], '—');
    assert.match(plain[2], /^\d+(s|m) ago$/);
    // The failure is tinted and counted.
    assert.match(await row(53).getAttribute('class'), /bg-rose-500/);
    assert.match((await cells(53))[11], /5\d\d/);
    assert.doesNotMatch(await row(52).getAttribute('class'), /bg-rose-500/);
    await screenshot(page, 'usage-full');
    assert.deepEqual(page.unexpected(), []);
    await page.close();
  });

  test('paging, inline and full-window details', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/usage`);
    const rows = page.getByTestId('log-row');
    await rows.first().waitFor();
    const row = (seq) => rows.filter({ has: page.locator('td:nth-child(2)', { hasText: new RegExp(`^${seq}$`) }) });
    const previous = page.getByRole('button', { name: '← Previous' });
    const next = page.getByRole('button', { name: 'Next →' });
    await page.getByText('Page 1', { exact: true }).waitFor();
    assert.equal(await previous.isDisabled(), true);

    // A short detail opens under its row; a second click closes it.
    const details = [];
    page.on('request', (r) => { if (/^\/api\/logs\/\d+$/.test(new URL(r.url()).pathname)) details.push(r.url()); });
    await row(55).click();
    const inline = page.locator('tr', { hasText: 'Raw JSON' });
    await inline.getByText(/^\d+ chars$/).waitFor();
    await inline.getByText('be brief', { exact: true }).waitFor();
    await inline.getByText('short one', { exact: true }).waitFor();
    await inline.getByText('System', { exact: true }).waitFor();
    await inline.getByText('echo 9', { exact: true }).waitFor();
    await inline.getByRole('button', { name: 'Raw JSON' }).click();
    await inline.getByText('prompt_raw', { exact: true }).waitFor();
    await inline.getByText('response_raw', { exact: true }).waitFor();
    await inline.getByRole('button', { name: 'Raw JSON' }).click();
    await row(55).click();
    await inline.waitFor({ state: 'detached' });
    // Opened again: from the page's own cache.
    await row(55).click();
    await inline.waitFor();
    assert.equal(details.length, 1);
    await row(55).click();

    // More than 800 characters open full-window; Escape closes it.
    await row(54).click();
    const full = page.getByRole('dialog');
    await full.getByRole('heading', { name: 'loc' }).waitFor();
    await full.getByText(/ · loc · 10 tokens · \d+ms · \d+ms ttft$/).waitFor();
    await full.getByText(LONG, { exact: true }).waitFor();
    await screenshot(page, 'usage-detail');
    await page.keyboard.press('Escape');
    await full.waitFor({ state: 'detached' });

    // The failed request's raw view names its error.
    const logged = (await api('/api/logs?limit=50')).find((r) => r.seq === 53);
    const detail = await api(`/api/logs/${logged.id}`);
    assert.ok(detail.error_type, JSON.stringify(detail));
    await row(53).click();
    const failed = page.locator('tr', { hasText: 'Raw JSON' });
    await failed.getByRole('button', { name: 'Raw JSON' }).click();
    await failed.getByText(`${detail.error_type} ${detail.error_message ?? ''}`.trim(), { exact: true }).waitFor();
    await failed.getByRole('button', { name: 'Raw JSON' }).click();
    await row(53).click();

    await next.click();
    await page.getByText('Page 2 (last page)', { exact: true }).waitFor();
    await page.getByText('6 entries · click a row to view prompt').waitFor();
    assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => Number(tr.children[1].textContent))), [6, 5, 4, 3, 2, 1]);
    assert.equal(await next.isDisabled(), true);
    // The error count follows the shown page only.
    assert.equal(await cell(page, 'Errors').locator('p').nth(1).innerText(), '0');
    await cell(page, 'Errors').getByText('all requests ok').waitFor();
    await previous.click();
    await page.getByText('Page 1', { exact: true }).waitFor();
    assert.deepEqual(page.unexpected(), []);
    await page.close();
  });

  test('a range change re-reads metrics, statistics, the log page and latency', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/usage`);
    await page.getByTestId('log-row').first().waitFor();
    await page.getByRole('button', { name: 'Next →' }).click();
    await page.getByText('Page 2 (last page)').waitFor();
    const wanted = [
      '/api/metrics?range=7d', '/api/stats?range=7d', '/api/logs?range=7d&limit=50&offset=0', '/api/metrics/latency?range=7d',
    ];
    const seen = wanted.map((w) => page.waitForRequest((r) => {
      const u = new URL(r.url());
      return `${u.pathname}${u.search}` === w;
    }));
    await page.getByRole('button', { name: '7d', exact: true }).click();
    await Promise.all(seen);
    assert.equal(await page.getByRole('button', { name: '7d', exact: true }).getAttribute('aria-pressed'), 'true');
    // The log itself is not filtered by the range; the page starts again at 1.
    await page.getByText('Page 1', { exact: true }).waitFor();
    assert.equal(await page.getByTestId('log-row').count(), 50);
    assert.deepEqual(page.unexpected(), []);
    await page.close();
  });

  test('a failed statistics read: the cost cell says so, totals come from the metrics', async () => {
    const page = await newPage(browser.context);
    await page.route('**/api/stats?*', (route) => route.fulfill({ status: 500, body: '' }));
    await page.goto(`${gw.url}/usage`);
    const cost = cell(page, 'Est. cost');
    await cost.getByText('stats unavailable').waitFor({ timeout: 60000 });
    assert.equal(await cost.locator('p').nth(1).innerText(), '—');
    assert.equal(await cost.locator('p').nth(1).getAttribute('title'), 'Could not load usage stats — cost estimate unavailable');
    const metrics = await api('/api/metrics?range=24h');
    const sum = (k) => metrics.reduce((a, r) => a + r[k], 0);
    await cell(page, 'Tokens').getByText(String(sum('tokens')), { exact: true }).waitFor();
    await cell(page, 'Requests').getByText(String(sum('requests')), { exact: true }).waitFor();
    await page.locator('section', { hasText: 'By backend' }).getByText('No data yet').waitFor();
    assert.deepEqual(page.unexpected(/response: 500 \/api\/stats/, /status of 500/), []);
    await page.close();
  });
});
