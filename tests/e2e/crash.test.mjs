// Crash safety of the audit store: the gateway killed with SIGKILL while the
// audit writer is storing a burst starts again on the same file, the file is
// sound, no event is half stored, and it serves and stores again.
import assert from 'node:assert/strict';
import http from 'node:http';
import { rmSync } from 'node:fs';
import { after, test } from 'node:test';
import { completion, httpRequest, json, keyHash, startGateway, startUpstream, waitFor } from './harness.mjs';

const KEY = 'sk-orvane-e2e-crash';
const KEY_ID = '21111111-2222-4333-8444-555555555555';

let upstream;
let gw;

after(async () => {
  await gw?.stop();
  await upstream?.close();
});

let agent = new http.Agent({ keepAlive: true, maxSockets: 16 });

function chat(url) {
  const body = JSON.stringify({ model: 'local__echo-model', messages: [{ role: 'user', content: 'hi' }] });
  return httpRequest(`${url}/v1/chat/completions`, {
    method: 'POST',
    agent,
    headers: { 'content-type': 'application/json', authorization: `Bearer ${KEY}` },
    body,
  }).then((r) => r.status);
}

function nextId(g) {
  return Number(g.sql("SELECT value FROM meta WHERE key = 'next_id'"));
}

// Every stored event counts once in each hourly rollup.
function assertWhole(g) {
  assert.equal(g.sql('PRAGMA integrity_check'), 'ok');
  const stored = nextId(g) - 1;
  for (const table of ['rollup_hourly_overall', 'rollup_hourly_by_server', 'rollup_hourly_model', 'rollup_hourly_key']) {
    assert.equal(Number(g.sql(`SELECT coalesce(sum(requests), 0) FROM ${table}`)), stored, table);
  }
  assert.equal(Number(g.sql('SELECT count(*) FROM audit_logs')), Math.min(stored, 500));
  return stored;
}

test('a gateway killed while it stores audit events starts again on a sound file', async () => {
  upstream = await startUpstream({
    'GET /v1/models': (req, res) => json(res, 200, { data: [{ id: 'echo-model' }] }),
    'POST /v1/chat/completions': (req, res, body) => json(res, 200, completion(body.model, 'ok')),
  });
  gw = await startGateway({
    setup: `
      INSERT INTO api_keys (id, name, key_hash) VALUES ('${KEY_ID}', 'e2e', '${await keyHash(KEY)}');
      INSERT INTO backends (id, name, type, base_url) VALUES ('b1', 'local', 'llamacpp', '${upstream.url}');
    `,
  });
  // The first health pass marks the backend online shortly after start-up.
  await waitFor(async () => (await chat(gw.url)) === 200, 20000, () => gw.log());

  // A burst from 16 clients; the kill lands while answers and stores go on.
  let stop = false;
  let answered = 0;
  const clients = Array.from({ length: 16 }, async () => {
    while (!stop) {
      if ((await chat(gw.url)) === 200) answered += 1;
    }
  });
  await waitFor(() => answered >= 300 && nextId(gw) > 50, 30000, () => gw.log());
  const { signal } = await gw.kill();
  stop = true;
  await Promise.all(clients);
  assert.equal(signal, 'SIGKILL');
  agent.destroy();
  agent = new http.Agent({ keepAlive: true, maxSockets: 16 });

  const dir = gw.dir;
  gw = undefined;
  gw = await startGateway({ dir });
  const before = assertWhole(gw);
  assert.ok(before > 1, `stored ${before}`);

  await waitFor(async () => (await chat(gw.url)) === 200, 20000, () => gw.log());
  await waitFor(() => nextId(gw) - 1 > before, 10000, () => gw.log());
  const r = await gw.stop();
  gw = undefined;
  assert.equal(r.code, 0);
  agent.destroy();
  rmSync(dir, { recursive: true, force: true });
});
