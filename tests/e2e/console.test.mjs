// The console's provider routes against the real gateway: the companion's
// registration sequence, create, rename, deactivate and delete, aggregates,
// model lists and aliases, refresh, the shared body reader and names holding
// LIKE wildcards. Every write is followed by a /v1 request that must see it
// at once, without waiting for the health monitor.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { json, keyHash, startGateway, startUpstream, waitFor } from './harness.mjs';

const KEY = 'sk-orvane-e2e-console';
const KEY_ID = '21111111-2222-4333-8444-555555555555';

// An upstream that lists `models` and answers every chat with the model and
// key it was sent; `state.modelsStatus` makes its model list fail on demand.
async function echoUpstream(models = ['m']) {
  const state = { modelsStatus: 200 };
  const up = await startUpstream({
    'GET /v1/models': (req, res) => (state.modelsStatus === 200
      ? json(res, 200, { object: 'list', data: models.map((id) => ({ id })) })
      : json(res, state.modelsStatus, { error: { message: 'upstream down' } })),
    'POST /v1/chat/completions': (req, res, body) => json(res, 200, {
      id: 'c1', object: 'chat.completion', model: body.model, auth: req.headers.authorization ?? null,
      choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
    }),
  });
  up.state = state;
  return up;
}

let up;
let gw;

