import test from 'node:test';
import assert from 'node:assert/strict';
import { withBrowser, openSignedIn, emit } from './harness.mjs';

const B = withBrowser(test);

// WCAG contrast of two CSS colours, the background composed over the page's
// own background when it is (partly) transparent.
const contrastOf = (page, sel) => page.evaluate((s) => {
  const rgb = (c) => c.match(/[\d.]+/g).map(Number);
  const over = (top, under) => {
    const a = top.length > 3 ? top[3] : 1;
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a));
  };
  let el = document.querySelector(s);
  const fg = rgb(getComputedStyle(el).color);
  const layers = [];
  for (let n = el; n; n = n.parentElement) layers.push(rgb(getComputedStyle(n).backgroundColor));
  let bg = rgb(getComputedStyle(document.body).backgroundColor);
  for (const l of layers.reverse()) bg = over(l, bg);
  const lum = (c) => {
    const [r, g, b] = c.map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [lum(over(fg, bg)), lum(bg)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}, sel);

test('every button kind stays legible at rest and under the pointer, in both themes', async () => {
  const KINDS = ['btn', 'btn primary', 'btn danger', 'btn warn', 'btn copied', 'btn primary small'];
  for (const theme of ['dark', 'light']) {
    const { page, errors, ctx } = await openSignedIn(B.browser, { storage: { 'qn-theme': theme } });
    await page.evaluate((kinds) => {
      const box = document.createElement('div');
      box.id = 'kinds';
      kinds.forEach((k, i) => {
        const b = document.createElement('button');
        b.className = k;
        b.id = `kind${i}`;
        b.textContent = 'Connect';
        box.appendChild(b);
      });
      document.getElementById('page-overview').prepend(box);
    }, KINDS);
    for (const [i, kind] of KINDS.entries()) {
      await page.mouse.move(0, 0);
      const rest = await contrastOf(page, `#kind${i}`);
      await page.hover(`#kind${i}`);
      const hover = await contrastOf(page, `#kind${i}`);
      assert.ok(rest >= 3 && hover >= 3, `${theme} "${kind}": contrast ${rest.toFixed(2)} at rest, ${hover.toFixed(2)} on hover`);
    }
    // A disabled primary button does not wear the accent it has when live.
    const looks = await page.evaluate(() => {
      const b = document.getElementById('kind1');
      const live = getComputedStyle(b).backgroundColor;
      b.disabled = true;
      return [live, getComputedStyle(b).backgroundColor];
    });
    assert.notEqual(looks[1], looks[0], `${theme}: a disabled primary button looks live`);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

// Whether the element's text sits on one line inside the element's box.
const oneLine = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  const r = document.createRange();
  r.selectNodeContents(el);
  const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
  return tops.size === 1 && r.getBoundingClientRect().right <= el.getBoundingClientRect().right + 0.5;
}, sel);

test('labels of narrow columns and the log filter bar stay on one line in every language', async () => {
  for (const lang of ['tr', 'en', 'ja', 'zh']) {
    const { page, errors, ctx } = await openSignedIn(B.browser, { init: { GetLanguage: { setting: lang, effective: lang } } });
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    for (const sel of ['.bar-row:nth-child(1) > span', '.bar-row:nth-child(2) > span', '.bar-row:nth-child(3) > span']) {
      assert.ok(await oneLine(page, sel), `${lang} ${sel}`);
    }
    // The bars still line up.
    assert.equal(new Set(await page.locator('.bar').evaluateAll((bars) => bars.map((b) => b.getBoundingClientRect().left))).size, 1, lang);
    await page.click('.nav-btn[data-page="logs"]');
    await page.evaluate(() => { for (let i = 0; i < 3001; i++) window.__mock.emit('request_log', { ts: '2026-03-01T10:00:00Z', method: 'GET', path: '/', status: 200, duration_ms: 1 }); });
    await page.click('#logLive');
    for (let i = 1; i <= 5; i++) assert.ok(await oneLine(page, `.log-table th:nth-child(${i})`), `${lang} log column ${i}`);
    const rows = await page.locator('.filter-bar > *').evaluateAll((kids) => new Set(kids.map((k) => Math.round(k.getBoundingClientRect().top + k.getBoundingClientRect().height / 2))).size);
    assert.equal(rows, 1, `${lang}: the filter bar wraps at the default width`);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test('code text is drawn without ligatures; selects and checkboxes are drawn by the page', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser);
  const looks = await page.evaluate(() => ['#logSearch', '#advCa', '#sharePort', '.log-table'].map((s) => {
    const cs = getComputedStyle(document.querySelector(s === '.log-table' ? '#logBody' : s));
    return [s, cs.fontVariantLigatures];
  }));
  for (const [sel, lig] of looks.slice(0, 3)) assert.equal(lig, 'none', sel);
  await emit(page, 'request_log', { ts: '2026-03-01T10:00:00Z', method: 'GET', path: '/a/=b->c', status: 200, duration_ms: 1 });
  await page.click('.nav-btn[data-page="logs"]');
  assert.equal(await page.locator('#logBody td.path').evaluate((n) => getComputedStyle(n).fontVariantLigatures), 'none');
  // Native controls would follow the desktop's light theme in the window.
  for (const sel of ['#logMethod', '#logStatus', '#langSelect', '#shareSecure']) {
    assert.equal(await page.locator(sel).evaluate((n) => getComputedStyle(n).appearance), 'none', sel);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});
