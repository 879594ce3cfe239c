// Connection limits through the real gateway, shortened for the test with
// ORVANE_TEST_TIME_LIMIT_MS: an upstream connection left idle is closed
// after the idle limit although no further request comes; bodies that
// callers without a key declare and trickle cannot use up the buffered-body
// budget.
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { completion, json, keyHash, startGateway, startUpstream, waitFor } from './harness.mjs';

const KEY = 'sk-orvane-e2e-limits';
const KEY_ID = '21111111-2222-4333-8444-555555555555';

let upstream;
let gw;

before(async () => {
  upstream = await startUpstream({
    'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'idle-model' }] }),
    'POST /v1/chat/completions': (req, res, body) => json(res, 200, completion(body.model, 'hi')),
  });
  gw = await startGateway({
    setup: `
      INSERT INTO api_keys (id, name, key_hash) VALUES ('${KEY_ID}', 'e2e', '${await keyHash(KEY)}');
      INSERT INTO backends (id, name, type, base_url) VALUES ('b1', 'cloud', 'openai', '${upstream.url}');
    `,
    env: { ORVANE_TEST_TIME_LIMIT_MS: '1000' },
  });
});

after(async () => {
  const r = await gw?.stop();
  await upstream?.close();
  assert.equal(r?.code, 0);
});

test('an idle upstream connection is closed without further traffic', async () => {
  // The start-up health pass lists the models over connections of its own:
  // wait for those to go first (they are idle too).
  await waitFor(() => upstream.requests.some((r) => r.path === '/v1/models'), 15000, () => gw.log());
  await waitFor(() => upstream.connections() === 0, 15000, () => `${upstream.connections()} open\n${gw.log()}`);
  const res = await fetch(`${gw.url}/v1/chat/completions`, {
    method: 'POST',
    headers: { authorization: `Bearer ${KEY}`, 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'cloud__idle-model', messages: [{ role: 'user', content: 'x' }] }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  assert.equal((await res.json()).choices[0].message.content, 'hi');
  assert.ok(upstream.connections() >= 1, 'the connection is kept for reuse');
  const sent = upstream.requests.length;
  await waitFor(() => upstream.connections() === 0, 15000, () => `${upstream.connections()} open\n${gw.log()}`);
  assert.equal(upstream.requests.length, sent, 'closed without another request');
});

// Requests without a key that declare large bodies and send a byte now and
// then: GETs of /health over HTTP/1.1 and over HTTP/2 declaring together the
// whole 256 MiB budget, and sign-ins. A keyed chat still gets in at once.
test('bodies declared without a key leave the body budget to keyed requests', async () => {
  const MiB = 1024 * 1024;
  const LIMIT_MS = 1000;  // ORVANE_TEST_TIME_LIMIT_MS above
  const sockets = [];
  const streams = [];
  // Resolves at the first byte of an answer: "100 Continue" once the
  // gateway has taken the body's share, or the answer itself.
  const open = (head) =>
    new Promise((resolve, reject) => {
      const s = net.connect(gw.port, '127.0.0.1');
      s.on('error', () => {});
      s.once('data', () => resolve());
      s.once('close', () => resolve());
      s.once('connect', () => s.write(head));
      setTimeout(() => reject(new Error(`no answer to ${head}`)), 15000);
      sockets.push(s);
    });
  const session = http2.connect(gw.url);
  session.on('error', () => {});
  try {
    const heads = [];
    for (let i = 0; i < 13; i++) {
      heads.push(open(`GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: ${10 * MiB}\r\n\r\n`));
    }
    for (let i = 0; i < 17; i++) {
      heads.push(open('POST /api/login HTTP/1.1\r\nHost: 10.0.0.1\r\nContent-Type: application/json\r\n' +
        `Expect: 100-continue\r\nContent-Length: ${64 * 1024}\r\n\r\n`));
    }
    await Promise.all(heads);
    // What is left of the budget after the declarations above, to the byte.
    const rest = 256 * MiB - 25 * 10 * MiB - 17 * 64 * 1024;
    for (const length of [...Array(12).fill(10 * MiB), rest]) {
      const st = session.request({ ':method': 'GET', ':path': '/health', 'content-length': String(length) }, { endStream: false });
      st.on('error', () => {});
      st.resume();
      st.write('x');
      streams.push(st);
    }
    // The gateway has taken in every stream's head once it answers a ping sent after them.
    await new Promise((resolve, reject) => session.ping((err) => (err ? reject(err) : resolve())));
    // Every holder sends a byte now and then, well within the body time limit.
    const trickle = setInterval(() => {
      for (const s of sockets) if (!s.destroyed) s.write('x');
      for (const st of streams) if (!st.destroyed && st.writable) st.write('x');
    }, LIMIT_MS / 4);
    try {
      const res = await fetch(`${gw.url}/v1/chat/completions`, {
        method: 'POST',
        headers: { authorization: `Bearer ${KEY}`, 'content-type': 'application/json' },
        body: JSON.stringify({ model: 'cloud__idle-model', messages: [{ role: 'user', content: 'x' }] }),
      });
      assert.equal(res.status, 200, await res.clone().text());
      assert.equal((await res.json()).choices[0].message.content, 'hi');
    } finally {
      clearInterval(trickle);
    }
  } finally {
    for (const s of sockets) s.destroy();
    session.destroy();
  }
});
