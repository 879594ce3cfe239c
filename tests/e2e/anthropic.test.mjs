// The Anthropic Messages bridge through the real gateway with the official
// @anthropic-ai/sdk client: plain and streamed messages, tool use and tool
// results, thinking, error envelopes, token counts, stream faults, and the
// audit rows the chat road writes for bridged requests.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import {
  chunk, completion, json, keyHash, sse, startGateway, startUpstream, waitFor,
} from './harness.mjs';

const KEY = 'sk-orvane-e2e-anthropic';
const KEY_ID = '22222222-3333-4444-8555-666666666666';
const MODELS = ['echo-model', 'stream-model', 'tool-model', 'think-model', 'limit-model', 'error-model',
  'text-error-model', 'cut-model', 'crlf-model', 'after-done-model', 'hang-model'];

let upstream;
let gw;
let client;
let hang = { closed: false };
// Requests that reach the chat road and so leave one audit row each.
let routed = 0;

function toolCall(model, index, fields) {
  return { ...chunk(model, null), choices: [{ index: 0, delta: { tool_calls: [{ index, ...fields }] }, finish_reason: null }] };
}

function delta(model, fields, finish = null) {
  return { ...chunk(model, null), choices: [{ index: 0, delta: fields, finish_reason: finish }] };
}

const usageChunk = (model, p, c) => ({ ...chunk(model, null), choices: [], usage: { prompt_tokens: p, completion_tokens: c, total_tokens: p + c } });

function chatCompletions(req, res, body) {
  const m = body.model;
  switch (m) {
    case 'echo-model': {
      const last = body.messages.at(-1);
      return json(res, 200, completion(m, `echo: ${typeof last.content === 'string' ? last.content : JSON.stringify(last.content)}`));
    }
    case 'stream-model':
      return sse(res, [
        delta(m, { role: 'assistant', content: '' }), chunk(m, 'Hel'), chunk(m, 'lo'), chunk(m, null),
        usageChunk(m, 5, 2), '[DONE]',
      ]);
    case 'tool-model':
      if (body.stream) {
        return sse(res, [
          delta(m, { content: 'Checking.' }),
          toolCall(m, 0, { id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '' } }),
          toolCall(m, 0, { function: { arguments: '{"city":' } }),
          toolCall(m, 0, { function: { arguments: '"Paris"}' } }),
          delta(m, {}, 'tool_calls'), usageChunk(m, 20, 9), '[DONE]',
        ]);
      }
      return json(res, 200, {
        id: 'c', object: 'chat.completion', created: 1, model: m,
        choices: [{
          index: 0, finish_reason: 'tool_calls',
          message: {
            role: 'assistant', content: null,
            tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } }],
          },
        }],
        usage: { prompt_tokens: 20, completion_tokens: 9, total_tokens: 29 },
      });
    case 'think-model':
      if (body.stream) {
        return sse(res, [
          delta(m, { reasoning_content: 'Two plus ' }), delta(m, { reasoning_content: 'two.' }),
          delta(m, { content: '4' }), delta(m, {}, 'stop'), usageChunk(m, 8, 6), '[DONE]',
        ]);
      }
      return json(res, 200, {
        id: 'c', object: 'chat.completion', created: 1, model: m,
        choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', reasoning_content: 'Two plus two.', content: '4' } }],
        usage: { prompt_tokens: 8, completion_tokens: 6, total_tokens: 14 },
      });
    case 'limit-model':
      return json(res, 200, { ...completion(m, 'cut'), choices: [{ index: 0, message: { role: 'assistant', content: 'cut' }, finish_reason: 'length' }] });
    case 'error-model':
      return json(res, 429, { error: { message: 'slow down', type: 'requests', code: 'rate_limited' } });
    case 'text-error-model':
      res.writeHead(500, { 'content-type': 'text/plain' });
      return res.end('boom "x"');
    case 'cut-model':
      return sse(res, [chunk(m, 'partial'), chunk(m, ' answer')], { cutAfter: 2 });
    case 'crlf-model': {
      // CRLF line ends, a line cut in two, and a character cut between writes.
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const writes = [
        Buffer.from(': comment\r\n\r\ndata: {"choices":[{"index":0,"delta":{"content":"caf'),
        Buffer.from([0xc3]),
        Buffer.concat([Buffer.from([0xa9]), Buffer.from('"}}]}\r\n\r\ndata: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\r\n')]),
        Buffer.from('\r\ndata: [DO'),
        Buffer.from('NE]\r\n\r\n'),
      ];
      let i = 0;
      const next = () => {
        if (i === writes.length) { res.end(); return; }
        res.write(writes[i]);
        i += 1;
        setTimeout(next, 10);
      };
      return next();
    }
    case 'after-done-model':
      return sse(res, [chunk(m, 'one'), chunk(m, null), '[DONE]', chunk(m, 'two'), '[DONE]']);
    case 'hang-model':
      // Sends a little, then waits for ever; only the gateway hanging up ends it.
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify(chunk(m, 'waiting'))}\n\n`);
      res.on('close', () => { hang.closed = true; });
      return undefined;
    default:
      return json(res, 404, { error: { message: 'model not found' } });
  }
}

before(async () => {
  upstream = await startUpstream({
    'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: MODELS.map((id) => ({ id })) }),
    'POST /v1/chat/completions': chatCompletions,
  });
  gw = await startGateway({
    setup: `
      INSERT INTO api_keys (id, name, key_hash) VALUES ('${KEY_ID}', 'e2e', '${await keyHash(KEY)}');
      INSERT INTO backends (id, name, type, base_url, default_model)
        VALUES ('b1', 'local', 'llamacpp', '${upstream.url}', 'echo-model');
      INSERT INTO backends (id, name, type, base_url) VALUES ('b2', 'down', 'openai', 'http://127.0.0.1:9');
    `,
  });
  client = new Anthropic({ apiKey: KEY, baseURL: gw.url, maxRetries: 0 });
  await waitFor(async () => {
    const r = await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${KEY}` } });
    return (await r.json()).data.some((m) => m.id === 'local__echo-model' && m.status === 'online');
  }, 20000, () => gw.log());
});

