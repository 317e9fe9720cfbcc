import test from 'node:test';
import assert from 'node:assert/strict';
import { withBrowser, openPage, openSignedIn, emit, callsOf, text, textIs, until, screenshot } from './harness.mjs';

const B = withBrowser(test);
const bg = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
const DARK = 'rgb(10, 10, 10)';
const LIGHT = 'rgb(248, 250, 252)';

test('all four languages in both themes, with screenshots', async () => {
  const titles = { tr: ['Genel Bakış', 'Bağlı ve korunuyor'], en: ['Overview', 'Connected and protected'], ja: ['概要', '接続済み・保護されています'], zh: ['概览', '已连接并受保护'] };
  for (const [lang, [page1, hero]] of Object.entries(titles)) {
    for (const theme of ['dark', 'light']) {
      const { page, errors, outside, ctx } = await openSignedIn(B.browser, {
        init: { GetLanguage: { setting: lang, effective: lang } }, storage: { 'qn-theme': theme },
      });
      await emit(page, 'status', { state: 'connected', since: new Date().toISOString(), tunnels: [{ hostnames: ['app.quarno.io', 'db.quarno.io:5432'], target: 'http://localhost:3000' }] });
      await emit(page, 'traffic', { requests: 1234, errors: 7, p50_ms: 12, p95_ms: 48 });
      await emit(page, 'telemetry', { cpu_percent: 23, memory_percent: 61, disk_percent: 88 });
      assert.equal(await textIs(page, '#pageTitle', page1), page1, lang);
      assert.equal(await text(page, '#heroTitle'), hero, lang);
      assert.equal(await bg(page), theme === 'dark' ? DARK : LIGHT);
      await screenshot(page, `overview-${lang}-${theme}`);
      await page.click('.nav-btn[data-page="settings"]');
      await screenshot(page, `settings-${lang}-${theme}`);
      assert.deepEqual(errors, [], `${lang} ${theme}`);
      assert.deepEqual(outside, [], 'nothing is fetched from outside');
      await ctx.close();
    }
  }
  // The embedded faces are the ones in use.
  const f = await openSignedIn(B.browser);
  const loaded = await f.page.evaluate(async () => {
    await document.fonts.ready;
    return [...new Set([...document.fonts].filter((x) => x.status === 'loaded').map((x) => x.family.replace(/"/g, '')))].sort();
  });
  assert.deepEqual(loaded, ['IBM Plex Sans', 'JetBrains Mono']);
  await f.ctx.close();
  // The gate and a narrow window once each.
  const { page, ctx } = await openPage(B.browser, { colorScheme: 'light', locale: 'zh-CN' });
  await page.locator('#gate').waitFor({ state: 'visible' });
  assert.equal(await bg(page), LIGHT);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await screenshot(page, 'gate-light');
  await ctx.close();
  const narrow = await openSignedIn(B.browser, { viewport: { width: 860, height: 560 } });
  assert.equal(await narrow.page.evaluate(() => document.querySelector('.sidebar').getBoundingClientRect().width), 60);
  await screenshot(narrow.page, 'overview-narrow');
  await narrow.ctx.close();
});

test('the browser language is the first guess; the app language wins once known', async () => {
  const { page, ctx } = await openPage(B.browser, { locale: 'ja-JP', init: { GetLanguage: { setting: '', effective: 'ja' } } });
  await page.locator('#gate').waitFor({ state: 'visible' });
  assert.equal(await text(page, '#tokenConnect'), 'サインイン');
  assert.equal(await page.locator('#langSelect').inputValue(), '');
  await ctx.close();
  const o = await openPage(B.browser, { locale: 'ja-JP', init: { GetLanguage: { setting: 'zh', effective: 'zh' } } });
  await o.page.locator('#gate').waitFor({ state: 'visible' });
  assert.equal(await textIs(o.page, '#tokenConnect', '登录'), '登录');
  await o.ctx.close();
});

test('theme: stored choice, toggle, system changes and the window told after load', async () => {
  // No stored choice: follows the system, also while the page is open.
  const { page, errors, ctx } = await openSignedIn(B.browser, { colorScheme: 'dark', storage: { 'qn-theme': 'blue' } });
  assert.equal(await bg(page), DARK);
  assert.equal(await page.getAttribute('#themeIcon svg', 'data-mode'), 'sun');
  await page.emulateMedia({ colorScheme: 'light' });
  await until(page, () => document.documentElement.classList.contains('light'));
  assert.equal(await page.getAttribute('#themeIcon svg', 'data-mode'), 'moon');
  await until(page, () => window.__mock.callsOf('SetTheme').length === 1);
  assert.deepEqual(await callsOf(page, 'SetTheme'), [['']]);
  // One toggle stores the choice; after it the system no longer rules.
  await page.click('#themeBtn');
  assert.equal(await page.evaluate(() => localStorage.getItem('qn-theme')), 'dark');
  assert.deepEqual((await callsOf(page, 'SetTheme')).at(-1), ['dark']);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForTimeout(50);
  assert.equal(await bg(page), DARK);
  assert.equal(await page.evaluate(() => QTheme.effective()), 'dark');
  assert.deepEqual(errors, []);
  await ctx.close();

  // Storage that cannot be written: the choice holds for the page's life.
  const o = await openSignedIn(B.browser, { colorScheme: 'dark', clock: true });
  await o.page.evaluate(() => { Storage.prototype.setItem = () => { throw new Error('full'); }; });
  await o.page.click('#themeBtn');
  assert.equal(await bg(o.page), LIGHT);
  assert.equal(await o.page.evaluate(() => window.__qnTheme), 'light');
  await o.page.click('#themeBtn');
  assert.equal(await bg(o.page), DARK);
  assert.deepEqual(o.errors, []);
  await o.ctx.close();
});
