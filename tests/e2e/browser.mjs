// The console in a real browser: Debian's chromium driven by playwright-core,
// headless, with a fresh profile, reduced motion and the switches that stop
// its own background traffic. Native actions are read back from the one
// function that sends them (window.__orvaneNativeActions).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = process.env.ORVANE_CHROMIUM ?? '/usr/bin/chromium';
export const SCREENSHOT_DIR =
  process.env.ORVANE_SCREENSHOT_DIR ?? path.resolve(here, '../../build/test/screenshots');
// Without a browser the browser suites skip instead of failing.
export const browserMissing = existsSync(CHROMIUM) ? false : `no browser at ${CHROMIUM}`;

export async function openBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'orvane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    reducedMotion: 'reduce',
    viewport: { width: 1440, height: 900 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  // Waits for a page's elements only bound a hang; a loaded machine may be slow.
  context.setDefaultTimeout(60000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Ends a browser suite: the browser, then the gateway, which must exit
// cleanly, then the fake upstreams the suite started.
export async function closeSuite(browser, gw, ...upstreams) {
  await browser?.close();
  const r = await gw?.stop();
  for (const up of upstreams) await up?.close();
  assert.equal(r?.code, 0);
}

// A page that records console errors, uncaught exceptions and failed
// responses, so that a test can assert it saw only those it expected.
export async function newPage(context) {
  const page = await context.newPage();
  const problems = [];
  // Every native action the page sends is also reported here as it is
  // recorded, so the list outlives a redraw or reload of the page (the
  // browser's failure to open the orvane: link is not always reported).
  page.nativeSeen = [];
  await page.exposeFunction('__orvaneNativeSent', (url) => { page.nativeSeen.push(url); });
  await page.addInitScript(() => {
    const list = [];
    const push = list.push.bind(list);
    list.push = (...urls) => {
      for (const url of urls) window.__orvaneNativeSent?.(url);
      return push(...urls);
    };
    window.__orvaneNativeActions = list;
  });
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`response: ${r.status()} ${new URL(r.url()).pathname}`); });
  page.problems = problems;
  // Everything but the listed patterns (failed requests a flow provokes) and
  // the reads a fresh gateway answers with 404.
  page.unexpected = (...allowed) =>
    problems.filter((p) => ![...FRESH_GATEWAY, ...allowed].some((re) => re.test(p)));
  return page;
}

// Stops the page's installed clock: from then on its time moves only when
// the test moves it. Set by the page's own clock, which on a loaded machine
// may already be past this process's idea of a second from now.
export async function pauseClock(page) {
  const pageNow = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(pageNow + 10000);
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

export async function nativeActions(page) {
  let listed = [];
  try {
    listed = await page.evaluate(() => window.__orvaneNativeActions ?? []);
  } catch {
    // The page is between documents; what the console saw still counts.
  }
  // The page's own list, unless a new document started it again: then what
  // was reported before, followed by what the new document's list has that
  // has not been reported yet (the report is on its way).
  const seen = page.nativeSeen ?? [];
  if (listed.length >= seen.length) return listed;
  let overlap = Math.min(seen.length, listed.length);
  while (overlap > 0 && !listed.slice(0, overlap).every((a, i) => a === seen[seen.length - overlap + i])) overlap--;
  return [...seen, ...listed.slice(overlap)];
}

// A fresh gateway has no hardware facts stored (the companion writes them).
const FRESH_GATEWAY = [
  /^response: 404 \/api\/settings\/hw\.system_info$/,
  /^console: Failed to load resource: the server responded with a status of 404/,
];

// A browser failing to open the orvane: scheme reports it as a console error.
export const NATIVE_NAVIGATION = /orvane:\/\//;
