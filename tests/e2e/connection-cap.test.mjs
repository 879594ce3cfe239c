// The connection cap and the body budget under floods from other addresses
// that need no credentials: half-sent request heads, sign-in bodies that
// trickle a byte now and then, and HTTP/2 sign-in streams that never end.
// Loopback, keyed chats and sign-ins from elsewhere keep being served. The
// gateway runs with a small open-file limit (so a small cap) in a network
// namespace of its own, which has further addresses, 10.200.0.2 and up, on
// its loopback. The test file runs itself again inside that namespace.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { completion, httpRequest, json, keyHash, startGateway, startUpstream, waitFor } from './harness.mjs';

const INSIDE = process.env.ORVANE_E2E_NETNS === '1';
const OTHER = '10.200.0.2';
// Addresses of the floods: 10.200.0.10 and up.
const address = (i) => `10.200.0.${10 + i}`;
const ADDRESSES = 25;
const TESTS = 3;

if (!INSIDE) {
  test('the connection cap in a network namespace', async (t) => {
    // The inner run reports on its own, not to this test runner.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const child = spawn('unshare', ['-rn', process.execPath, '--test', fileURLToPath(import.meta.url)], {
      env: { ...env, ORVANE_E2E_NETNS: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const code = await new Promise((resolve) => {
      child.on('error', () => resolve(-1));
      child.on('exit', (c) => resolve(c));
    });
    if (code !== 0 && /^unshare: /m.test(out)) {
      t.skip(`no network namespace here: ${out.trim()}`);
      return;
    }
    assert.equal(code, 0, out);
    assert.match(out, new RegExp(`^# pass ${TESTS}$`, 'm'), out);
  });
} else {
  const ip = ['/usr/sbin/ip', '/sbin/ip', '/bin/ip'].find((p) => existsSync(p)) ?? 'ip';
  execFileSync(ip, ['link', 'set', 'lo', 'up']);
  execFileSync(ip, ['addr', 'add', `${OTHER}/32`, 'dev', 'lo']);
  for (let i = 0; i < ADDRESSES; i++) execFileSync(ip, ['addr', 'add', `${address(i)}/32`, 'dev', 'lo']);

  // One GET /health over a connection of its own; the status line, or the error.
  const health = (port) =>
    new Promise((resolve) => {
      let got = '';
      const s = net.connect({ port, host: '127.0.0.1' });
      s.setTimeout(15000, () => s.destroy(new Error('no answer')));
      s.on('connect', () => s.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'));
      s.on('data', (d) => (got += d));
      s.on('error', (e) => resolve(`error: ${e.code ?? e.message}`));
      s.on('close', () => resolve(got.split('\r\n')[0] || 'closed without an answer'));
    });

  test('half-sent request heads from another address do not keep loopback out', async () => {
    // 256 open files: a cap of 192 connections.
    const gw = await startGateway({
      host: '0.0.0.0',
      launcher: ['/usr/bin/prlimit', '--nofile=256:256'],
      env: { ORVANE_TEST_TIME_LIMIT_MS: '3000' },
    });
    const sockets = new Set();
    let closed = 0;
    let stop = false;
    // Each connection sends part of a head and never the rest; when the
    // gateway closes it, it comes back.
    const attack = () => {
      if (stop) return;
      const s = net.connect({ port: gw.port, host: OTHER, localAddress: OTHER });
      sockets.add(s);
      s.on('connect', () => s.write('GET /health HTTP/1.1\r\nHost: x\r\n'));
      s.on('error', () => {});
      s.on('close', () => {
        sockets.delete(s);
        closed += 1;
        setImmediate(attack);
      });
    };
    try {
      for (let i = 0; i < 300; i++) attack();
      // More connections than the cap: the gateway has been closing some.
      await waitFor(() => closed >= 150, 30000, () => `${closed} closed\n${gw.log()}`);
      for (let i = 0; i < 20; i++) {
        assert.match(await health(gw.port), /^HTTP\/1\.1 200 /, `request ${i}, ${closed} closed\n${gw.log()}`);
      }
    } finally {
      stop = true;
      for (const s of sockets) s.destroy();
      const r = await gw.stop();
      assert.equal(r.code, 0);
    }
  });

  const KEY = 'sk-orvane-e2e-cap';
  const KEY_ID = '31111111-2222-4333-8444-555555555555';
  const USER = { username: 'root', password: 'root-password' };

  // A gateway with 1,024 open files (a cap of 768 connections), a key for
  // chats through a fast upstream, and an administrator who signs in.
  async function capped(upstream) {
    const gw = await startGateway({
      host: '0.0.0.0',
      launcher: ['/usr/bin/prlimit', '--nofile=1024:1024'],
      setup: `
        INSERT INTO api_keys (id, name, key_hash) VALUES ('${KEY_ID}', 'e2e', '${await keyHash(KEY)}');
        INSERT INTO backends (id, name, type, base_url) VALUES ('b1', 'cloud', 'openai', '${upstream.url}');
      `,
    });
    // Claimed from this machine, as the first administrator must be.
    const made = await request(gw.port, '127.0.0.1', 'POST', '/api/setup', JSON.stringify(USER), { host: '127.0.0.1' });
    if (made.status !== 200) {
      await gw.stop();
      assert.fail(`setup answered ${made.status}: ${made.text}`);
    }
    return gw;
  }

  // One request over a connection of its own from `from`, as a client on
  // another host would send it.
  const request = (port, from, method, path, body, headers = {}) =>
    httpRequest(`http://127.0.0.1:${port}${path}`, {
      method, body, localAddress: from,
      headers: { host: 'gw.lan', 'content-type': 'application/json', connection: 'close', ...headers },
    });
  const signIn = (port, from) => request(port, from, 'POST', '/api/login', JSON.stringify(USER));
  const chat = (port) => request(port, '127.0.0.1', 'POST', '/v1/chat/completions',
    JSON.stringify({ model: 'cloud__m', messages: [{ role: 'user', content: 'x' }] }),
    { authorization: `Bearer ${KEY}` });

  const chatUpstream = () => startUpstream({
    'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'm' }] }),
    'POST /v1/chat/completions': (req, res, body) => json(res, 200, completion(body.model, 'hi')),
  });

  // Sign-in heads, whole, each followed by the first byte of a 100-byte body
  // and then a byte every 10 seconds; a connection the gateway closes comes
  // back. Resolves to a handle that stops it.
  function trickleSignIns(port, addresses, perAddress) {
    const sockets = new Set();
    let closed = 0;
    let stop = false;
    const open = (from) => {
      if (stop) return;
      const s = net.connect({ port, host: '127.0.0.1', localAddress: from });
      sockets.add(s);
      s.on('connect', () => s.write('POST /api/login HTTP/1.1\r\nHost: gw.lan\r\nContent-Type: application/json\r\n' +
        'Content-Length: 100\r\n\r\n{'));
      s.on('error', () => {});
      s.on('close', () => {
        sockets.delete(s);
        closed += 1;
        setImmediate(() => open(from));
      });
    };
    for (const from of addresses) for (let i = 0; i < perAddress; i++) open(from);
    const timer = setInterval(() => {
      for (const s of sockets) if (s.writable) s.write('"');
    }, 10000);
    return {
      closed: () => closed,
      stop() {
        stop = true;
        clearInterval(timer);
        for (const s of sockets) s.destroy();
      },
    };
  }

  test('sign-in bodies trickled from a few addresses do not fill the connection cap', async () => {
    const upstream = await chatUpstream();
    const gw = await capped(upstream).catch(async (e) => {
      await upstream.close();
      throw e;
    });
    try {
      for (const [count, perAddress] of [[2, 400], [24, 50]]) {
        const load = trickleSignIns(gw.port, Array.from({ length: count }, (_, i) => address(i)), perAddress);
        try {
          // More connections than the cap: the gateway has been closing some.
          await waitFor(() => load.closed() >= 100, 60000, () => `${load.closed()} closed\n${gw.log()}`);
          // For twenty seconds, past the time a sign-in body has to come
          // whole: each second a new loopback connection is answered.
          for (let i = 0; i < 20; i++) {
            const started = Date.now();
            const r = await request(gw.port, '127.0.0.1', 'GET', '/health');
            assert.equal(r.status, 200, `${count} addresses, second ${i}: ${r.error}\n${gw.log().slice(-2000)}`);
            await new Promise((resolve) => setTimeout(resolve, Math.max(0, 1000 - (Date.now() - started))));
          }
          const c = await chat(gw.port);
          assert.equal(c.status, 200, `${count} addresses: ${c.status || c.error} ${c.text}`);
        } finally {
          load.stop();
        }
      }
    } finally {
      const r = await gw.stop();
      await upstream.close();
      assert.equal(r.code, 0);
    }
  });

  test('HTTP/2 sign-in streams that never end leave room for sign-ins', async () => {
    const upstream = await chatUpstream();
    const gw = await capped(upstream).catch(async (e) => {
      await upstream.close();
      throw e;
    });
    const sessions = [];
    let stop = false;
    let answered = 0;
    // 250 streams on one connection from each of eight addresses, each
    // declaring 64 KiB and sending what flow control allows, never ending;
    // a stream the gateway ends is opened again.
    const stream = (session) => {
      if (stop || session.destroyed || session.closed) return;
      const st = session.request({
        ':method': 'POST', ':path': '/api/login', 'content-type': 'application/json', 'content-length': '65536',
      }, { endStream: false });
      st.on('error', () => {});
      st.on('response', () => (answered += 1));
      st.on('close', () => setImmediate(() => stream(session)));
      st.resume();
      st.write(Buffer.alloc(65535, 0x20));
    };
    try {
      for (let i = 0; i < 8; i++) {
        const session = http2.connect(gw.url, {
          createConnection: () => net.connect({ port: gw.port, host: '127.0.0.1', localAddress: address(i) }),
        });
        session.on('error', () => {});
        sessions.push(session);
        await new Promise((resolve) => session.once('connect', resolve));
        for (let n = 0; n < 250; n++) stream(session);
      }
      // The gateway has taken in every stream's head once it answers a ping sent after them.
      await Promise.all(sessions.map((s) => new Promise((resolve) => s.ping(() => resolve()))));
      for (const from of [address(8), '127.0.0.1']) {
        const r = await signIn(gw.port, from);
        assert.equal(r.status, 200, `from ${from}: ${r.status || r.error} ${r.text} (${answered} streams answered)`);
      }
    } finally {
      stop = true;
      for (const s of sessions) s.destroy();
      const r = await gw.stop();
      await upstream.close();
      assert.equal(r.code, 0);
    }
  });
}
