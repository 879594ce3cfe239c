// Signing in to the console from another machine. The gateway refuses console
// calls from a peer that is not on loopback until it shows a session (or the
// console token), so this suite runs in a network namespace of its own where
// the browser reaches the gateway through a second address on the
// namespace's loopback device, 10.200.0.2: to the gateway that peer is
// another machine. The browser on 127.0.0.1 stands for this machine.
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { httpRequest, startGateway, waitFor } from './harness.mjs';
import { browserMissing, closeSuite, newPage, openBrowser, screenshot } from './browser.mjs';

const REMOTE = '10.200.0.2';
// A machine of its own for the throttle, which holds an address for minutes.
const THROTTLED_REMOTE = '10.200.0.3';
const CONSOLE_TOKEN = 'console-token-for-the-sign-in-suite';
const USER = 'ada';
const PASSWORD = 'correct horse battery';
// The form's words for the gateway's refusals, which come without a body.
const WRONG_PASSWORD = 'Wrong username or password.';
const WRONG_TOKEN = 'That console token is not valid.';
const THROTTLED = 'Too many failed sign-ins. Wait a few minutes, then try again.';
const BUSY = 'The gateway is busy; try again in a moment.';
// What a refused request leaves in the page's records.
const refusals = (status) => [
  new RegExp(`^response: ${status} /`),
  new RegExp(`Failed to load resource: the server responded with a status of ${status}`),
];
// What a signed-out browser on another machine provokes.
const REFUSALS = refusals(401);

function namespacesMissing() {
  const r = spawnSync('unshare', ['-rn', 'true'], { stdio: 'ignore' });
  return r.status === 0 ? false : 'no user and network namespaces (unshare -rn) on this machine';
}

function ipProgram() {
  return ['/usr/sbin/ip', '/sbin/ip', '/usr/bin/ip', '/bin/ip'].find((p) => existsSync(p)) ?? 'ip';
}

