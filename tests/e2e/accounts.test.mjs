// Console accounts, sessions, API keys and settings through the real gateway:
// first-account setup, sign-in and its failure limit, role rules for signed-in
// accounts, keys that work on /v1 at once and stop at once, and provider keys
// that are stored sealed and never shown.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';
import { startGateway } from './harness.mjs';

const MASTER_KEY = 'a1'.repeat(32);
const CONSOLE_TOKEN = 'e2e-console-token';

let gw;

// node:http rather than fetch: the tests set Host themselves to play a
// client elsewhere on the network.
function call(method, path, { body, headers = {}, raw } = {}) {
  const url = new URL(path, gw.url);
  const data = raw ?? (body === undefined ? undefined : JSON.stringify(body));
  const h = { ...headers };
  if (data !== undefined && !Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) {
    h['content-type'] = 'application/json';
  }
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: h }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => {
        let json;
        try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    if (data !== undefined) req.write(data);
    req.end();
  });
}

// As a client on another host, presenting a bearer token.
const remote = (token) => ({ host: 'gw.lan:8181', authorization: `Bearer ${token}` });

before(async () => {
  gw = await startGateway({ env: { ORVANE_MASTER_KEY: MASTER_KEY, ORVANE_CONSOLE_TOKEN: CONSOLE_TOKEN } });
});

after(async () => {
  const r = await gw?.stop();
  assert.equal(r?.code, 0);
});

describe('setup and sign-in', () => {
  let adminToken;

  test('the first administrator is created once, and only from this machine', async () => {
    assert.deepEqual((await call('GET', '/api/setup-status')).json, { needs_setup: true });
    const far = await call('POST', '/api/setup', {
      body: { username: 'mallory', password: 'password1' }, headers: { host: 'gw.lan' },
    });
    assert.equal(far.status, 401);
    assert.equal((await call('POST', '/api/setup', { body: { username: 'root', password: 'short' } })).status, 422);

    const r = await call('POST', '/api/setup', { body: { username: 'root', password: 'root-password' } });
    assert.equal(r.status, 200);
    assert.match(r.json.token, /^[0-9a-f]{64}$/);
    assert.match(r.json.expires_at, /Z$/);
    assert.equal(r.json.role, 'admin');
    adminToken = r.json.token;

    assert.deepEqual((await call('GET', '/api/setup-status')).json, { needs_setup: false });
    assert.equal((await call('POST', '/api/setup', { body: { username: 'again', password: 'password2' } })).status, 409);
  });

  test('a session token works from the network and ends at sign-out', async () => {
    const me = await call('GET', '/api/me', { headers: remote(adminToken) });
    assert.equal(me.status, 200);
    assert.equal(me.json.username, 'root');
    assert.equal(me.json.role, 'admin');
    assert.match(me.json.user_id, /^[0-9a-f-]{36}$/);
    assert.equal((await call('GET', '/api/me', { headers: remote('0'.repeat(64)) })).status, 401);
    assert.equal((await call('GET', '/api/me', { headers: { host: 'gw.lan' } })).status, 401);

    assert.equal((await call('POST', '/api/logout', { headers: remote(adminToken) })).status, 204);
    assert.equal((await call('GET', '/api/me', { headers: remote(adminToken) })).status, 401);
    // The console token still works from anywhere, as the built-in administrator.
    const rescue = await call('GET', '/api/me', { headers: remote(CONSOLE_TOKEN) });
    assert.deepEqual(rescue.json, { role: 'admin', user_id: null, username: 'desktop' });
  });

  test('sign-in answers alike for a wrong password and an unknown name', async () => {
    const cases = [
      [{ username: 'root', password: 'wrong-password' }, 401],
      [{ username: 'nobody', password: 'root-password' }, 401],
      [{ username: 'ro ot', password: 'root-password' }, 401],
      [{ username: 'root', password: '' }, 401],
      [{ username: 'root' }, 422],
    ];
    for (const [body, status] of cases) {
      const r = await call('POST', '/api/login', { body, headers: { host: 'gw.lan' } });
      assert.equal(r.status, status, JSON.stringify(body));
      if (status === 401) assert.equal(r.text, '');
    }
    const ok = await call('POST', '/api/login', { body: { username: 'ROOT', password: 'root-password' } });
    assert.equal(ok.status, 200);
    assert.equal(ok.json.username, 'ROOT');
    assert.equal(gw.sql("SELECT last_login_at IS NOT NULL FROM console_users WHERE username = 'root'"), '1');
  });
});