after(async () => {
  const r = await gw?.stop();
  await upstream?.close();
  assert.equal(r?.code, 0);
});

const lastSent = () => upstream.requests.findLast((q) => q.path === '/v1/chat/completions').body;

describe('messages', () => {
  test('a plain message goes out as a chat completion and comes back as a message', async () => {
    const msg = await client.messages.create({
      model: 'local__echo-model', max_tokens: 100000, system: 'Be brief.', temperature: 1, stop_sequences: ['END'],
      metadata: { user_id: 'u1' }, messages: [{ role: 'user', content: 'hi' }],
    }, { timeout: 30000 }); // an explicit time-out lets the client send a large max_tokens unstreamed
    routed += 1;
    assert.match(msg.id, /^msg_[0-9a-f]{24}$/);
    assert.equal(msg.type, 'message');
    assert.equal(msg.role, 'assistant');
    assert.equal(msg.model, 'local__echo-model'); // the client's name, not the backend's
    assert.deepEqual(msg.content, [{ type: 'text', text: 'echo: hi' }]);
    assert.equal(msg.stop_reason, 'end_turn');
    assert.equal(msg.stop_sequence, null);
    assert.deepEqual(msg.usage, { input_tokens: 7, output_tokens: 3, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 });
    assert.deepEqual(lastSent(), {
      model: 'echo-model', max_tokens: 32768, stream: false, temperature: 1, stop: ['END'],
      messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'hi' }],
    });
  });

  test('the length stop becomes max_tokens', async () => {
    const msg = await client.messages.create({ model: 'local__limit-model', max_tokens: 3, messages: [{ role: 'user', content: 'x' }] });
    routed += 1;
    assert.equal(msg.stop_reason, 'max_tokens');
  });

  test('a streamed message arrives as the Anthropic event sequence', async () => {
    const stream = await client.messages.create({
      model: 'local__stream-model', max_tokens: 50, stream: true, messages: [{ role: 'user', content: 'x' }],
    });
    routed += 1;
    const events = [];
    for await (const ev of stream) events.push(ev);
    assert.deepEqual(events.map((e) => e.type), [
      'message_start', 'content_block_start', 'content_block_delta', 'content_block_delta', 'content_block_stop',
      'message_delta', 'message_stop',
    ]);
    assert.equal(events[0].message.model, 'local__stream-model');
    assert.match(events[0].message.id, /^msg_[0-9a-f]{24}$/);
    assert.equal(events[0].message.usage.input_tokens, 0);
    assert.deepEqual(events.slice(1, 5).map((e) => e.index), [0, 0, 0, 0]);
    assert.equal(events[2].delta.text + events[3].delta.text, 'Hello');
    assert.deepEqual(events[5].delta, { stop_reason: 'end_turn', stop_sequence: null });
    assert.deepEqual(events[5].usage, { output_tokens: 2 });
    assert.equal(lastSent().stream, true);
    assert.deepEqual(lastSent().stream_options, { include_usage: true });
  });

  test('the stream helper rebuilds the final message', async () => {
    const final = await client.messages.stream({
      model: 'local__stream-model', max_tokens: 50, messages: [{ role: 'user', content: 'x' }],
    }).finalMessage();
    routed += 1;
    assert.deepEqual(final.content, [{ type: 'text', text: 'Hello' }]);
    assert.equal(final.usage.output_tokens, 2);
  });

  test('a stream asked for but answered whole comes back as one message', async () => {
    const res = await fetch(`${gw.url}/v1/messages`, {
      method: 'POST',
      headers: { 'x-api-key': KEY, 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'local__echo-model', max_tokens: 5, stream: true, messages: [{ role: 'user', content: 'whole' }] }),
    });
    routed += 1;
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^application\/json/);
    assert.equal((await res.json()).content[0].text, 'echo: whole');
  });
});

