// The Chat page in a browser against the real gateway and a fake upstream:
// an answer, a failing request that takes its prompt back out of the
// history, and the limits of what is sent (50) and kept (100).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { completion, json, startGateway, startUpstream, waitFor } from './harness.mjs';
import { browserMissing, closeSuite, newPage, openBrowser, screenshot } from './browser.mjs';

describe('Chat page', { skip: browserMissing }, () => {
  let up;
  let gw;
  let browser;
  const state = { fail: false };

  before(async () => {
    up = await startUpstream({
      'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'echo' }] }),
      'POST /v1/chat/completions': (req, res, body) => (state.fail
        ? json(res, 500, { error: { message: 'upstream exploded', type: 'server_error' } })
        : json(res, 200, completion(body.model, `echo: ${body.messages.at(-1).content} (${body.messages.length})`))),
    });
    gw = await startGateway({
      setup: `INSERT INTO backends (id, name, type, base_url, default_model) VALUES ('b1', 'fake', 'openai', '${up.url}', 'echo');`,
    });
    await waitFor(async () => {
      const models = await (await fetch(`${gw.url}/api/chat/models`)).json();
      return models.some((m) => m.id === 'fake' && m.isHealthy);
    }, 30000, () => gw.log());
    browser = await openBrowser();
  });

  after(() => closeSuite(browser, gw, up));

  const input = (page) => page.getByPlaceholder('Ask anything...');
  const texts = (page) => page.getByTestId('message-text').allInnerTexts();

  test('an answer, then a failure that removes the prompt', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/chat`);
    await page.getByText('Send a prompt to test this model.').waitFor();
    await page.getByTestId('chat-model').getByText('fake', { exact: true }).waitFor();
    await page.getByText('fake · cloud').waitFor();

    await input(page).fill('hello there');
    await input(page).press('Enter');
    await page.getByText('echo: hello there (1)').waitFor();
    assert.deepEqual(await texts(page), ['hello there', 'echo: hello there (1)']);
    const sent = up.requests.filter((r) => r.path === '/v1/chat/completions').at(-1).body;
    assert.equal(sent.stream, false);
    assert.deepEqual(sent.messages, [{ role: 'user', content: 'hello there' }]);
    await screenshot(page, 'chat');

    state.fail = true;
    await input(page).fill('this one fails');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByTestId('chat-error').waitFor();
    assert.equal(await page.getByTestId('chat-error').innerText(), 'upstream exploded');
    assert.deepEqual(await texts(page), ['hello there', 'echo: hello there (1)']);
    assert.equal(await input(page).inputValue(), '');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('orvane_chat_messages')));
    assert.deepEqual(stored.map((m) => m.content), ['hello there', 'echo: hello there (1)']);
    assert.deepEqual(stored.map((m) => m.model ?? null), [null, 'fake']);
    state.fail = false;

    // Both requests reach the Usage page's request log, the failure tinted.
    await waitFor(async () => (await (await fetch(`${gw.url}/api/logs?limit=50`)).json()).length === 2, 10000);
    await page.goto(`${gw.url}/usage`);
    const rows = page.getByTestId('log-row');
    await rows.nth(1).waitFor();
    assert.match(await rows.nth(0).innerText(), /fake[\s\S]*500/);
    assert.match(await rows.nth(1).innerText(), /fake[\s\S]*200/);
    assert.equal(await page.getByTestId('cell-Errors').locator('p').nth(1).innerText(), '1');
    await rows.nth(1).click();
    await page.getByText('Prompt', { exact: true }).waitFor();
    await screenshot(page, 'usage-log');
    assert.deepEqual(page.unexpected(/response: 500 \/api\/chat\/completions/, /status of 500/), []);
    await page.close();
  });

  test('the last 50 messages are sent and the last 100 kept', async () => {
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/chat`);
    await page.evaluate(() => {
      const history = Array.from({ length: 120 }, (_, i) => ({
        id: `seed-${i}`, role: i % 2 ? 'assistant' : 'user', content: `old ${i}`, ...(i % 2 ? { model: 'fake' } : {}),
      }));
      localStorage.setItem('orvane_chat_messages', JSON.stringify(history));
    });
    await page.reload();
    await page.getByText('old 119', { exact: true }).waitFor();
    await input(page).fill('newest');
    await input(page).press('Enter');
    await page.getByText('echo: newest (50)').waitFor();
    const sent = up.requests.filter((r) => r.path === '/v1/chat/completions').at(-1).body;
    assert.equal(sent.messages.length, 50);
    assert.deepEqual(sent.messages[0], { role: 'assistant', content: 'old 71' });
    assert.deepEqual(sent.messages.at(-1), { role: 'user', content: 'newest' });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('orvane_chat_messages')));
    assert.equal(stored.length, 100);
    assert.equal(stored[0].content, 'old 22');
    assert.equal(stored.at(-1).content, 'echo: newest (50)');

    await page.getByRole('button', { name: 'Clear' }).click();
    await page.getByText('Send a prompt to test this model.').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('orvane_chat_messages')), null);
    assert.deepEqual(page.unexpected(), []);
    await page.close();
  });
});
