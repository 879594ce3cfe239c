// The Agents page's OpenCode card in a browser against the real gateway. The
// gateway finds a stand-in `opencode` (tests/fixtures/fake_opencode) through
// its own lookup, as the companion's copy in the data root; the stand-in's
// behaviour is chosen per start through a file the test writes. The agent
// window the page asks for is recorded at the one function that sends native
// actions.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { json, startGateway, startUpstream, waitFor } from './harness.mjs';
import { NATIVE_NAVIGATION, browserMissing, closeSuite, nativeActions, newPage, openBrowser, pauseClock, screenshot } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKE_OPENCODE = path.resolve(here, '../fixtures/fake_opencode');

function refused(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(false); });
    s.once('error', () => resolve(true));
  });
}

const openAgentActions = async (page) => (await nativeActions(page)).filter((a) => a.startsWith('orvane://open-agent'));

describe('Agents page: OpenCode', { skip: browserMissing }, () => {
  let gw;
  let up;
  let browser;
  let home;
  const setMode = (mode) => writeFileSync(path.join(home, 'fake-opencode-mode'), mode);

  before(async () => {
    up = await startUpstream({
      'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'qwen' }] }),
    });
    // No login shell and no opencode on the search path: only the companion's copy.
    gw = await startGateway({ env: { PATH: '/usr/bin:/bin', SHELL: '/bin/false' } });
    home = path.dirname(gw.db);
    const copy = path.join(home, '.local/share/orvane/companions/opencode');
    mkdirSync(path.dirname(copy), { recursive: true });
    writeFileSync(copy, `#!/bin/sh
FAKE_OPENCODE_MODE=$(cat '${home}/fake-opencode-mode' 2>/dev/null || echo normal)
FAKE_OPENCODE_RECORD='${home}/fake-opencode-record.json'
export FAKE_OPENCODE_MODE FAKE_OPENCODE_RECORD
exec '${FAKE_OPENCODE}' "$@"
`);
    chmodSync(copy, 0o755);
    browser = await openBrowser();
  });

  after(async () => {
    await fetch(`${gw.url}/api/opencode-agent/stop`, { method: 'POST' }).catch(() => {});
    await closeSuite(browser, gw, up);
  });

  test('launch opens the agent window with the session, Open reuses it, Stop ends the agent', async () => {
    setMode('normal');
    const page = await newPage(browser.context);
    const starts = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/opencode-agent/start') starts.push(r.method()); });
    await page.goto(`${gw.url}/agent`);
    const card = page.locator('section', { hasText: 'Full coding agent' });
    const workspace = path.join(home, '.local/share/orvane/workspace');
    await card.getByText(workspace, { exact: true }).waitFor();
    // No healthy model yet.
    await card.getByText('No models are running').waitFor();
    assert.equal(await card.getByRole('button', { name: 'Add to OpenCode' }).isDisabled(), true);
    assert.equal(await card.getByRole('button', { name: 'Stop' }).count(), 0);

    await card.getByRole('button', { name: 'Launch OpenCode' }).click();
    await card.getByRole('button', { name: 'Open OpenCode' }).waitFor({ timeout: 60000 });
    const status = await (await fetch(`${gw.url}/api/opencode-agent/status`)).json();
    assert.equal(status.running, true);
    const dir = Buffer.from(workspace).toString('base64');
    assert.equal(status.session_url, `http://127.0.0.1:${status.port}/${dir}/session/ses_fake1`);
    assert.deepEqual(await openAgentActions(page), [`orvane://open-agent?url=${encodeURIComponent(status.session_url)}`]);
    // The gateway started the stand-in it found, in the workspace.
    const record = JSON.parse(readFileSync(path.join(home, 'fake-opencode-record.json'), 'utf8'));
    assert.equal(record.cwd, workspace);
    assert.deepEqual(starts, ['POST']);
    await screenshot(page, 'agents-opencode-running');

    // Headless chromium takes no more input once the page has tried to open
    // an orvane: address (the companion's window cancels that navigation), so
    // the clicks that follow are dispatched directly.
    // Running and ready: Open goes to the agent window at once, without a start.
    await card.getByRole('button', { name: 'Open OpenCode' }).dispatchEvent('click');
    await waitFor(async () => (await openAgentActions(page)).length === 2, 5000);
    assert.equal((await openAgentActions(page))[1], `orvane://open-agent?url=${encodeURIComponent(status.session_url)}`);
    assert.deepEqual(starts, ['POST']);

    await card.getByRole('button', { name: 'Stop' }).dispatchEvent('click');
    await card.getByRole('button', { name: 'Launch OpenCode' }).waitFor();
    assert.equal(await card.getByRole('button', { name: 'Stop' }).count(), 0);
    assert.equal((await (await fetch(`${gw.url}/api/opencode-agent/status`)).json()).running, false);
    await waitFor(() => refused(status.port), 10000, () => 'the agent still accepts connections');
    assert.deepEqual(page.unexpected(NATIVE_NAVIGATION), []);
    await page.close();
  });

  test('an agent that exits after its start shows as stopped at the next status read', async () => {
    // The stand-in answers the session call and exits: the start's answer
    // says running, the status read after it no longer does.
    setMode('exit-after-session');
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/agent`);
    const card = page.locator('section', { hasText: 'Full coding agent' });
    await card.getByRole('button', { name: 'Launch OpenCode' }).click();
    await waitFor(async () => (await openAgentActions(page)).length === 1, 20000);
    await card.getByRole('button', { name: 'Launch OpenCode' }).waitFor({ timeout: 60000 });
    assert.equal(await card.getByRole('button', { name: 'Stop' }).count(), 0);
    assert.equal((await (await fetch(`${gw.url}/api/opencode-agent/status`)).json()).running, false);
    setMode('normal');
    await page.close();
  });

  test('start failures show their texts; an answer without a session opens by port or not at all', async () => {
    // A stand-in that exits at once: the gateway's own 504.
    setMode('exit-now');
    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/agent`);
    const card = page.locator('section', { hasText: 'Full coding agent' });
    const launch = card.getByRole('button', { name: 'Launch OpenCode' });
    await launch.click();
    assert.equal(await card.getByRole('alert').innerText(), 'OpenCode took too long to start.');
    assert.deepEqual(await openAgentActions(page), []);
    setMode('normal');

    // The other answers the page tells apart, made by interception.
    const answers = [
      [404, '', 'OpenCode not found — install it first.'],
      [500, '', 'Failed to start (500)'],
    ];
    for (const [status, body, text] of answers) {
      await page.route('**/api/opencode-agent/start', (route) => route.fulfill({ status, body }));
      await launch.click();
      await card.getByRole('alert').getByText(text, { exact: true }).waitFor();
      await page.unroute('**/api/opencode-agent/start');
    }
    assert.deepEqual(await openAgentActions(page), []);

    // A started agent without a session address and without a port: nothing opens.
    const started = { running: true, ready: true, installed: true, workspace: '/w', session_url: null };
    await page.route('**/api/opencode-agent/start', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...started, port: null }) }));
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/opencode-agent/start');
    await launch.click();
    await answered;
    // The start is over (the next status read may already have replaced its answer).
    await card.getByRole('button', { name: /^(Open|Launch) OpenCode$/ }).waitFor();
    assert.deepEqual(await openAgentActions(page), []);
    assert.equal(await card.getByRole('alert').count(), 0);
    await page.unroute('**/api/opencode-agent/start');
    await page.close();

    // With only a port, the window opens on the port.
    const second = await newPage(browser.context);
    await second.route('**/api/opencode-agent/start', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...started, port: 4321 }) }));
    await second.goto(`${gw.url}/agent`);
    await second.locator('section', { hasText: 'Full coding agent' }).getByRole('button', { name: 'Launch OpenCode' }).click();
    await waitFor(async () => (await openAgentActions(second)).length === 1, 5000);
    assert.deepEqual(await openAgentActions(second), ['orvane://open-agent?port=4321']);
    await second.close();
  });

  test('while the start is pending the button counts the seconds', async () => {
    const page = await newPage(browser.context);
    await page.clock.install();
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/opencode-agent/start', async (route) => {
      await held;
      await route.fulfill({ status: 504, body: '' });
    });
    await page.goto(`${gw.url}/agent`);
    const card = page.locator('section', { hasText: 'Full coding agent' });
    await card.getByRole('button', { name: 'Launch OpenCode' }).waitFor();
    // From here on the page's time moves only when the test moves it.
    await pauseClock(page);
    await card.getByRole('button', { name: 'Launch OpenCode' }).click();
    const button = card.getByRole('button', { name: /^Starting… \d+s$/ });
    await button.waitFor();
    assert.equal(await button.isDisabled(), true);
    const seconds = async () => Number((await button.innerText()).match(/(\d+)s$/)[1]);
    assert.equal(await seconds(), 0);
    // Once the counter runs, every second of the page's clock adds one.
    await waitFor(async () => { await page.clock.runFor(1000); return (await seconds()) > 0; }, 10000);
    const n = await seconds();
    await page.clock.runFor(1000);
    await waitFor(async () => (await seconds()) === n + 1, 5000);
    await page.clock.runFor(2000);
    await waitFor(async () => (await seconds()) === n + 3, 5000);
    release();
    await card.getByRole('alert').getByText('OpenCode took too long to start.').waitFor();
    await card.getByRole('button', { name: 'Launch OpenCode' }).waitFor();
    await page.close();
  });

  test('Add to OpenCode writes the provider into the user configuration; a bare failure shows the parse error', async () => {
    const created = await fetch(`${gw.url}/api/backends`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'qwen-local', type: 'llamacpp', base_url: up.url }),
    });
    assert.equal(created.status, 200, await created.text());
    // The model list OpenCode receives comes from the backend's listing.
    assert.equal((await fetch(`${gw.url}/api/backends/qwen-local/refresh`, { method: 'POST' })).status, 200);
    await waitFor(async () => {
      const models = await (await fetch(`${gw.url}/api/chat/models`)).json();
      return models.some((m) => m.isHealthy);
    }, 40000, () => gw.log());

    const page = await newPage(browser.context);
    await page.goto(`${gw.url}/agent`);
    const card = page.locator('section', { hasText: 'Full coding agent' });
    const add = card.getByRole('button', { name: 'Add to OpenCode' });
    await waitFor(async () => !(await add.isDisabled()), 15000);
    assert.equal(await card.getByText('No models are running').count(), 0);
    assert.equal(await add.getAttribute('title'), 'Add Orvane provider to your own OpenCode installation (~/.config/opencode/)');
    await add.click();
    const configPath = path.join(home, '.config/opencode/opencode.jsonc');
    await card.getByText(`Added 1 models to ${configPath}`, { exact: true }).waitFor();
    const config = JSON.parse(readFileSync(configPath, 'utf8'));
    const entries = Object.values(config.provider);
    assert.equal(entries.length, 1);
    const { apiKey, baseURL } = entries[0].options;
    assert.equal(baseURL, `${gw.url}/v1`);
    const keys = await (await fetch(`${gw.url}/api/keys`)).json();
    // Beside the agent's own key from the launch above.
    assert.deepEqual(keys.map((k) => k.name).sort(), ['OpenCode Agent', 'OpenCode user config']);
    assert.equal((await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${apiKey}` } })).status, 200);

    // A configuration that is not UTF-8 is left alone; the gateway's bare 500
    // reaches the page as the browser's JSON parse error.
    writeFileSync(configPath, Buffer.from([0x7b, 0xff, 0x7d]));
    await add.click();
    await card.getByRole('alert').getByText(/JSON/).waitFor();
    assert.deepEqual([...readFileSync(configPath)], [0x7b, 0xff, 0x7d]);
    assert.ok(existsSync(configPath));
    await screenshot(page, 'agents-opencode');
    assert.deepEqual(page.unexpected(/^response: 500 \/api\/opencode-agent\/add-to-user-config/, /status of 500/), []);
    await page.close();
  });
});