describe('tools', () => {
  const tools = [
    { name: 'get_weather', description: 'Weather by city', input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } },
    { name: 'noop' },
  ];

  test('a turn that ends in a tool call reports tool_use', async () => {
    const msg = await client.messages.create({
      model: 'local__tool-model', max_tokens: 100, tools, tool_choice: { type: 'any' },
      messages: [{ role: 'user', content: 'Weather in Paris?' }],
    });
    routed += 1;
    assert.deepEqual(msg.content, [{ type: 'tool_use', id: 'call_1', name: 'get_weather', input: { city: 'Paris' } }]);
    assert.equal(msg.stop_reason, 'tool_use');
    const sent = lastSent();
    assert.equal(sent.tool_choice, 'required');
    assert.deepEqual(sent.tools, [
      { type: 'function', function: { name: 'get_weather', description: 'Weather by city', parameters: tools[0].input_schema } },
      { type: 'function', function: { name: 'noop', description: '', parameters: { type: 'object', properties: {} } } },
    ]);
  });

  test('a streamed tool call: text block, then a tool block with its arguments in fragments', async () => {
    const stream = await client.messages.create({
      model: 'local__tool-model', max_tokens: 100, stream: true, tools, tool_choice: { type: 'tool', name: 'get_weather' },
      messages: [{ role: 'user', content: 'Weather in Paris?' }],
    });
    routed += 1;
    const events = [];
    for await (const ev of stream) events.push(ev);
    const starts = events.filter((e) => e.type === 'content_block_start');
    const stops = events.filter((e) => e.type === 'content_block_stop');
    assert.deepEqual(starts.map((e) => [e.index, e.content_block.type]), [[0, 'text'], [1, 'tool_use']]);
    assert.deepEqual(stops.map((e) => e.index), [0, 1]);
    assert.deepEqual(starts[1].content_block, { type: 'tool_use', id: 'call_1', name: 'get_weather', input: {} });
    const fragments = events.filter((e) => e.delta?.type === 'input_json_delta');
    assert.deepEqual(fragments.map((e) => [e.index, e.delta.partial_json]), [[1, '{"city":'], [1, '"Paris"}']]);
    assert.equal(events.at(-2).delta.stop_reason, 'tool_use');
    assert.deepEqual(lastSent().tool_choice, { type: 'function', function: { name: 'get_weather' } });

    const final = await client.messages.stream({
      model: 'local__tool-model', max_tokens: 100, tools, messages: [{ role: 'user', content: 'Weather in Paris?' }],
    }).finalMessage();
    routed += 1;
    assert.deepEqual(final.content, [
      { type: 'text', text: 'Checking.' },
      { type: 'tool_use', id: 'call_1', name: 'get_weather', input: { city: 'Paris' } },
    ]);
    assert.equal(final.stop_reason, 'tool_use');
  });

  test('tool results go back as tool messages ahead of the text of the same turn', async () => {
    const msg = await client.messages.create({
      model: 'local__echo-model', max_tokens: 100, tools,
      messages: [
        { role: 'user', content: 'Weather in Paris and Oslo?' },
        {
          role: 'assistant',
          content: [
            { type: 'text', text: 'Let me check.' },
            { type: 'tool_use', id: 'call_1', name: 'get_weather', input: { city: 'Paris' } },
            { type: 'tool_use', id: 'call_2', name: 'get_weather', input: { city: 'Oslo' } },
          ],
        },
        {
          role: 'user',
          content: [
            { type: 'text', text: 'Here you go.' },
            { type: 'tool_result', tool_use_id: 'call_1', content: [{ type: 'text', text: '18C' }, { type: 'text', text: 'sunny' }] },
            { type: 'tool_result', tool_use_id: 'call_2', content: 'station offline', is_error: true },
          ],
        },
      ],
    });
    routed += 1;
    assert.equal(msg.content[0].text, 'echo: Here you go.');
    assert.deepEqual(lastSent().messages, [
      { role: 'user', content: 'Weather in Paris and Oslo?' },
      {
        role: 'assistant', content: 'Let me check.',
        tool_calls: [
          { id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } },
          { id: 'call_2', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } },
        ],
      },
      { role: 'tool', tool_call_id: 'call_1', content: '18C\nsunny' },
      { role: 'tool', tool_call_id: 'call_2', content: '[tool error] station offline' },
      { role: 'user', content: 'Here you go.' },
    ]);
  });

  test('images go out as image parts', async () => {
    await client.messages.create({
      model: 'local__echo-model', max_tokens: 10,
      messages: [{
        role: 'user',
        content: [
          { type: 'image', source: { type: 'base64', media_type: 'image/jpeg', data: '/9j/AA==' } },
          { type: 'text', text: 'What is it?' },
        ],
      }],
    });
    routed += 1;
    assert.deepEqual(lastSent().messages, [{
      role: 'user',
      content: [
        { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,/9j/AA==' } },
        { type: 'text', text: 'What is it?' },
      ],
    }]);
  });
});

