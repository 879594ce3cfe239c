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
