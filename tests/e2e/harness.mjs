// Shared pieces of the black-box suites: a fake OpenAI-compatible upstream,
// the real gateway binary started on a loopback port, and SQL through the
// sqlite3 command-line shell.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const GATEWAY_BIN =
  process.env.ORVANE_STANDALONE_BIN ?? path.resolve(here, '../../build/test/standalone/orvane-standalone');

// A random port outside the range the kernel hands out to client sockets
// and for port 0: a port from there can be taken by a connection of a test
// running beside this one before the gateway binds it.
function portRange() {
  let low = 32768;
  let high = 60999;
  try {
    const [l, h] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (Number.isInteger(l) && Number.isInteger(h) && l <= h) [low, high] = [l, h];
  } catch {}
  if (low - 10000 >= 2000) return [10000, low - 1];
  if (65535 - high >= 2000) return [high + 1, 65535];
  return null;
}

function listenOnce(port, host) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen({ port, host, exclusive: true }, () => {
      const { port: bound } = s.address();
      s.close(() => resolve(bound));
    });
  });
}

export async function freePort() {
  const range = portRange();
  if (range) {
    const [first, last] = range;
    for (let attempt = 0; attempt < 100; attempt++) {
      const port = first + Math.floor(Math.random() * (last - first + 1));
      try {
        return await listenOnce(port, '0.0.0.0');
      } catch {}
    }
  }
  return listenOnce(0, '127.0.0.1');
}

// A scriptable upstream. `routes` maps "METHOD /path" to (req, res, body) handlers;
// every request is recorded with its parsed JSON body.
export async function startUpstream(routes) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      requests.push({ method: req.method, path: req.url, headers: req.headers, body });
      const handler = routes[`${req.method} ${req.url}`];
      if (!handler) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"error":"not found"}');
        return;
      }
      handler(req, res, body);
    });
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    // Connections open at this moment.
    connections: () => sockets.size,
    close: () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(() => r()); }),
  };
}

export function json(res, status, value, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(value));
}

export function sse(res, events, { cutAfter } = {}) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  let i = 0;
  const next = () => {
    if (cutAfter !== undefined && i === cutAfter) { res.socket.destroy(); return; }
    if (i === events.length) { res.end(); return; }
    res.write(`data: ${typeof events[i] === 'string' ? events[i] : JSON.stringify(events[i])}\n\n`);
    i += 1;
    setTimeout(next, 5);
  };
  next();
}

export function completion(model, content, usage = { prompt_tokens: 7, completion_tokens: 3, total_tokens: 10 }) {
  return {
    id: 'chatcmpl-1', object: 'chat.completion', created: 1, model,
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage,
  };
}

export function chunk(model, content, extra = {}) {
  return {
    id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model,
    choices: [{ index: 0, delta: content === null ? {} : { content }, finish_reason: content === null ? 'stop' : null }],
    ...extra,
  };
}

// The real gateway on a fresh database. `setup` is SQL run after `init`.
// With `dir`, the gateway starts again on the database a previous one left there.
// `host` is the address it binds (a test in a network namespace of its own
// listens on every address there; `url` always names 127.0.0.1); `launcher`
// runs it (a command and its arguments before the gateway's, such as prlimit's).
export async function startGateway({ setup = '', env = {}, dir: reuse, host = '127.0.0.1', launcher = [] } = {}) {
  const dir = reuse ?? mkdtempSync(path.join(tmpdir(), 'orvane-e2e-'));
  const db = path.join(dir, 'orvane.db');
  const baseEnv = { PATH: process.env.PATH, HOME: dir, ORVANE_DB_PATH: db, NO_COLOR: '1', ...env };
  if (!reuse) execFileSync(GATEWAY_BIN, ['init'], { env: baseEnv, stdio: 'ignore' });
  if (setup) sql(db, setup);
  const port = await freePort();
  const [program, ...args] = [...launcher, GATEWAY_BIN, 'serve'];
  const child = spawn(program, args, {
    env: { ...baseEnv, ORVANE_BIND: `${host}:${port}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => (out += d));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (out += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  await waitFor(() => out.includes('orvane-standalone listening'), 20000, () => out);
  const gw = {
    url: `http://127.0.0.1:${port}`,
    port,
    db,
    dir,
    // SIGKILL: the process ends wherever it is; its folder stays.
    async kill() {
      child.kill('SIGKILL');
      return exited;
    },
    log: () => out,
    sql: (q) => sql(db, q),
    async stop() {
      child.kill('SIGTERM');
      const r = await exited;
      rmSync(dir, { recursive: true, force: true });
      return r;
    },
  };
  return gw;
}

export function sql(db, query) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, query], { encoding: 'utf8' }).trim();
}

// Polls `cond` until it holds. The deadline only bounds a hang: a loaded
// machine may take far longer than the caller's `ms`, so it is 60 s at least.
export async function waitFor(cond, ms = 60000, describe = () => '') {
  const limit = Math.max(ms, 60000);
  const end = Date.now() + limit;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`condition not met in ${limit} ms ${describe()}`);
}

// One request through node:http, which (unlike fetch) can pick the local
// address or the agent: the answer's status and text, or status 0 and the
// error when there is no answer. Without an agent, a connection of its own.
export function httpRequest(url, { method = 'GET', headers = {}, body, localAddress, agent = false } = {}) {
  return new Promise((resolve) => {
    const failed = (e) => resolve({ status: 0, text: '', error: e.code ?? e.message });
    const req = http.request(url, { method, headers, localAddress, agent }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
      res.on('error', failed);
    });
    req.setTimeout(60000, () => req.destroy(new Error('no answer')));
    req.on('error', failed);
    req.end(body);
  });
}

// SHA-256 hex of a key: how api_keys stores it.
export async function keyHash(key) {
  const { createHash } = await import('node:crypto');
  return createHash('sha256').update(key).digest('hex');
}
