// The console's layout in a browser against the real gateway, seeded with
// backends of long names and real requests (some failed): on a 390 px phone
// no page scrolls sideways, the header's controls stay on screen and the menu
// drawer covers the screen on a background of its own; at 1366 px the rings
// are whole with their legends apart, the usage tables keep their Cost column
// and the summary labels are not cut; dialogs close on Escape; with a light
// system theme the not-found page and the header stay legible. Screenshots
// of both sizes go to the test run's screenshot folder.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { completion, json, startGateway, startUpstream, waitFor } from './harness.mjs';
import { browserMissing, closeSuite, newPage, openBrowser, screenshot } from './browser.mjs';

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1366, height: 768 };
const LONG_MODEL = 'a-really-long-model-name-for-the-layout-q4_k_m';
const LONG_BACKEND = 'openrouter-with-a-rather-long-name';

// Each page and what shows that its data has come in.
const PAGES = [
  ['/', 'dashboard', (p) => p.getByTestId('success-rate').waitFor()],
  ['/usage', 'usage', (p) => p.getByTestId('log-row').first().waitFor()],
  ['/providers', 'providers', (p) => p.getByText(LONG_BACKEND, { exact: true }).first().waitFor()],
  ['/models', 'models', (p) => p.locator(`[data-entry="${LONG_BACKEND}__${LONG_MODEL}"]`).waitFor()],
  ['/keys', 'keys', (p) => p.getByText('Connect your client').waitFor()],
  ['/chat', 'chat', (p) => p.getByText(`${LONG_BACKEND}__${LONG_MODEL}`).first().waitFor()],
  ['/agent', 'agents', (p) => p.getByRole('heading', { name: 'Agents', exact: true }).waitFor()],
  ['/settings', 'settings', (p) => p.getByText('No downloaded models yet. Use the Model Shop in Providers to add some.').waitFor()],
  ['/404', 'not-found', (p) => p.getByRole('heading', { name: '404' }).waitFor()],
];

// The contrast ratio between the lightest and the darkest pixel the screen
// shows in a box: text drawn in a colour close to its background scores low.
async function contrast(page, locator) {
  const box = await locator.boundingBox();
  const png = await page.screenshot({ clip: box });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    const channel = (v) => { const c = v / 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
    let lo = 1;
    let hi = 0;
    for (let i = 0; i < d.length; i += 4) {
      const l = 0.2126 * channel(d[i]) + 0.7152 * channel(d[i + 1]) + 0.0722 * channel(d[i + 2]);
      lo = Math.min(lo, l);
      hi = Math.max(hi, l);
    }
    return (hi + 0.05) / (lo + 0.05);
  }, png.toString('base64'));
}

const inside = (inner, outer, slack = 1) =>
  inner.x >= outer.x - slack && inner.y >= outer.y - slack &&
  inner.x + inner.width <= outer.x + outer.width + slack && inner.y + inner.height <= outer.y + outer.height + slack;
