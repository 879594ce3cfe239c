// Connection limits through the real gateway, shortened for the test with
// ORVANE_TEST_TIME_LIMIT_MS: an upstream connection left idle is closed
// after the idle limit although no further request comes.
import assert from 'node:assert/strict';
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

// What a parsed body may cost is bounded: a body under the size limit made
// of tiny containers is refused with 413 instead of taking twenty times its
// size in memory, while an ordinary body at the size limit (a long history
// with tool definitions) goes through.
test('a body of tiny containers is refused, an ordinary 10 MiB body passes', async () => {
  const post = (body) => fetch(`${gw.url}/v1/chat/completions`, {
    method: 'POST',
    headers: { authorization: `Bearer ${KEY}`, 'content-type': 'application/json' },
    body,
  });
  const empties = `[${Array(3_300_000).fill('[]').join(',')}]`;
  assert.ok(empties.length < 10485760);
  let res = await post(empties);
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
  res = await post(text);
  assert.equal(res.status, 200, (await res.clone().text()).slice(0, 300));
  // The upstream's reply is relayed as it came, never as a page of the gateway's origin.
  assert.equal(res.headers.get('content-security-policy'), "sandbox; default-src 'none'");
  assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
  assert.equal((await res.json()).choices[0].message.content, 'hi');
  assert.equal(upstream.requests.at(-1).body.messages.length, messages.length);
});
