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

// A chat request with the test's key.
const postChat = (body) => fetch(`${gw.url}/v1/chat/completions`, {
  method: 'POST',
  headers: { authorization: `Bearer ${KEY}`, 'content-type': 'application/json' },
  body,
});

// A keyed chat goes through: the upstream's "hi" comes back.
async function assertChatAnswered() {
  const res = await postChat(JSON.stringify({ model: 'cloud__idle-model', messages: [{ role: 'user', content: 'x' }] }));
  assert.equal(res.status, 200, await res.clone().text());
  assert.equal((await res.json()).choices[0].message.content, 'hi');
}

test('an idle upstream connection is closed without further traffic', async () => {
  // The start-up health pass lists the models over connections of its own:
  // wait for those to go first (they are idle too).
  await waitFor(() => upstream.requests.some((r) => r.path === '/v1/models'), 15000, () => gw.log());
  await waitFor(() => upstream.connections() === 0, 15000, () => `${upstream.connections()} open\n${gw.log()}`);
  await assertChatAnswered();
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
    // What would be left of the budget, to the byte, were the declarations
    // above held (they are not: GETs read no body, sign-ins hold what came).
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
      await assertChatAnswered();
    } finally {
      clearInterval(trickle);
    }
  } finally {
    for (const s of sockets) s.destroy();
    session.destroy();
  }
});

// What a parsed body may cost is bounded: a body under the size limit made
// of tiny containers is refused with 413 instead of taking twenty times its
// size in memory, while an ordinary body at the size limit (a long history
// with tool definitions) goes through.
test('a body of tiny containers is refused, an ordinary 10 MiB body passes', async () => {
  const empties = `[${Array(3_300_000).fill('[]').join(',')}]`;
  assert.ok(empties.length < 10485760);
  let res = await postChat(empties);
  assert.equal(res.status, 413);
  assert.match(await res.text(),
    /^Failed to parse the request body as JSON: document larger than 33554432 bytes in memory at line 1 column \d+$/);

  const tools = Array.from({ length: 40 }, (_, i) => ({
    type: 'function',
    function: {
      name: `tool_${i}`,
      description: `Does thing number ${i}.`,
      parameters: {
        type: 'object',
        properties: Object.fromEntries(['path', 'query', 'mode', 'limit'].map((p) => [p, { type: 'string', description: `The ${p} to use.` }])),
        required: ['path'],
      },
    },
  }));
  const messages = [{ role: 'system', content: 'You are a helpful assistant.' }];
  const body = { model: 'cloud__idle-model', tools, messages };
  let size = JSON.stringify(body).length;
  const add = (m) => { messages.push(m); size += JSON.stringify(m).length + 1; };
  for (let i = 1; size < 10485760 - 20000; i++) {
    if (i % 3 === 0) {
      add({ role: 'assistant', content: null, tool_calls: [{ id: `call_${i}`, type: 'function', function: { name: 'tool_1', arguments: JSON.stringify({ path: `src/file_${i}.cpp` }) } }] });
      add({ role: 'tool', tool_call_id: `call_${i}`, content: 'line of output\n'.repeat(12) });
    } else {
      add({ role: i % 2 ? 'user' : 'assistant', content: `Message ${i}: ${'words '.repeat(40)}` });
    }
  }
  let text = JSON.stringify(body);
  while (text.length > 10485760) {
    messages.pop();
    text = JSON.stringify(body);
  }
  res = await postChat(text);
  assert.equal(res.status, 200, (await res.clone().text()).slice(0, 300));
  // The upstream's reply is relayed as it came, never as a page of the gateway's origin.
  assert.equal(res.headers.get('content-security-policy'), "sandbox; default-src 'none'");
  assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
  assert.equal((await res.json()).choices[0].message.content, 'hi');
  assert.equal(upstream.requests.at(-1).body.messages.length, messages.length);
});
