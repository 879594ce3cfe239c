// The real OpenCode (version 1.19.5: the platform package of `opencode-ai`,
// pinned in agents/package-lock.json) started, asked for its session and
// stopped through the gateway's agent routes.
// OpenCode's own update check, model-list fetch, plugin and LSP downloads are
// switched off through its environment, which the gateway passes on.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startGateway, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const QUIET = {
  OPENCODE_DISABLE_AUTOUPDATE: '1',
  OPENCODE_DISABLE_MODELS_FETCH: '1',
  OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
  OPENCODE_DISABLE_DEFAULT_PLUGINS: '1',
};

// The platform package's executable, checked by running it.
function opencodeBinary() {
  const mods = path.join(here, 'agents', 'node_modules');
  const candidates = [path.join(mods, `opencode-linux-${process.arch}`, 'bin', 'opencode')];
  const home = mkdtempSync(path.join(tmpdir(), 'orvane-oc-probe-'));
  try {
    for (const c of candidates) {
      if (!existsSync(c)) continue;
      try {
        execFileSync(c, ['--version'], { stdio: 'ignore', timeout: 60000, env: { PATH: process.env.PATH, HOME: home, ...QUIET } });
        return c;
      } catch { /* not runnable here: try the next */ }
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
  return null;
}

function refused(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(false); });
    s.once('error', () => resolve(true));
  });
}

// Listens on a loopback port, retrying while someone else has it.
async function holdPort(port, limitMs = 120000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const server = net.createServer();
    const ok = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (ok) return server;
    if (Date.now() > deadline) throw new Error(`port ${port} stayed taken`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const binary = opencodeBinary();

test('the real OpenCode agent: start, status, its session, stop', {
  timeout: 180000,
  skip: binary ? false : 'OpenCode does not run here (scripts/setup.sh installs it for x64 and arm64 Linux)',
}, async () => {
  // Other suites may start agents at the same time: holding the preferred
  // port keeps every agent on a port of its own.
  // Wait while another suite holds it.
  const hold = await holdPort(19881);
  const gw = await startGateway({ env: { ...QUIET, SHELL: '/bin/false' } });
  try {
    const home = path.dirname(gw.db);
    const copy = path.join(home, '.local/share/orvane/companions/opencode');
    mkdirSync(path.dirname(copy), { recursive: true });
    symlinkSync(binary, copy);
    const workspace = path.join(home, '.local/share/orvane/workspace');

    let r = await fetch(`${gw.url}/api/opencode-agent/status`);
    assert.deepEqual(await r.json(), {
      running: false, ready: false, port: null, installed: true, workspace, session_url: null,
    });

    r = await fetch(`${gw.url}/api/opencode-agent/start`, { method: 'POST' });
    assert.equal(r.status, 200, gw.log());
    const started = await r.json();
    assert.equal(started.running, true);
    const { port } = started;
    assert.equal(typeof port, 'number');
    const dir = Buffer.from(workspace).toString('base64');
    assert.match(started.session_url, new RegExp(`^http://127\\.0\\.0\\.1:${port}/${dir.replace(/[+/=]/g, '\\$&')}/session/ses_\\w+$`),
      gw.log());
    assert.match(gw.log(), new RegExp(`opencode serve started on port ${port}, workspace `));

    // The session the address names is the agent's own.
    const id = started.session_url.split('/session/')[1];
    r = await fetch(`http://127.0.0.1:${port}/session/${id}`, { headers: { accept: 'application/json' } });
    assert.equal(r.status, 200);
    assert.equal((await r.json()).id, id);

    r = await fetch(`${gw.url}/api/opencode-agent/status`);
    assert.deepEqual(await r.json(), started);

    r = await fetch(`${gw.url}/api/opencode-agent/stop`, { method: 'POST' });
    assert.equal(r.status, 200);
    assert.equal((await r.json()).running, false);
    await waitFor(() => refused(port), 10000, () => 'the agent still accepts connections');
    assert.match(gw.log(), /opencode serve stopped/);
  } finally {
    await fetch(`${gw.url}/api/opencode-agent/stop`, { method: 'POST' }).catch(() => {});
    await gw.stop();
    hold.close();
  }
});
