// The built page in Chromium, bridged to the real application object in
// quarno-app-stdio (calls through page.exposeBinding, events pushed with
// page.evaluate), against the stand-in service: sign in with a token, get
// connected, send a request through a tunnel and see it in the log, and flip
// a settings switch that lands in config.json. Exits 77 (skipped) with the
// reason when Chromium or the programs are missing.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromiumProblem, launch, openPage, screenshot } from '../browser/harness.mjs';

const APP = process.env.QN_APP_STDIO;
const SERVICE = process.env.QN_DEVSERVICE;
const TOKEN = 'qrn_live_fullstack';

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  process.exit(77);
}

// A child whose standard output is read as JSON lines.
function startLines(program, args, env, onLine) {
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    try {
      onLine(JSON.parse(l));
    } catch (e) { /* not ours */ }
  });
  return child;
}

const waitFor = async (fn, what, ms = 15000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

if (!APP || !fs.existsSync(APP) || !SERVICE || !fs.existsSync(SERVICE)) skip('quarno-app-stdio or quarno-devservice not built');
const problem = await chromiumProblem();
if (problem) skip(problem);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarno-fullstack-'));
const children = [];
let browser;
try {
  // The local service a user publishes.
  const origin = http.createServer((req, res) => res.end('hello from the origin\n'));
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  const originURL = `http://127.0.0.1:${origin.address().port}`;

  const svcLines = [];
  children.push(startLines(SERVICE, ['--listen', '127.0.0.1:0', '--token', TOKEN, '--tunnel', `demo=${originURL}`],
    { PATH: '/usr/bin:/bin' }, (o) => svcLines.push(o)));
  const link = await waitFor(() => svcLines.find((o) => o.listener === 'link'), 'the stand-in');
  const pub = await waitFor(() => svcLines.find((o) => o.listener === 'public' && o.tunnel === 'demo'), 'the tunnel');
  const hostPort = new URL(link.url.replace(/^ws/, 'http')).host;

  const configDir = path.join(work, 'config', 'quarno');
  fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
  const configFile = path.join(configDir, 'config.json');
  fs.writeFileSync(configFile, JSON.stringify({ server_addr: hostPort, insecure: true }), { mode: 0o600 });

  let page;
  const pending = new Map();
  let nextId = 1;
  const queued = [];
  const app = startLines(APP, [], {
    PATH: '/usr/bin:/bin', HOME: work, XDG_CONFIG_HOME: path.join(work, 'config'), XDG_CACHE_HOME: path.join(work, 'cache'),
    QUARNO_LANG: 'en',
  }, (o) => {
    if ('id' in o && pending.has(o.id)) {
      pending.get(o.id)(o);
      pending.delete(o.id);
    } else if (typeof o.event === 'string') {
      if (page) page.evaluate(([n, d]) => window.__qnEmit && window.__qnEmit(n, d), [o.event, o.data]).catch(() => {});
      else queued.push(o);
    }
  });
  children.push(app);

  browser = await launch();
  const o = await openPage(browser, { noHost: true });
  page = o.page;
  await page.exposeBinding('__qnCall', (_src, name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, (r) => ('error' in r ? reject(new Error(r.error)) : resolve(r.result)));
    app.stdin.write(`${JSON.stringify({ id, method: name, args })}\n`);
  }));
  // The host object over the binding, as the window's bridge offers it.
  await page.evaluate(() => {
    const handlers = new Map();
    window.__qnEmit = (name, data) => { for (const fn of handlers.get(name) || []) fn(data); };
    window.quarnoHost = {
      app: new Proxy({}, { get: (_t, name) => (typeof name === 'string' ? (...args) => window.__qnCall(name, args) : undefined) }),
      events: {
        on: (n, fn) => { if (!handlers.has(n)) handlers.set(n, new Set()); handlers.get(n).add(fn); },
        off: (n, fn) => handlers.get(n) && handlers.get(n).delete(fn),
      },
    };
  });

  // Sign in with the token; the application connects to the stand-in.
  await page.locator('#gate').waitFor({ state: 'visible' });
  await page.fill('#tokenInput', TOKEN);
  await page.click('#tokenConnect');
  await page.locator('#main').waitFor({ state: 'visible', timeout: 15000 });
  await page.waitForFunction(() => document.getElementById('hero').classList.contains('state-connected'), null, { timeout: 20000 });
  assert.equal(JSON.parse(fs.readFileSync(configFile, 'utf8')).token, TOKEN);

  // A request through the tunnel shows in the request log.
  const body = await new Promise((resolve, reject) => {
    http.get(`http://${pub.public}/through-the-tunnel`, (res) => {
      let b = '';
      res.on('data', (c) => { b += c; });
      res.on('end', () => resolve(b));
    }).on('error', reject);
  });
  assert.equal(body, 'hello from the origin\n');
  await page.click('.nav-btn[data-page="logs"]');
  await page.waitForFunction(() => document.getElementById('logBody').textContent.includes('/through-the-tunnel'), null, { timeout: 15000 });
  await screenshot(page, 'fullstack-logs');

  // A settings switch reaches config.json.
  await page.click('.nav-btn[data-page="settings"]');
  const before = JSON.parse(fs.readFileSync(configFile, 'utf8')).notify_disabled === true;
  await page.click('#swNotifications');
  await waitFor(() => (JSON.parse(fs.readFileSync(configFile, 'utf8')).notify_disabled === true) !== before, 'config.json');
  console.log('ok: sign-in, connection, request log and settings through quarno-app-stdio');
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const c of children) c.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
  setTimeout(() => process.exit(), 2000).unref();
}
