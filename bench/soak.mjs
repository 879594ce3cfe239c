// The soak run's two halves, run by bench/soak.sh:
//   node bench/soak.mjs upstream <port-file>
//     a local OpenAI-compatible upstream that answers fast, answers slowly,
//     answers 500 and 429, sends long event streams and resets mid-stream;
//   node bench/soak.mjs clients <gateway-url> <key> <seconds> <connections>
//     clients that loop over those behaviours, some aborting mid-stream;
//     prints one JSON line of counts at the end.
import http from 'node:http';
import { writeFileSync } from 'node:fs';

const [mode, ...args] = process.argv.slice(2);

const MODELS = ['fast', 'slow', 'error', 'limited', 'stream', 'long', 'reset'];

function completion(model) {
  return JSON.stringify({
    id: 'c', object: 'chat.completion', created: 1, model,
    choices: [{ index: 0, message: { role: 'assistant', content: 'ok '.repeat(20) }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 12, completion_tokens: 20, total_tokens: 32 },
  });
}

function chunk(i) {
  return `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm',
    choices: [{ index: 0, delta: { content: `t${i} ` }, finish_reason: null }] })}\n\n`;
}

function stream(res, count, interval, { resetAt } = {}) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  let i = 0;
  const next = () => {
    if (res.destroyed) return;
    if (resetAt !== undefined && i === resetAt) { res.socket.destroy(); return; }
    if (i === count) {
      res.end(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 12, completion_tokens: count, total_tokens: 12 + count } })}\n\ndata: [DONE]\n\n`);
      return;
    }
    res.write(chunk(i));
    i += 1;
    setTimeout(next, interval);
  };
  next();
}

function upstream(portFile) {
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ data: MODELS.map((id) => ({ id })) }));
        return;
      }
      let model = '';
      try { model = JSON.parse(raw).model; } catch { /* a bad body gets 400 below */ }
      const json = (status, body) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(body);
      };
      switch (model) {
        case 'fast': return json(200, completion(model));
        case 'slow': return setTimeout(() => json(200, completion(model)), 200 + Math.random() * 800);
        case 'error': return json(500, '{"error":{"message":"upstream failed","type":"server_error"}}');
        case 'limited': return json(429, '{"error":{"message":"slow down","type":"rate_limit"}}', { 'retry-after': '1' });
        case 'stream': return stream(res, 20, 2);
        case 'long': return stream(res, 400, 3);
        case 'reset': return stream(res, 50, 2, { resetAt: 10 });
        default: return json(400, '{"error":{"message":"unknown model"}}');
      }
    });
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
}

// Weights of the behaviours the clients ask for.
const MIX = [['fast', 50], ['slow', 8], ['error', 6], ['limited', 6], ['stream', 15], ['long', 8], ['reset', 7]];
const TOTAL = MIX.reduce((s, [, w]) => s + w, 0);
function pick() {
  let r = Math.random() * TOTAL;
  for (const [m, w] of MIX) { if ((r -= w) < 0) return m; }
  return 'fast';
}

async function clients(url, key, seconds, connections) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: Number(connections) });
  const end = Date.now() + Number(seconds) * 1000;
  const counts = { answered: 0, aborted: 0, failed_before_answer: 0, statuses: {} };
  const one = () => new Promise((resolve) => {
    const model = pick();
    const streamed = model === 'stream' || model === 'long' || model === 'reset';
    const abort = streamed && Math.random() < 0.3;
    const body = JSON.stringify({ model: `soak__${model}`, stream: streamed, messages: [{ role: 'user', content: 'hello' }] });
    const req = http.request(`${url}/v1/chat/completions`, {
      method: 'POST', agent,
      headers: { 'content-type': 'application/json', authorization: `Bearer ${key}` },
    }, (res) => {
      // The gateway has taken the request: it owes one audit event for it.
      counts.answered += 1;
      counts.statuses[res.statusCode] = (counts.statuses[res.statusCode] ?? 0) + 1;
      if (abort) {
        res.once('data', () => { counts.aborted += 1; req.destroy(); resolve(); });
      } else {
        res.resume();
      }
      res.on('end', resolve);
      res.on('error', resolve);
      res.on('close', resolve);
    });
    req.on('error', () => resolve());
    req.end(body);
  }).catch(() => {});
  const loops = Array.from({ length: Number(connections) }, async () => {
    while (Date.now() < end) {
      const before = counts.answered;
      await one();
      if (counts.answered === before) counts.failed_before_answer += 1;
    }
  });
  await Promise.all(loops);
  agent.destroy();
  console.log(JSON.stringify(counts));
}

if (mode === 'upstream') upstream(args[0]);
else if (mode === 'clients') await clients(...args);
else { console.error('usage: soak.mjs upstream <port-file> | clients <url> <key> <seconds> <connections>'); process.exit(2); }
