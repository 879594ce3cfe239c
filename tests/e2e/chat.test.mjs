// The chat completions road through the real gateway with the official
// openai client: models, completions, streams, refusals, upstream failures
// and aggregate failover.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';
import {
  chunk, completion, json, keyHash, sse, startGateway, startUpstream, waitFor,
} from './harness.mjs';

const KEY = 'sk-orvane-e2e-chat';
const KEY_ID = '11111111-2222-4333-8444-555555555555';

let local;
let cloud;
let gw;
let client;

before(async () => {
  local = await startUpstream({
    'GET /v1/models': (req, res) => json(res, 200, {
      object: 'list',
      data: ['echo-model', 'stream-model', 'error-model', 'reset-model', 'cut-model', 'org/nested'].map((id) => ({ id })),
    }),
    'POST /v1/chat/completions': (req, res, body) => {
      switch (body.model) {
        case 'echo-model':
        case 'org/nested':
          return json(res, 200, completion(body.model, `echo: ${body.messages.at(-1).content}`));
        case 'stream-model':
          return sse(res, [
            chunk(body.model, 'Hel'), chunk(body.model, 'lo'), chunk(body.model, null),
            { ...chunk(body.model, null), choices: [], usage: { prompt_tokens: 5, completion_tokens: 2, total_tokens: 7 } },
            '[DONE]',
          ]);
        case 'error-model':
          return json(res, 500, { error: { message: 'out of memory', type: 'server_error' } });
        case 'reset-model':
          return res.socket.destroy();
        case 'cut-model':
          return sse(res, [chunk(body.model, 'partial'), chunk(body.model, ' answer')], { cutAfter: 2 });
        default:
          return json(res, 404, { error: { message: 'model not found' } });
      }
    },
  });
  cloud = await startUpstream({
    'GET /v1/models': (req, res) => json(res, 200, { data: [{ id: 'busy-model' }] }),
    'POST /v1/chat/completions': (req, res) => json(res, 503, { error: { message: 'overloaded' } }),
  });
  gw = await startGateway({
    setup: `
      INSERT INTO api_keys (id, name, key_hash) VALUES ('${KEY_ID}', 'e2e', '${await keyHash(KEY)}');
      INSERT INTO backends (id, name, type, base_url, default_model)
        VALUES ('b1', 'local', 'llamacpp', '${local.url}', 'echo-model');
      INSERT INTO backends (id, name, type, base_url) VALUES ('b2', 'cloud', 'openai', '${cloud.url}');
      INSERT INTO backends (id, name, type, base_url, default_model, aggr_main_backend, aggr_main_model,
                            aggr_fallback_backend, aggr_fallback_model)
        VALUES ('b3', 'team', 'aggregate', '__AGGREGATE__', 'team-model', 'cloud', 'busy-model', 'local', 'echo-model');
      INSERT INTO settings (key, value) VALUES ('providers.local.default_params', '{"temperature":0.25,"top_p":null}');
    `,
  });
  client = new OpenAI({ apiKey: KEY, baseURL: `${gw.url}/v1`, maxRetries: 0 });
  // The first health pass runs right after start-up.
  await waitFor(async () => {
    const r = await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${KEY}` } });
    const ids = (await r.json()).data.filter((m) => m.status === 'online').map((m) => m.id);
    return ids.includes('local__echo-model') && ids.includes('cloud__busy-model') && ids.includes('team__team-model');
  }, 20000, () => gw.log());
});

after(async () => {
  const r = await gw?.stop();
  await local?.close();
  await cloud?.close();
  assert.equal(r?.code, 0);
});

describe('model list', () => {
  test('lists the names resolution accepts', async () => {
    const page = await client.models.list();
    const ids = page.data.map((m) => m.id);
    assert.deepEqual(ids.slice(0, 2), ['cloud__busy-model', 'local__cut-model']);
    assert.ok(ids.includes('local'));            // the default model under the bare name
    assert.ok(ids.includes('local__org_nested')); // "/" becomes "_" for client-facing ids
    assert.ok(ids.includes('team__team-model'));
    assert.equal(page.data.find((m) => m.id === 'team__team-model').owned_by, 'aggregate');
  });
});

describe('completions', () => {
  test('non-streamed answer with the default parameters added', async () => {
    const r = await client.chat.completions.create({
      model: 'local__echo-model', messages: [{ role: 'user', content: 'hi' }], top_p: null,
    });
    assert.equal(r.choices[0].message.content, 'echo: hi');
    assert.equal(r.usage.total_tokens, 10);
    const sent = local.requests.findLast((q) => q.path === '/v1/chat/completions').body;
    assert.equal(sent.model, 'echo-model');
    assert.equal(sent.temperature, 0.25);
    assert.equal(sent.top_p, null); // a member the client sent is never overridden
  });

  test('bare backend name and normalised id reach the upstream model', async () => {
    await client.chat.completions.create({ model: 'local', messages: [{ role: 'user', content: 'a' }] });
    assert.equal(local.requests.at(-1).body.model, 'echo-model');
    await client.chat.completions.create({ model: 'local__org_nested', messages: [{ role: 'user', content: 'b' }] });
    assert.equal(local.requests.at(-1).body.model, 'org/nested');
  });

  test('streamed answer arrives chunk by chunk with usage asked for', async () => {
    const stream = await client.chat.completions.create({
      model: 'local__stream-model', messages: [{ role: 'user', content: 'x' }], stream: true,
    });
    let text = '';
    let usage;
    for await (const c of stream) {
      text += c.choices[0]?.delta?.content ?? '';
      if (c.usage) usage = c.usage;
    }
    assert.equal(text, 'Hello');
    assert.equal(usage.total_tokens, 7);
    assert.deepEqual(local.requests.at(-1).body.stream_options, { include_usage: true });
  });
});

describe('refusals and failures', () => {
  test('unknown model, unknown backend and a missing key', async () => {
    await assert.rejects(
      client.chat.completions.create({ model: 'nothing-here', messages: [] }),
      (e) => e.status === 400 && /Unknown model 'nothing-here'/.test(e.message),
    );
    await assert.rejects(
      client.chat.completions.create({ model: 'ghost__m', messages: [] }),
      (e) => e.status === 400 && /Unknown backend 'ghost'/.test(e.message),
    );
    // A model name past 256 bytes is refused before anything is stored (the
    // row count below includes no row for it).
    await assert.rejects(
      client.chat.completions.create({ model: 'm'.repeat(257), messages: [] }),
      (e) => e.status === 400 && e.error?.type === 'invalid_request_error' && /longer than 256 bytes/.test(e.message),
    );
    const anon = new OpenAI({ apiKey: 'wrong', baseURL: `${gw.url}/v1`, maxRetries: 0 });
    await assert.rejects(anon.models.list(), (e) => e.status === 401 && e.error?.type === 'authentication_error');
  });

  test('an upstream error status is relayed as it came', async () => {
    await assert.rejects(
      client.chat.completions.create({ model: 'local__error-model', messages: [{ role: 'user', content: 'x' }] }),
      (e) => e.status === 500 && /out of memory/.test(e.message),
    );
  });

  test('a transport failure becomes 502 naming the backend', async () => {
    await assert.rejects(
      client.chat.completions.create({ model: 'local__reset-model', messages: [{ role: 'user', content: 'x' }] }),
      (e) => e.status === 502 && e.message.includes("Backend 'local' error: "),
    );
  });

  test('an interrupted stream ends abnormally after what was relayed', async () => {
    const stream = await client.chat.completions.create({
      model: 'local__cut-model', messages: [{ role: 'user', content: 'x' }], stream: true,
    });
    let text = '';
    await assert.rejects(async () => {
      for await (const c of stream) text += c.choices[0]?.delta?.content ?? '';
    });
    assert.equal(text, 'partial answer');
  });

  test('a body that is not a JSON object is refused', async () => {
    const r = await fetch(`${gw.url}/v1/chat/completions`, {
      method: 'POST', headers: { authorization: `Bearer ${KEY}`, 'content-type': 'application/json' }, body: '[1,2]',
    });
    assert.equal(r.status, 400);
  });
});

describe('aggregate', () => {
  test('fails over once from the main member to the fallback', async () => {
    const before = cloud.requests.length;
    const r = await client.chat.completions.create({ model: 'team', messages: [{ role: 'user', content: 'agg' }] });
    assert.equal(r.choices[0].message.content, 'echo: agg');
    assert.equal(cloud.requests.length, before + 1);
    assert.equal(cloud.requests.at(-1).body.model, 'busy-model');
    assert.match(gw.log(), /aggregate failover: main failed, trying fallback aggregate=team main_backend=cloud main_model=busy-model reason=HTTP 503/);
  });

  test('only the virtual model is served', async () => {
    await assert.rejects(
      client.chat.completions.create({ model: 'team__other', messages: [] }),
      (e) => e.status === 404 && e.message.includes("Model 'other' not found on aggregate 'team'"),
    );
  });
});

describe('audit rows', () => {
  test('every request left exactly the row it should', async () => {
    await waitFor(() => Number(gw.sql('SELECT count(*) FROM audit_logs')) >= 10, 10000);
    assert.equal(Number(gw.sql('SELECT count(*) FROM audit_logs')), 10);
    const rows = JSON.parse(gw.sql(`SELECT json_group_array(json_object(
        'model_id', model_id, 'server_id', server_id, 'key', api_key_id, 'status', status_code,
        'p', prompt_tokens, 'c', completion_tokens, 't', total_tokens, 'ttft', ttft_ms,
        'error_type', error_type, 'error', error_message, 'aggregated', aggregated,
        'fallback', aggregated_fallback, 'source', aggregated_source, 'main_status', aggregated_main_status,
        'served', served_model, 'ip', client_ip)) FROM (SELECT * FROM audit_logs ORDER BY id)`));
    const by = (pred) => rows.filter(pred);

    const echo = by((r) => r.model_id === 'local__echo-model' && r.status === 200)[0];
    assert.deepEqual([echo.server_id, echo.key, echo.p, echo.c, echo.t, echo.served, echo.ip],
      ['local', KEY_ID, 7, 3, 10, 'echo-model', '127.0.0.1']);
    assert.ok(echo.ttft >= 0);

    const stream = by((r) => r.model_id === 'local__stream-model')[0];
    assert.deepEqual([stream.status, stream.p, stream.c, stream.t], [200, 5, 2, 7]);

    const unknown = by((r) => r.model_id === 'nothing-here')[0];
    assert.deepEqual([unknown.server_id, unknown.status, unknown.error_type],
      ['none', 400, 'invalid_request_error']);

    const failed = by((r) => r.model_id === 'local__error-model')[0];
    assert.deepEqual([failed.status, failed.error_type], [500, 'model_error']);

    const reset = by((r) => r.model_id === 'local__reset-model')[0];
    assert.equal(reset.status, 502);
    assert.ok(reset.error.length > 0);

    const cut = by((r) => r.model_id === 'local__cut-model')[0];
    assert.equal(cut.status, 502);
    assert.equal(cut.error_type, 'stream_error');
    assert.match(cut.error, /^Stream interrupted after \d+ bytes$/);

    const agg = by((r) => r.server_id === 'team' && r.status === 200)[0];
    assert.deepEqual([agg.model_id, agg.aggregated, agg.fallback, agg.source, agg.main_status, agg.served],
      ['team[local__echo-model]', 1, 1, 'local', 503, 'echo-model']);

    const virtual = by((r) => r.server_id === 'team' && r.status === 404)[0];
    assert.equal(virtual.aggregated, 1);
    assert.match(virtual.error, /is not served by aggregate 'team' \(virtual model is 'team-model'\)/);

    const rollup = gw.sql('SELECT sum(requests) FROM rollup_hourly_overall');
    assert.equal(Number(rollup), 10);
  });
});