describe('thinking', () => {
  test('reasoning becomes a signed thinking block before the text', async () => {
    const msg = await client.messages.create({
      model: 'local__think-model', max_tokens: 2000, thinking: { type: 'enabled', budget_tokens: 1024 },
      messages: [{ role: 'user', content: '2+2?' }],
    });
    routed += 1;
    assert.deepEqual(msg.content, [
      { type: 'thinking', thinking: 'Two plus two.', signature: 'orvane_local_stub_signature' },
      { type: 'text', text: '4' },
    ]);
    assert.equal(lastSent().thinking, undefined);
  });

  test('streamed reasoning: thinking deltas, the signature, then the text block', async () => {
    const stream = await client.messages.create({
      model: 'local__think-model', max_tokens: 2000, stream: true, thinking: { type: 'enabled', budget_tokens: 1024 },
      messages: [
        { role: 'user', content: '2+2?' },
        { role: 'assistant', content: [{ type: 'thinking', thinking: 'earlier', signature: 'orvane_local_stub_signature' }, { type: 'text', text: 'Hm.' }] },
        { role: 'user', content: 'Again?' },
      ],
    });
    routed += 1;
    const events = [];
    for await (const ev of stream) events.push(ev);
    const blockEvents = events.filter((e) => e.type.startsWith('content_block'))
      .map((e) => `${e.type.slice(14)}:${e.index}:${e.content_block?.type ?? e.delta?.type ?? ''}`);
    assert.deepEqual(blockEvents, [
      'start:0:thinking', 'delta:0:thinking_delta', 'delta:0:thinking_delta', 'delta:0:signature_delta', 'stop:0:',
      'start:1:text', 'delta:1:text_delta', 'stop:1:',
    ]);
    assert.equal(events.find((e) => e.delta?.type === 'signature_delta').delta.signature, 'orvane_local_stub_signature');
    assert.deepEqual(events.at(-2).usage, { output_tokens: 6 });
    assert.deepEqual(lastSent().messages[1], { role: 'assistant', content: 'Hm.' });
  });
});