before(async () => {
  up = await echoUpstream(['m', 'org/deep']);
  gw = await startGateway({
    setup: `
      INSERT INTO api_keys (id, name, key_hash) VALUES ('${KEY_ID}', 'e2e', '${await keyHash(KEY)}');
      INSERT INTO backends (id, name, type, base_url) VALUES ('seed', 'seed', 'openai', '${up.url}');
    `,
  });
  // Wait for the health monitor's first pass, so that it does not replace the
  // snapshots in the middle of a test; its next pass is 30 s away.
  await waitFor(async () => {
    const r = await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${KEY}` } });
    return (await r.json()).data.some((m) => m.id === 'seed__m' && m.status === 'online');
  }, 20000, () => gw.log());
});

after(async () => {
  const r = await gw?.stop();
  await up?.close();
  assert.equal(r?.code, 0);
});

async function api(method, path, body, headers = { 'content-type': 'application/json' }) {
  const r = await fetch(`${gw.url}${path}`, {
    method, headers, body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
  });
  return { status: r.status, text: await r.text(), type: r.headers.get('content-type') };
}

async function create(body) {
  const r = await api('POST', '/api/backends', body);
  assert.equal(r.status, 200, r.text);
  return JSON.parse(r.text).id;
}

// POST /v1/chat/completions; on 200 the model and key the upstream saw.
async function chat(model) {
  const r = await fetch(`${gw.url}/v1/chat/completions`, {
    method: 'POST',
    headers: { authorization: `Bearer ${KEY}`, 'content-type': 'application/json' },
    body: JSON.stringify({ model, messages: [{ role: 'user', content: 'hi' }] }),
  });
  const body = await r.json();
  return r.status === 200 ? { status: 200, model: body.model, auth: body.auth } : { status: r.status, message: body.error?.message };
}

const settingsKeys = () => gw.sql("SELECT group_concat(key, ' ') FROM (SELECT key FROM settings WHERE key LIKE 'providers.%' ORDER BY key)");

describe('the companion registers a local model server', () => {
  test('look up, create, set the default model; later re-point it', async () => {
    const find = async () => JSON.parse((await api('GET', '/api/servers')).text)
      .find((s) => s.type === 'llamacpp' && s.name === 'qwen-7b');
    assert.equal(await find(), undefined);

    const created = await api('POST', '/api/backends', { name: 'qwen-7b', type: 'llamacpp', base_url: up.url });
    assert.equal(created.status, 200);
    assert.equal(created.type, 'application/json');
    const row = JSON.parse(created.text);
    assert.deepEqual(Object.keys(row), ['id', 'name', 'type', 'base_url', 'is_active', 'is_healthy', 'available_models',
      'disabled_models', 'default_model', 'aggr_main_backend', 'aggr_main_model', 'aggr_fallback_backend', 'aggr_fallback_model']);
    assert.match(row.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal((await api('PUT', `/api/backends/${row.id}/models`, { disabled_models: [], default_model: 'qwen-7b' })).status, 200);

    // The bare name reaches the default model at once; the create probed the
    // server, so the list shows that check and the models it listed.
    assert.deepEqual(await chat('qwen-7b'), { status: 200, model: 'qwen-7b', auth: null });
    const listed = await find();
    assert.equal(listed.id, row.id);
    assert.equal(listed.default_model, 'qwen-7b');
    assert.deepEqual(listed.available_models, ['m', 'org_deep']);
    assert.equal(listed.is_healthy, true);
    assert.notEqual(listed.last_checked_at, null);

    // A second start: the backend exists (409 on create), the companion re-points it.
    assert.equal((await api('POST', '/api/backends', { name: 'QWEN-7B', type: 'llamacpp', base_url: up.url })).status, 409);
    const moved = await echoUpstream();
    try {
      assert.equal((await api('PUT', `/api/backends/${(await find()).id}`, { base_url: moved.url })).status, 200);
      assert.equal((await chat('qwen-7b')).model, 'qwen-7b');
      assert.equal(moved.requests.filter((q) => q.path === '/v1/chat/completions').length, 1);
    } finally {
      await moved.close();
    }
  });
});

describe('backend lifecycle', () => {
  test('create, rename with its settings, deactivate, reactivate, delete', async () => {
    const id = await create({ name: 'cloud-a', type: 'openai', base_url: up.url, is_active: false });
    assert.equal((await chat('cloud-a__gpt')).model, 'gpt');
    gw.sql(`INSERT INTO settings (key, value) VALUES
      ('providers.cloud-a.api_key', '{"v":1,"alg":"aes-256-gcm","n":"x","ct":"y"}'),
      ('providers.cloud-a.default_params', '{"temperature":0.1}'),
      ('providers.cloud-a.x.api_key', 'someone else')`);

    assert.equal((await api('PUT', `/api/backends/${id}`, { name: 'cloud-b' })).status, 200);
    assert.equal((await chat('cloud-b__gpt')).model, 'gpt');
    assert.equal((await chat('cloud-a__gpt')).status, 400);
    assert.equal(gw.sql("SELECT value FROM settings WHERE key = 'providers.cloud-b.api_key'"),
      '{"v":1,"alg":"aes-256-gcm","n":"x","ct":"y"}');
    assert.match(settingsKeys(), /providers\.cloud-a\.x\.api_key providers\.cloud-b\.api_key providers\.cloud-b\.default_params/);
    assert.doesNotMatch(settingsKeys(), /providers\.cloud-a\.(api_key|default_params)/);

    assert.equal((await api('PUT', `/api/backends/${id}`, { is_active: false })).status, 200);
    assert.equal((await chat('cloud-b__gpt')).status, 400);
    assert.equal((await api('PUT', `/api/backends/${id}`, { is_active: true })).status, 200);
    // Back, and probed before the answer: its upstream answers, so it is
    // healthy at once.
    assert.equal((await chat('cloud-b__gpt')).model, 'gpt');

    assert.equal((await api('DELETE', `/api/backends/${id}`)).status, 200);
    assert.deepEqual(await chat('cloud-b__gpt'), { status: 400, message: "Unknown backend 'cloud-b'" });
    assert.doesNotMatch(settingsKeys(), /providers\.cloud-b\./);
    assert.match(settingsKeys(), /providers\.cloud-a\.x\.api_key/);
    assert.match(gw.log(), /INFO orvane_standalone::console::backends: backend deleted and in-memory router snapshots purged backend=cloud-b/);
    assert.equal((await api('DELETE', `/api/backends/${id}`)).status, 404);
  });

  test('refused values', async () => {
    const id = await create({ name: 'checked', type: 'vllm', base_url: up.url });
    const cases = [
      ['POST', '/api/backends', { name: 'a/b', type: 'openai', base_url: up.url }, 422],
      ['POST', '/api/backends', { name: 'x'.repeat(65), type: 'openai', base_url: up.url }, 422],
      ['POST', '/api/backends', { name: 'k', type: 'OpenAI', base_url: up.url }, 422],
      ['POST', '/api/backends', { name: 'k', type: 'openai', base_url: '' }, 422],
      ['POST', '/api/backends', { name: 'k', type: 'openai', base_url: 'file:///etc/passwd' }, 422],
      ['POST', '/api/backends', { name: 'k', type: 'openai', base_url: 'http://' }, 422],
      ['PUT', `/api/backends/${id}`, { base_url: 'ftp://h' }, 422],
      ['PUT', `/api/backends/${id}`, {}, 400],
      ['PUT', '/api/backends/no-such-id', { is_active: true }, 404],
      ['PUT', `/api/backends/${id}`, { name: 'SEED' }, 409],
    ];
    for (const [method, path, body, status] of cases) {
      const r = await api(method, path, body);
      assert.equal(r.status, status, `${method} ${path} ${JSON.stringify(body)}`);
      assert.equal(r.text, '');
    }
    assert.equal((await chat('checked__m')).model, 'm');
  });
});

describe('aggregates', () => {
  test('member checks, then routed through its virtual model', async () => {
    const pairing = { aggr_main_backend: 'seed', aggr_main_model: 'm', aggr_fallback_backend: 'ghost', aggr_fallback_model: 'm' };
    assert.equal((await api('POST', '/api/backends', { name: 'team', type: 'aggregate', base_url: '', ...pairing })).status, 422);
    assert.match(gw.log(), /WARN orvane_standalone::console::backends: rejected aggregate: pairing incomplete or backing provider not registered name=team/);
    const { aggr_fallback_model: _, ...incomplete } = { ...pairing, aggr_fallback_backend: 'seed' };
    assert.equal((await api('POST', '/api/backends', { name: 'team', type: 'aggregate', base_url: '', ...incomplete })).status, 422);

    const r = await api('POST', '/api/backends', { name: 'team', type: 'aggregate', base_url: '', ...pairing, aggr_fallback_backend: 'Seed' });
    assert.equal(r.status, 200);
    const row = JSON.parse(r.text);
    assert.equal(row.base_url, '__AGGREGATE__');
    assert.equal((await api('PUT', `/api/backends/${row.id}/models`, { default_model: 'team-model' })).status, 200);
    assert.equal((await chat('team')).model, 'm');
    const listed = JSON.parse((await api('GET', '/api/servers')).text).find((s) => s.name === 'team');
    assert.deepEqual([listed.type, listed.aggr_main_backend, listed.aggr_fallback_backend], ['aggregate', 'seed', 'Seed']);
  });
});

describe('model lists, aliases and refresh', () => {
  test('disabled models, the default model and aliases take effect at once', async () => {
    const id = await create({ name: 'lists', type: 'ollama', base_url: up.url });
    assert.equal((await api('PUT', `/api/backends/${id}/models`, { disabled_models: ['m'], default_model: 'n' })).status, 200);
    assert.equal((await chat('lists__m')).status, 403);
    assert.equal((await chat('lists')).model, 'n');

    assert.equal((await api('PUT', `/api/backends/${id}/model-alias`, { model: 'n', alias: ' quick ' })).status, 200);
    assert.equal((await chat('quick')).model, 'n');
    assert.deepEqual(JSON.parse(gw.sql(`SELECT model_aliases FROM backends WHERE id = '${id}'`)), { n: 'quick' });
    assert.equal((await api('PUT', `/api/backends/${id}/model-alias`, { model: 'n', alias: 'seed' })).status, 409);
    assert.equal((await api('PUT', `/api/backends/${id}/model-alias`, { model: 'n', alias: 'a__b' })).status, 422);
    assert.equal((await api('PUT', '/api/backends/nope/model-alias', { model: 'n', alias: 'x' })).status, 404);
    assert.equal((await api('PUT', `/api/backends/${id}/model-alias`, { model: 'n', alias: '  ' })).status, 200);
    assert.equal((await chat('quick')).status, 400);

    assert.equal((await api('PUT', `/api/backends/${id}/models`, {})).status, 200);
    assert.equal((await chat('lists__m')).model, 'm');
    assert.equal((await api('PUT', '/api/backends/nope/models', {})).status, 404);
  });

  test('a refresh stores the normalised list; a failing upstream keeps the last good one', async () => {
    const flaky = await echoUpstream(['org/model-a', 'b', 'b']);
    try {
      const id = await create({ name: 'flaky', type: 'openai', base_url: flaky.url });
      const ok = await api('POST', '/api/backends/flaky/refresh');
      assert.equal(ok.status, 200);
      assert.equal(ok.text, '{"name":"flaky","models":["b","org_model-a"]}');
      assert.equal((await chat('flaky__org_model-a')).model, 'org/model-a');
      const stored = () => gw.sql(`SELECT available_models || ' ' || is_healthy FROM backends WHERE id = '${id}'`);
      assert.equal(stored(), '["b","org_model-a"] 1');

      gw.sql(`UPDATE backends SET is_healthy = 0 WHERE id = '${id}'`);
      for (const status of [500, 404]) {
        flaky.state.modelsStatus = status;
        assert.equal((await api('POST', '/api/backends/flaky/refresh')).status, 503);
        assert.equal(stored(), '["b","org_model-a"] 0');
      }
      assert.match(gw.log(), /WARN orvane_standalone::console::backends: force-refresh: list_models failed error=.* name=flaky/);
      assert.equal((await api('POST', '/api/backends/FLAKY/refresh')).status, 404);
    } finally {
      await flaky.close();
    }
  });
});

describe('the body reader', () => {
  test('content type, syntax, missing and mistyped members, duplicates', async () => {
    const p422 = 'Failed to deserialize the JSON body into the target type: ';
    const cases = [
      [{}, '{"name":"z","type":"openai","base_url":"http://h"}', 415, 'Expected request with `Content-Type: application/json`'],
      [{ 'content-type': 'text/plain' }, '{}', 415, 'Expected request with `Content-Type: application/json`'],
      [undefined, '{"name":', 400, /^Failed to parse the request body as JSON: /],
      [undefined, '{"type":"openai","base_url":"http://h"}', 422, `${p422}missing field \`name\``],
      [undefined, '{"name":"z","type":"openai"}', 422, `${p422}missing field \`base_url\``],
      [undefined, '{"name":"z","type":7,"base_url":"http://h"}', 422, `${p422}type: invalid type: integer, expected a string`],
      [undefined, '{"name":"z","type":"openai","base_url":"http://h","type":"openai"}', 422, /^Failed to deserialize the JSON body into the target type: duplicate field `type`/],
    ];
    for (const [headers, body, status, text] of cases) {
      const r = await api('POST', '/api/backends', body, headers ?? { 'content-type': 'application/json' });
      assert.equal(r.status, status, body);
      if (typeof text === 'string') assert.equal(r.text, text); else assert.match(r.text, text);
    }
    assert.equal(gw.sql("SELECT count(*) FROM backends WHERE name = 'z'"), '0');
  });
});