if (process.env.ORVANE_SIGNIN_NETNS !== '1') {
  describe('console sign-in from another machine', { skip: browserMissing || namespacesMissing() }, () => {
    test('runs in a network namespace of its own', async () => {
      // A test run of its own, not a part of this one's.
      const env = { ...process.env, ORVANE_SIGNIN_NETNS: '1' };
      delete env.NODE_TEST_CONTEXT;
      const child = spawn('unshare', ['-rn', process.execPath, '--test', '--test-reporter=spec', fileURLToPath(import.meta.url)], {
        env,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      child.stderr.on('data', (d) => (out += d));
      const code = await new Promise((r) => child.on('exit', (c, s) => r(c ?? s)));
      assert.equal(code, 0, out);
    });
  });
} else {
  describe('console sign-in (network namespace)', () => {
    let gw;
    let browser;
    let remote;

    const sessionRows = (token) =>
      Number(gw.sql(`SELECT count(*) FROM console_sessions WHERE token_hash = '${createHash('sha256').update(token).digest('hex')}'`));
    const stored = (page) => page.evaluate(() => localStorage.getItem('orvane_session'));

    before(async () => {
      const ip = ipProgram();
      execFileSync(ip, ['link', 'set', 'lo', 'up']);
      for (const address of [REMOTE, THROTTLED_REMOTE]) execFileSync(ip, ['addr', 'add', `${address}/32`, 'dev', 'lo']);
      gw = await startGateway({ host: '0.0.0.0', env: { ORVANE_CONSOLE_TOKEN: CONSOLE_TOKEN } });
      remote = `http://${REMOTE}:${gw.port}`;
      // The first account, made from this machine.
      const setup = await fetch(`${gw.url}/api/setup`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ username: USER, password: PASSWORD }),
      });
      assert.equal(setup.status, 200);
      // The other machine is refused without a session.
      assert.equal((await fetch(`${remote}/api/servers`)).status, 401);
      browser = await openBrowser();
    });

    after(() => closeSuite(browser, gw));

    // Opens the form at `origin` with the account's name and a password (its
    // own unless given) filled in; `submit` sends it and resolves to the
    // sign-in's answer.
    async function filledForm(origin, password = PASSWORD) {
      const page = await newPage(browser.context);
      await page.goto(`${origin}/`);
      const dialog = page.getByRole('dialog', { name: 'Sign in' });
      await dialog.waitFor();
      await dialog.getByLabel('Username').fill(USER);
      await dialog.getByLabel('Password').fill(password);
      const submit = async () => {
        const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/login');
        await dialog.getByRole('button', { name: 'Sign in' }).click();
        return answer;
      };
      return { page, dialog, submit };
    }

    test('a browser on this machine needs no sign-in', async () => {
      const page = await newPage(browser.context);
      await page.goto(`${gw.url}/`);
      await page.getByText('No backends configured yet').waitFor();
      assert.equal(await page.getByRole('dialog', { name: 'Sign in' }).count(), 0);
      await page.getByRole('button', { name: 'Orvane Desktop' }).click();
      await page.getByRole('button', { name: 'Terms of Use' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Sign out' }).count(), 0);
      assert.equal(await stored(page), null);
      assert.deepEqual(page.unexpected(), []);
      await page.close();
    });

    test('another machine signs in with a password, writes, reloads and signs out', async () => {
      const page = await newPage(browser.context);
      await page.setViewportSize({ width: 1366, height: 768 });
      const documents = [];
      page.on('request', (r) => { if (r.resourceType() === 'document') documents.push(new URL(r.url()).pathname); });
      await page.goto(`${remote}/`);
      const dialog = page.getByRole('dialog', { name: 'Sign in' });
      await dialog.waitFor();
      // Nothing the console read while signed out is shown.
      assert.equal(await page.getByText('No backends configured yet').count(), 0);
      await screenshot(page, 'sign-in-1366');

      await dialog.getByLabel('Username').fill(USER);
      await dialog.getByLabel('Password').fill('not the password');
      await dialog.getByRole('button', { name: 'Sign in' }).click();
      await dialog.getByRole('alert').waitFor();
      assert.equal(await dialog.getByRole('alert').innerText(), WRONG_PASSWORD);
      assert.equal(await stored(page), null);
      await screenshot(page, 'sign-in-refused-1366');

      await dialog.getByLabel('Password').fill(PASSWORD);
      await dialog.getByRole('button', { name: 'Sign in' }).click();
      await dialog.waitFor({ state: 'detached' });
      // The data is read again at once, without loading the page anew.
      await page.getByText('No backends configured yet').waitFor();
      assert.deepEqual(documents, ['/']);
      const token = await stored(page);
      assert.match(token, /^[0-9a-f]{64}$/);
      assert.equal(sessionRows(token), 1);
      await screenshot(page, 'signed-in-1366');

      // Writes go through with the session.
      await page.locator('header nav').first().getByRole('link', { name: 'API Keys' }).click();
      await page.getByRole('button', { name: 'New Key' }).click();
      await page.getByPlaceholder('Key name (e.g. n8n, opencode, cursor)').fill('from afar');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await page.getByText('Store this key now — it will not be shown again.').waitFor();
      const keys = await (await fetch(`${gw.url}/api/keys`)).json();
      assert.deepEqual(keys.map((k) => k.name), ['from afar']);

      // The session outlives a reload.
      await page.reload();
      await page.getByRole('row').filter({ hasText: 'from afar' }).waitFor();
      assert.equal(await dialog.count(), 0);

      await page.getByRole('button', { name: 'Orvane Desktop' }).click();
      const logout = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/logout');
      await page.getByRole('button', { name: 'Sign out' }).click();
      assert.equal((await logout).headers().authorization, `Bearer ${token}`);
      // Signing out loads the page anew, so nothing read with the session stays.
      await dialog.waitFor();
      assert.equal(await stored(page), null);
      assert.equal(sessionRows(token), 0);
      assert.equal(await page.getByRole('row').filter({ hasText: 'from afar' }).count(), 0);

      assert.deepEqual(page.unexpected(...REFUSALS), []);
      await page.close();
    });

    test('the console token is a second way in', async () => {
      const page = await newPage(browser.context);
      await page.setViewportSize({ width: 390, height: 844 });
      await page.goto(`${remote}/settings`);
      const dialog = page.getByRole('dialog', { name: 'Sign in' });
      await dialog.waitFor();
      await screenshot(page, 'sign-in-390');
      const box = await dialog.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));

      await dialog.getByRole('button', { name: 'Use the console token instead' }).click();
      await dialog.getByLabel('Console token').fill('not-the-console-token');
      await dialog.getByRole('button', { name: 'Sign in' }).click();
      await dialog.getByRole('alert').waitFor();
      assert.equal(await dialog.getByRole('alert').innerText(), WRONG_TOKEN);
      assert.equal(await stored(page), null);

      await dialog.getByLabel('Console token').fill(CONSOLE_TOKEN);
      await dialog.getByRole('button', { name: 'Sign in' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await stored(page), CONSOLE_TOKEN);
      // The page's reads come in: the endpoint from the runtime configuration.
      const config = await (await fetch(`${gw.url}/api/config`)).json();
      await page.getByText(config.localEndpoint, { exact: true }).first().waitFor();
      await screenshot(page, 'signed-in-390');
      assert.deepEqual(page.unexpected(...REFUSALS), []);
      await page.close();
    });

    test('an address that failed too often is told to wait, even with the right password', async () => {
      const origin = `http://${THROTTLED_REMOTE}:${gw.port}`;
      const guess = () => fetch(`${origin}/api/login`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ username: USER, password: 'a wrong guess' }),
      });
      // Wrong guesses until the throttle steps in.
      let status;
      for (let tries = 0; (status = (await guess()).status) === 401; tries++) assert.ok(tries < 100, 'never throttled');
      assert.equal(status, 429);

      const { page, dialog, submit } = await filledForm(origin);
      const answer = await submit();
      assert.equal(answer.status(), 429);
      // The throttle names no time to wait, so the form names none either.
      assert.equal(answer.headers()['retry-after'], undefined);
      await dialog.getByRole('alert').waitFor();
      assert.equal(await dialog.getByRole('alert').innerText(), THROTTLED);
      assert.equal(await stored(page), null);
      assert.deepEqual(page.unexpected(...REFUSALS, ...refusals(429)), []);
      await page.close();
    });

    // Password checks run a few at a time with a short queue behind them
    // (each is costly on purpose); a sign-in that finds the queue full is
    // answered 503. A gateway of its own, kept busy by sign-ins with the
    // right password from twenty addresses of this machine (ten at a time
    // each, as many as the throttle lets one address try), each sent again
    // once answered. The form sends a wrong password: should it slip into
    // the queue after all, it is refused as such and sent again.
    test('a sign-in that finds the gateway busy says so', async () => {
      const busy = await startGateway({ host: '0.0.0.0' });
      let flooding = true;
      let workers = [];
      try {
        const body = JSON.stringify({ username: USER, password: PASSWORD });
        const setup = await fetch(`${busy.url}/api/setup`, { method: 'POST', headers: { 'content-type': 'application/json' }, body });
        assert.equal(setup.status, 200);
        const { page, dialog, submit } = await filledForm(`http://${REMOTE}:${busy.port}`, 'not the password');

        let turnedAway = 0;
        const signIn = (localAddress) =>
          httpRequest(`${busy.url}/api/login`, { method: 'POST', headers: { 'content-type': 'application/json' }, body, localAddress });
        const flood = async (localAddress) => {
          while (flooding) if ((await signIn(localAddress)).status === 503) turnedAway += 1;
        };
        workers = Array.from({ length: 200 }, (_, i) => flood(`127.0.1.${1 + (i % 20)}`));
        await waitFor(() => turnedAway > 0, 60000, () => busy.log());

        let answer;
        for (let attempt = 0; (answer = (await submit()).status()) !== 503; attempt++) {
          assert.equal(answer, 401);
          assert.ok(attempt < 3, 'the form\'s sign-in kept finding room');
          await dialog.getByRole('alert').waitFor();
          assert.equal(await dialog.getByRole('alert').innerText(), WRONG_PASSWORD);
          await dialog.getByLabel('Password').fill('not the password');
        }
        await dialog.getByRole('alert').filter({ hasText: BUSY }).waitFor();
        assert.equal(await dialog.getByRole('alert').innerText(), BUSY);
        assert.equal(await stored(page), null);
        assert.deepEqual(page.unexpected(...REFUSALS, ...refusals(503)), []);
        await page.close();
      } finally {
        flooding = false;
        await Promise.all(workers);
        assert.equal((await busy.stop()).code, 0);
      }
    });
  });
}