describe('errors', () => {
  const isError = (status, type, message) => (e) => {
    assert.ok(e instanceof Anthropic.APIError, String(e));
    assert.equal(e.status, status);
    assert.equal(e.error?.type, 'error');
    assert.equal(e.error?.error?.type, type);
    if (message instanceof RegExp) assert.match(e.error.error.message, message);
    else assert.equal(e.error.error.message, message);
    return true;
  };

  test('a body that is not a Messages request', async () => {
    await assert.rejects(
      client.messages.create({ model: 'local__echo-model', messages: [{ role: 'user', content: 'x' }] }),
      isError(400, 'invalid_request_error', 'Invalid Anthropic request body: missing field `max_tokens`'),
    );
    await assert.rejects(
      client.messages.create({ model: 'local__echo-model', max_tokens: 1, messages: [{ role: 'user', content: [{ type: 'text' }] }] }),
      isError(400, 'invalid_request_error',
        'Invalid Anthropic request body: data did not match any variant of untagged enum MessageContent'),
    );
    await assert.rejects(
      client.messages.create({ model: 'local__echo-model', max_tokens: 1, messages: [], tool_choice: { type: 'required' } }),
      isError(400, 'invalid_request_error', /^Invalid Anthropic request body: unknown variant `required`/),
    );
  });

  test('a document block is refused before any backend is asked', async () => {
    const before = upstream.requests.length;
    await assert.rejects(
      client.messages.create({
        model: 'local__echo-model', max_tokens: 1,
        messages: [{ role: 'user', content: [{ type: 'document', source: { type: 'text', media_type: 'text/plain', data: 'd' } }] }],
      }),
      isError(400, 'invalid_request_error', 'document content blocks are not supported on local backends'),
    );
    assert.equal(upstream.requests.length, before);
  });

  test('refusals of the chat road come back as Anthropic envelopes', async () => {
    await assert.rejects(
      client.messages.create({ model: 'nothing-here', max_tokens: 1, messages: [{ role: 'user', content: 'x' }] }),
      isError(400, 'invalid_request_error', /^Unknown model 'nothing-here'/),
    );
    routed += 1;
    await assert.rejects(
      client.messages.create({ model: 'down__m', max_tokens: 1, messages: [{ role: 'user', content: 'x' }] }),
      isError(503, 'overloaded_error', "Backend 'down' is not healthy"),
    );
    routed += 1;
  });

  test('upstream errors keep their status; the type follows it', async () => {
    await assert.rejects(
      client.messages.create({ model: 'local__error-model', max_tokens: 1, messages: [{ role: 'user', content: 'x' }] }),
      (e) => e instanceof Anthropic.RateLimitError && isError(429, 'rate_limit_error', 'slow down')(e),
    );
    routed += 1;
    await assert.rejects(
      client.messages.create({ model: 'local__text-error-model', max_tokens: 1, messages: [{ role: 'user', content: 'x' }] }),
      isError(500, 'api_error', JSON.stringify('boom "x"')),
    );
    routed += 1;
  });

  test('the API key is checked first, in the OpenAI form', async () => {
    const anon = new Anthropic({ apiKey: 'wrong', baseURL: gw.url, maxRetries: 0 });
    await assert.rejects(
      anon.messages.create({ model: 'local__echo-model', max_tokens: 1, messages: [] }),
      (e) => e instanceof Anthropic.AuthenticationError && e.error?.error?.code === 401,
    );
    await assert.rejects(anon.messages.countTokens({ model: 'm', messages: [] }), (e) => e.status === 401);
  });

  test('bodies that are not JSON are refused in plain text', async () => {
    const post = (path, body, type = 'application/json') => fetch(`${gw.url}${path}`, {
      method: 'POST', headers: { 'x-api-key': KEY, 'content-type': type }, body,
    });
    for (const path of ['/v1/messages', '/v1/messages/count_tokens']) {
      let r = await post(path, '{"model":');
      assert.equal(r.status, 400);
      assert.match(r.headers.get('content-type'), /^text\/plain/);
      assert.match(await r.text(), /^Failed to parse the request body as JSON: /);
      r = await post(path, '{}', 'text/plain');
      assert.equal(r.status, 415);
      assert.equal(await r.text(), 'Expected request with `Content-Type: application/json`');
    }
  });

  test('an interrupted upstream ends the stream with an error event', async () => {
    const stream = await client.messages.create({
      model: 'local__cut-model', max_tokens: 10, stream: true, messages: [{ role: 'user', content: 'x' }],
    });
    routed += 1;
    let text = '';
    await assert.rejects(async () => {
      for await (const ev of stream) if (ev.delta?.type === 'text_delta') text += ev.delta.text;
    }, (e) => e instanceof Anthropic.APIError && e.error?.error?.type === 'api_error' && e.error.error.message.length > 0);
    assert.equal(text, 'partial answer');
  });
});