describe('names holding LIKE wildcards', () => {
  test('removal and rename touch only the backend\'s own settings', async () => {
    const ids = {};
    for (const name of ['w_1', 'wx1', 'w_1.z']) ids[name] = await create({ name, type: 'openai', base_url: up.url });
    gw.sql(`INSERT INTO backends (id, name, type, base_url) VALUES ('percent', 'p%', 'openai', '${up.url}');
      INSERT INTO settings (key, value) VALUES
        ('providers.w_1.api_key', 'k1'), ('providers.wx1.api_key', 'k2'), ('providers.w-1.api_key', 'k3'),
        ('providers.w_1.z.api_key', 'k4'), ('providers.p%.api_key', 'k5'), ('providers.pq.api_key', 'k6'),
        ('providers.p%x.api_key', 'k7')`);
    const keys = () => settingsKeys().split(' ').filter((k) => /^providers\.(w|p)/.test(k)).join(' ');

    assert.equal((await api('DELETE', `/api/backends/${ids.w_1}`)).status, 200);
    assert.equal(keys(), 'providers.p%.api_key providers.p%x.api_key providers.pq.api_key providers.w-1.api_key providers.w_1.z.api_key providers.wx1.api_key');
    assert.equal((await api('PUT', '/api/backends/percent', { name: 'pct' })).status, 200);
    assert.equal(keys(), 'providers.p%x.api_key providers.pct.api_key providers.pq.api_key providers.w-1.api_key providers.w_1.z.api_key providers.wx1.api_key');
    assert.equal((await api('DELETE', '/api/backends/percent')).status, 200);
    assert.equal(keys(), 'providers.p%x.api_key providers.pq.api_key providers.w-1.api_key providers.w_1.z.api_key providers.wx1.api_key');
    assert.equal(gw.sql("SELECT value FROM settings WHERE key = 'providers.wx1.api_key'"), 'k2');
    assert.equal((await chat('wx1__m')).model, 'm');
    assert.equal((await chat('w_1__m')).status, 400);
  });
});