describe('role rules for signed-in accounts', () => {
  test('a viewer reads keys but not accounts or settings, and changes only its own password', async () => {
    const created = await call('POST', '/api/users', { body: { username: 'vivian', password: 'viewer-pass', role: 'viewer' } });
    assert.equal(created.status, 200);
    const id = created.json.id;
    const login = await call('POST', '/api/login', { body: { username: 'vivian', password: 'viewer-pass' } });
    const token = login.json.token;
    assert.equal(login.json.role, 'viewer');

    const h = remote(token);
    assert.equal((await call('GET', '/api/users', { headers: h })).status, 403);
    assert.equal((await call('GET', '/api/settings', { headers: h })).status, 403);
    assert.equal((await call('PUT', '/api/settings/x', { body: { value: 1 }, headers: h })).status, 403);
    assert.equal((await call('GET', '/api/keys', { headers: h })).status, 200);
    assert.equal((await call('GET', '/api/me', { headers: h })).json.role, 'viewer');

    const pw = `/api/users/${id}/password`;
    assert.equal((await call('PUT', pw, { body: { next: 'viewer-pass-2' }, headers: h })).status, 401);
    assert.equal((await call('PUT', pw, { body: { current: 'viewer-pass', next: 'viewer-pass-2' }, headers: h })).status, 200);
    // The change ends the account's sessions.
    assert.equal((await call('GET', '/api/me', { headers: h })).status, 401);
    const again = await call('POST', '/api/login', { body: { username: 'vivian', password: 'viewer-pass-2' } });
    assert.equal(again.status, 200);
  });
});

describe('API keys', () => {
  test('a new key works on /v1 at once and a revoked key stops at once', async () => {
    assert.deepEqual((await call('GET', '/api/keys')).json, []);
    const created = await call('POST', '/api/keys', { body: { name: 'e2e client' } });
    assert.equal(created.status, 200);
    assert.equal(created.headers['cache-control'], 'no-store');
    const { id, key } = created.json;
    assert.match(key, /^sk-orvane-[0-9a-f]{32}$/);
    assert.equal(gw.sql(`SELECT COUNT(*) FROM api_keys WHERE key_hash = '${key}'`), '0');

    const list = (await call('GET', '/api/keys')).json;
    assert.deepEqual(list.map((k) => [k.id, k.name, k.is_active]), [[id, 'e2e client', true]]);
    assert.ok(!JSON.stringify(list).includes(key));

    const client = new OpenAI({ apiKey: key, baseURL: `${gw.url}/v1`, maxRetries: 0 });
    const page = await client.models.list();
    assert.ok(Array.isArray(page.data));

    assert.equal((await call('DELETE', `/api/keys/${id}`)).status, 200);
    await assert.rejects(client.models.list(), (e) => e.status === 401);
    assert.equal((await call('DELETE', `/api/keys/${id}`)).status, 404);
    assert.equal((await call('DELETE', '/api/keys/13956874-6231-0795-0852-463325331635')).status, 403);
    assert.ok(!gw.log().includes(key));
  });
});

describe('settings', () => {
  test('a provider key is stored sealed and only ever shown as set', async () => {
    const secret = 'sk-upstream-provider-e2e-secret';
    assert.equal((await call('PUT', '/api/settings/providers.cloud.api_key', { body: { value: secret } })).status, 200);
    const stored = JSON.parse(gw.sql("SELECT value FROM settings WHERE key = 'providers.cloud.api_key'"));
    assert.equal(stored.alg, 'aes-256-gcm');
    assert.ok(!JSON.stringify(stored).includes(secret));

    const one = await call('GET', '/api/settings/providers.cloud.api_key');
    assert.equal(one.json.value, true);
    assert.equal('undecryptable' in one.json, false);

    // The companion's upload: local, no Authorization header.
    const hw = { total_ram_gb: 32, chip: 'M3 Pro', gpu_cores: 18, perf_cores: 6, eff_cores: 6 };
    assert.equal((await call('PUT', '/api/settings/hw.system_info', { body: { value: hw } })).status, 200);
    const all = await call('GET', '/api/settings');
    assert.deepEqual(all.json.map((r) => r.key), ['hw.system_info', 'providers.cloud.api_key']);
    assert.deepEqual(all.json[0].value, hw);
    assert.ok(!all.text.includes(secret));
    assert.ok(!gw.log().includes(secret));

    assert.equal((await call('DELETE', '/api/settings/providers.cloud.api_key')).status, 200);
    assert.equal((await call('GET', '/api/settings/providers.cloud.api_key')).status, 404);
    assert.equal((await call('PUT', '/api/settings/x', { raw: '{}' })).status, 422);
  });
});

describe('sign-in failure limit', () => {
  test('repeated failures from one address are refused with 429', async () => {
    const statuses = [];
    for (let i = 0; i < 11; i += 1) {
      statuses.push((await call('POST', '/api/login', { body: { username: 'x/y', password: 'p' } })).status);
    }
    // Earlier tests already failed from this address; the count only grows.
    assert.equal(statuses.at(-1), 429);
    assert.ok(statuses.includes(401));
    const good = await call('POST', '/api/login', { body: { username: 'root', password: 'root-password' } });
    assert.equal(good.status, 429);
    // The rest of the console is unaffected.
    assert.equal((await call('GET', '/api/setup-status')).status, 200);
  });
});

describe('the log', () => {
  test('holds no password, token or secret of this run', () => {
    const log = gw.log();
    for (const secret of ['root-password', 'viewer-pass', 'wrong-password', CONSOLE_TOKEN, MASTER_KEY]) {
      assert.ok(!log.includes(secret), secret);
    }
    assert.match(log, /first admin user created \(setup complete\)/);
  });
});