describe('stream faults', () => {
  test('CRLF line ends and lines split across reads translate once', async () => {
    const final = await client.messages.stream({
      model: 'local__crlf-model', max_tokens: 10, messages: [{ role: 'user', content: 'x' }],
    }).finalMessage();
    routed += 1;
    assert.deepEqual(final.content, [{ type: 'text', text: 'café' }]);
    assert.equal(final.stop_reason, 'end_turn');
  });

  test('lines after [DONE] add nothing', async () => {
    const res = await fetch(`${gw.url}/v1/messages`, {
      method: 'POST',
      headers: { authorization: `Bearer ${KEY}`, 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'local__after-done-model', max_tokens: 5, stream: true, messages: [{ role: 'user', content: 'x' }] }),
    });
    routed += 1;
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/event-stream');
    assert.equal(res.headers.get('cache-control'), 'no-cache');
    const text = await res.text();
    const names = [...text.matchAll(/^event: (\w+)$/gm)].map((m) => m[1]);
    assert.deepEqual(names, [
      'message_start', 'content_block_start', 'content_block_delta', 'content_block_stop', 'message_delta', 'message_stop',
    ]);
    assert.ok(!text.includes('two'));
  });

  test('a client that goes away ends the upstream call', async () => {
    hang.closed = false;
    const stream = await client.messages.create({
      model: 'local__hang-model', max_tokens: 10, stream: true, messages: [{ role: 'user', content: 'x' }],
    });
    routed += 1;
    for await (const ev of stream) {
      if (ev.type === 'content_block_delta') break; // leaving the loop aborts the request
    }
    await waitFor(() => hang.closed, 10000, () => gw.log());
  });
});

describe('count_tokens', () => {
  test('estimates from the text without asking a backend', async () => {
    const before = upstream.requests.length;
    const r = await client.messages.countTokens({ model: 'local__echo-model', messages: [{ role: 'user', content: 'abcd' }] });
    assert.deepEqual(r, { input_tokens: 4 });
    const tools = await client.messages.countTokens({
      model: 'any-model', system: 'You are terse.',
      messages: [{ role: 'user', content: [{ type: 'text', text: '😀😀😀😀' }] }],
      tools: [{ name: 'lookup', description: 'Finds', input_schema: { type: 'object', properties: {} } }],
    });
    // 14 + 4 + 6 + 5 characters: 3 for the message plus 29 / 4.
    assert.deepEqual(tools, { input_tokens: 10 });
    const empty = await client.messages.countTokens({ model: 'm', messages: [] });
    assert.deepEqual(empty, { input_tokens: 0 });
    assert.equal(upstream.requests.length, before);
  });
});

describe('audit', () => {
  test('every bridged request left exactly one row; refusals of the bridge and token counts none', async () => {
    // Events reach the store in the order they were sent, and every earlier
    // request has sent its own by now: once this last row is in, all are.
    // The bare backend name gives this one request a model id of its own.
    await client.messages.create({ model: 'local', max_tokens: 1, messages: [{ role: 'user', content: 'last' }] });
    routed += 1;
    await waitFor(() => gw.sql("SELECT count(*) FROM audit_logs WHERE model_id = 'local'") === '1', 10000);
    assert.equal(Number(gw.sql('SELECT count(*) FROM audit_logs')), routed);
    const row = (model) => JSON.parse(gw.sql(`SELECT json_object('status', status_code, 'p', prompt_tokens,
        'c', completion_tokens, 'key', api_key_id, 'error_type', error_type) FROM audit_logs WHERE model_id = '${model}'
        ORDER BY id LIMIT 1`));
    assert.deepEqual(row('local__echo-model'), { status: 200, p: 7, c: 3, key: KEY_ID, error_type: null });
    assert.deepEqual(row('local__stream-model'), { status: 200, p: 5, c: 2, key: KEY_ID, error_type: null });
    assert.equal(row('local__cut-model').error_type, 'stream_error');
    assert.equal(Number(gw.sql("SELECT count(*) FROM audit_logs WHERE model_id = 'local__hang-model'")), 1);
    assert.equal(row('local__error-model').status, 429);
  });
});
