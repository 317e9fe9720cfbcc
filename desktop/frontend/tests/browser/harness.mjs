// Opens the built interface in Debian's Chromium through playwright-core,
// with the mock host injected before the page's scripts. The pages are served
// from the build folder through request interception: nothing listens on a
// port and nothing leaves the machine.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(process.env.QN_FRONTEND_DIST || path.join(here, '..', '..', 'dist'));
export const ARTEFACTS = path.resolve(process.env.QN_ARTEFACTS || path.join(os.tmpdir(), 'quarno-frontend-artefacts'));
const ORIGIN = 'http://quarno.test';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.txt': 'text/plain' };

export async function launch() {
  return chromium.launch({
    executablePath: process.env.QN_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
    timeout: 30000,
  });
}

// Returns the reason Chromium cannot start here, or '' when it can.
export async function chromiumProblem() {
  if (!fs.existsSync(path.join(DIST, 'index.html'))) return `no built interface in ${DIST}`;
  try {
    const b = await launch();
    await b.close();
    return '';
  } catch (e) {
    return `chromium cannot start: ${String(e.message).split('\n')[0]}`;
  }
}

// opts: init (mock results set before load), viewport, locale, colorScheme,
// clock (a fake clock, installed before load and paused after it), storage (localStorage entries),
// noHost (no mock host), beforeLoad (async (ctx) => ..., e.g. another host object).
export async function openPage(browser, opts = {}) {
  const ctx = await browser.newContext({
    viewport: opts.viewport || { width: 1040, height: 680 },
    locale: opts.locale || 'en-US',
    colorScheme: opts.colorScheme || 'dark',
    acceptDownloads: true,
    reducedMotion: 'reduce',
  });
  await ctx.route(`${ORIGIN}/**`, (route) => {
    const rel = decodeURIComponent(new URL(route.request().url()).pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(DIST, rel);
    if (!file.startsWith(DIST) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) });
  });
  // Anything else would be a request leaving the page: refuse and record it.
  const outside = [];
  await ctx.route((url) => !url.href.startsWith(ORIGIN) && !url.href.startsWith('blob:') && !url.href.startsWith('data:'), (route) => {
    outside.push(route.request().url());
    return route.abort();
  });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
  if (opts.clock) {
    // The page's time stands at the given moment and moves only when a test
    // moves it, so a slow machine cannot fire a timer early.
    const at = (opts.clock === true ? new Date('2026-03-01T10:00:00Z') : opts.clock).getTime();
    await page.clock.install({ time: at - 60000 });
    await page.clock.pauseAt(at);
  }
  await page.addInitScript((cfg) => {
    window.__mockInit = cfg.init;
    if (cfg.storage) for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v);
  }, { init: opts.init || {}, storage: opts.storage || null });
  if (opts.noHost !== true) await page.addInitScript({ path: path.join(here, 'mock_host.js') });
  if (opts.beforeLoad) await opts.beforeLoad(ctx);
  await page.goto(`${ORIGIN}/index.html`);
  return { page, ctx, errors, outside };
}

// Signed in and on the main view.
export async function openSignedIn(browser, opts = {}) {
  const o = await openPage(browser, { ...opts, init: { IsAuthed: true, ...(opts.init || {}) } });
  await o.page.locator('#main').waitFor({ state: 'visible' });
  return o;
}

export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
export const callsOf = (page, name) => page.evaluate((n) => window.__mock.callsOf(n), name);
export const setResult = (page, name, value) => page.evaluate(([n, v]) => { window.__mock.results[n] = v; }, [name, value]);

export async function screenshot(page, name) {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTEFACTS, `${name}.png`) });
}

export const text = (page, sel) => page.locator(sel).first().evaluate((n) => n.textContent);
export const visible = (page, sel) => page.locator(sel).first().isVisible();
export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });
// Waits until the element's text is the given one (or passes the predicate).
export async function textIs(page, sel, want) {
  await page.waitForFunction(([s, w]) => {
    const n = document.querySelector(s);
    return n && n.textContent === w;
  }, [sel, want], { timeout: 10000 }).catch(() => {});
  return text(page, sel);
}

// One browser per test file; each test opens its own context.
export function withBrowser(t) {
  const holder = {};
  t.before(async () => { holder.browser = await launch(); });
  t.after(async () => { if (holder.browser) await holder.browser.close(); });
  return holder;
}