const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe('console layout', { skip: browserMissing }, () => {
  let gw;
  let up;
  let browser;

  before(async () => {
    up = await startUpstream({
      'GET /v1/models': (req, res) => json(res, 200, { object: 'list', data: [{ id: 'loc' }, { id: LONG_MODEL }] }),
      'POST /v1/chat/completions': (req, res, body) => {
        if (body.messages.at(-1).content === 'fail') return json(res, 500, { error: { message: 'upstream exploded' } });
        return json(res, 200, completion(body.model, 'fine'));
      },
    });
    gw = await startGateway({ env: { ORVANE_AUDIT_STORE_PROMPTS: '1' } });
    const post = (p, body) => fetch(`${gw.url}${p}`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    });
    for (const [name, type] of [['loc', 'llamacpp'], [LONG_BACKEND, 'openrouter']]) {
      assert.equal((await post('/api/backends', { name, type, base_url: up.url })).status, 200);
      assert.equal((await fetch(`${gw.url}/api/backends/${name}/refresh`, { method: 'POST' })).status, 200);
    }
    await waitFor(async () => (await (await fetch(`${gw.url}/api/servers`)).json()).every((s) => s.is_healthy), 40000, () => gw.log());
    const { key } = await (await post('/api/keys', { name: 'layout client' })).json();
    for (let i = 0; i < 4; i += 1) {
      for (const model of ['loc', `loc__${LONG_MODEL}`, `${LONG_BACKEND}__${LONG_MODEL}`]) {
        await fetch(`${gw.url}/v1/chat/completions`, {
          method: 'POST',
          headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
          body: JSON.stringify({ model, messages: [{ role: 'user', content: i === 0 ? 'fail' : `hello ${i}` }] }),
        });
      }
    }
    await waitFor(async () => (await (await fetch(`${gw.url}/api/logs?limit=1`)).json()).at(0)?.seq === 12, 20000, () => gw.log());
    browser = await openBrowser();
  });

  after(() => closeSuite(browser, gw, up));

  test('at 390 px no page scrolls sideways and the header stays on screen', async () => {
    const page = await newPage(browser.context);
    await page.setViewportSize(PHONE);
    for (const [path, name, ready] of PAGES) {
      await page.goto(`${gw.url}${path}`);
      await ready(page);
      const [scrollWidth, innerWidth] = await page.evaluate(() => [document.scrollingElement.scrollWidth, innerWidth]);
      assert.ok(scrollWidth <= innerWidth, `${path}: ${scrollWidth} px wide on a ${innerWidth} px screen`);
      // Every control of the header lies on the screen.
      for (const control of await page.locator('header a:visible, header button:visible').all()) {
        const box = await control.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= innerWidth, `${path}: ${await control.innerText()} at ${JSON.stringify(box)}`);
      }
      await screenshot(page, `layout-390-${name}`);
    }
    await page.close();
  });

  test('at 390 px the menu drawer covers the screen on its own background', async () => {
    const page = await newPage(browser.context);
    await page.setViewportSize(PHONE);
    await page.goto(`${gw.url}/usage`);
    await page.getByTestId('log-row').first().waitFor();
    await page.getByRole('button', { name: 'Open menu' }).click();
    const drawer = page.locator('nav').filter({ has: page.getByRole('button', { name: 'Close menu' }) });
    await drawer.waitFor();
    const box = await drawer.boundingBox();
    assert.ok(inside(box, { x: 0, y: 0, ...PHONE }), JSON.stringify(box));
    assert.equal(Math.round(box.height), PHONE.height);
    // Its own background is opaque (the colour's alpha, whatever notation
    // the style computes to, read back through a canvas).
    const alpha = await drawer.evaluate((el) => {
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.fillStyle = getComputedStyle(el).backgroundColor;
      ctx.fillRect(0, 0, 1, 1);
      return ctx.getImageData(0, 0, 1, 1).data[3];
    });
    assert.equal(alpha, 255);
    // The drawer is drawn over the page: its links are what the screen shows.
    for (const link of await drawer.getByRole('link').all()) {
      const b = await link.boundingBox();
      assert.ok(inside(b, box), `${await link.innerText()} outside the drawer`);
      const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('a')?.textContent ?? null,
        [b.x + b.width / 2, b.y + b.height / 2]);
      assert.equal(hit, await link.innerText());
    }
    await screenshot(page, 'layout-390-drawer');
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
    // Choosing an entry goes there and closes the drawer.
    await page.getByRole('button', { name: 'Open menu' }).click();
    await drawer.getByRole('link', { name: 'Models' }).click();
    await drawer.waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'Models', exact: true }).waitFor();
    await page.close();
  });

  for (const size of [DESKTOP, PHONE]) {
    test(`at ${size.width} px the rings are whole, the usage tables keep their Cost and the labels are not cut`, async () => {
      const page = await newPage(browser.context);
      await page.setViewportSize(size);
      await page.goto(`${gw.url}/`);
      for (const title of ['Backend health · live', 'Request status · 24h', 'Error breakdown · 24h']) {
        const card = page.locator('section', { has: page.getByRole('heading', { name: title, exact: true }) });
        const pie = card.locator('.recharts-pie').first();
        await pie.waitFor();
        const ring = await pie.boundingBox();
        const surface = await card.locator('svg.recharts-surface').first().boundingBox();
        assert.ok(inside(ring, surface), `${title}: ring ${JSON.stringify(ring)} cut by its chart ${JSON.stringify(surface)}`);
        assert.ok(inside(ring, await card.boundingBox()), `${title}: ring outside its card`);
        assert.ok(ring.width >= 100 && ring.height >= 100, `${title}: ring of ${ring.width}×${ring.height}`);
        for (const entry of await card.locator('li, .recharts-legend-item').all()) {
          const b = await entry.boundingBox();
          assert.ok(!overlap(b, ring), `${title}: legend "${await entry.innerText()}" drawn over the ring`);
        }
      }
      await screenshot(page, `layout-${size.width}-dashboard`);

      await page.goto(`${gw.url}/usage`);
      await page.getByTestId('log-row').first().waitFor();
      for (const title of ['By model', 'By backend', 'By API key']) {
        const panel = page.locator('section', { has: page.getByRole('heading', { name: title, exact: true }) });
        await panel.locator('tbody tr').first().waitFor();
        // Each Cost cell lies in its panel and is what the screen shows there
        // (measured in one go, so a late answer cannot move things between).
        const problems = await panel.evaluate((section) => {
          const found = [];
          const heading = section.querySelector('h2').textContent;
          for (const cell of section.querySelectorAll('thead th:last-child, tbody tr td:last-child')) {
            cell.scrollIntoView({ block: 'center' });
            const s = section.getBoundingClientRect();
            const b = cell.getBoundingClientRect();
            if (b.left < s.left - 1 || b.right > s.right + 1 || b.top < s.top - 1 || b.bottom > s.bottom + 1) {
              found.push(`"${cell.textContent}" outside its panel`);
            }
            const shown = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
            if (shown?.closest('section')?.querySelector('h2')?.textContent !== heading) found.push(`"${cell.textContent}" covered`);
          }
          return found;
        });
        assert.deepEqual(problems, [], title);
        assert.equal(await panel.getByRole('columnheader').last().innerText(), 'Cost');
      }
      // No summary label or value is cut off.
      const cut = await page.locator('[data-testid^="cell-"] p').evaluateAll((ps) =>
        ps.filter((p) => p.scrollWidth > p.clientWidth + 1).map((p) => p.textContent));
      assert.deepEqual(cut, []);
      // The request log's columns stay apart (it scrolls inside its panel).
      const gaps = await page.getByTestId('log-row').first().evaluate((row) => {
        // What each cell shows: its content, as far as the cell does not cut it.
        const boxes = [...row.cells].map((td) => {
          const r = document.createRange();
          r.selectNodeContents(td);
          const text = r.getBoundingClientRect();
          return { left: text.left, right: Math.min(text.right, td.getBoundingClientRect().right), width: text.width };
        }).filter((b) => b.width > 0);
        return boxes.slice(1).map((b, i) => Math.round(b.left - boxes[i].right));
      });
      assert.ok(gaps.every((g) => g >= 8), `gaps between the log's columns: ${gaps}`);
      await screenshot(page, `layout-${size.width}-usage`);
      assert.deepEqual(page.unexpected(), []);
      await page.close();
    });
  }

  test('dialogs close on Escape as on a click outside', async () => {
    const page = await newPage(browser.context);
    await page.setViewportSize(DESKTOP);
    await page.goto(`${gw.url}/`);
    await page.getByText('click a row to inspect request & response').waitFor();
    await page.getByRole('cell', { name: LONG_BACKEND }).first().click();
    const detail = page.getByRole('dialog');
    await detail.getByText('upstream exploded').first().waitFor();
    await screenshot(page, 'layout-1366-error-detail');
    await page.keyboard.press('Escape');
    await detail.waitFor({ state: 'detached' });

    await page.goto(`${gw.url}/providers`);
    await page.getByRole('button', { name: 'Add Provider' }).click();
    const add = page.getByRole('dialog', { name: 'Add Provider' });
    await add.waitFor();
    await page.keyboard.press('Escape');
    await add.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: /^Model Shop/ }).click();
    const shop = page.getByRole('dialog', { name: 'Model Shop' });
    await shop.getByText('Downloads run in the background — you can close this window.').waitFor();
    await page.keyboard.press('Escape');
    await shop.waitFor({ state: 'detached' });
    await page.close();
  });

  for (const size of [DESKTOP, PHONE]) {
    test(`with a light system theme the not-found page and the header are legible at ${size.width} px`, async () => {
      const page = await newPage(browser.context);
      await page.setViewportSize(size);
      // The animated background runs as for any user who allows motion.
      await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'no-preference' });
      await page.goto(`${gw.url}/404`);
      const heading = page.getByRole('heading', { name: '404' });
      await heading.waitFor();
      await page.waitForFunction(() => {
        const c = document.querySelector('canvas');
        return c !== null && c.width === Math.max(1, Math.floor(innerWidth * 0.6));
      });
      // Two frames: the background has drawn at least once.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const message = page.getByRole('heading', { name: 'This page could not be found.' });
      for (const [what, locator] of [['404', heading], ['message', message], ['brand', page.locator('header').getByText('Orvane', { exact: true })]]) {
        const ratio = await contrast(page, locator);
        assert.ok(ratio >= 4.5, `${what}: contrast ${ratio.toFixed(2)}`);
      }
      await screenshot(page, `layout-${size.width}-not-found-light`);
      await page.close();
    });
  }
});
