// The connection cap under a flood of half-sent request heads from another
// address: loopback keeps being served. The gateway runs with a small
// open-file limit (so a small cap) in a network namespace of its own, which
// has a second address, 10.200.0.2, on its loopback. The test file runs
// itself again inside that namespace.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startGateway, waitFor } from './harness.mjs';

const INSIDE = process.env.ORVANE_E2E_NETNS === '1';
const OTHER = '10.200.0.2';

if (!INSIDE) {
  test('the connection cap in a network namespace', async (t) => {
    // The inner run reports on its own, not to this test runner.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const child = spawn('unshare', ['-rn', process.execPath, '--test', fileURLToPath(import.meta.url)], {
      env: { ...env, ORVANE_E2E_NETNS: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const code = await new Promise((resolve) => {
      child.on('error', () => resolve(-1));
      child.on('exit', (c) => resolve(c));
    });
    if (code !== 0 && /^unshare: /m.test(out)) {
      t.skip(`no network namespace here: ${out.trim()}`);
      return;
    }
    assert.equal(code, 0, out);
    assert.match(out, /^# pass 1$/m, out);
  });
} else {
  const ip = ['/usr/sbin/ip', '/sbin/ip', '/bin/ip'].find((p) => existsSync(p)) ?? 'ip';
  execFileSync(ip, ['link', 'set', 'lo', 'up']);
  execFileSync(ip, ['addr', 'add', `${OTHER}/32`, 'dev', 'lo']);

  // One GET /health over a connection of its own; the status line, or the error.
  const health = (port) =>
    new Promise((resolve) => {
      let got = '';
      const s = net.connect({ port, host: '127.0.0.1' });
      s.setTimeout(15000, () => s.destroy(new Error('no answer')));
      s.on('connect', () => s.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'));
      s.on('data', (d) => (got += d));
      s.on('error', (e) => resolve(`error: ${e.code ?? e.message}`));
      s.on('close', () => resolve(got.split('\r\n')[0] || 'closed without an answer'));
    });

  test('half-sent request heads from another address do not keep loopback out', async () => {
    // 256 open files: a cap of 192 connections.
    const gw = await startGateway({
      host: '0.0.0.0',
      launcher: ['/usr/bin/prlimit', '--nofile=256:256'],
      env: { ORVANE_TEST_TIME_LIMIT_MS: '3000' },
    });
    const sockets = new Set();
    let closed = 0;
    let stop = false;
    // Each connection sends part of a head and never the rest; when the
    // gateway closes it, it comes back.
    const attack = () => {
      if (stop) return;
      const s = net.connect({ port: gw.port, host: OTHER, localAddress: OTHER });
      sockets.add(s);
      s.on('connect', () => s.write('GET /health HTTP/1.1\r\nHost: x\r\n'));
      s.on('error', () => {});
      s.on('close', () => {
        sockets.delete(s);
        closed += 1;
        setImmediate(attack);
      });
    };
    try {
      for (let i = 0; i < 300; i++) attack();
      // More connections than the cap: the gateway has been closing some.
      await waitFor(() => closed >= 150, 30000, () => `${closed} closed\n${gw.log()}`);
      for (let i = 0; i < 20; i++) {
        assert.match(await health(gw.port), /^HTTP\/1\.1 200 /, `request ${i}, ${closed} closed\n${gw.log()}`);
      }
    } finally {
      stop = true;
      for (const s of sockets) s.destroy();
      const r = await gw.stop();
      assert.equal(r.code, 0);
    }
  });
}
