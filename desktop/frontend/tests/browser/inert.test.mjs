import test from 'node:test';
import assert from 'node:assert/strict';
import { withBrowser, openSignedIn, openPage, emit, setResult, until } from './harness.mjs';

const B = withBrowser(test);
const X = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';

// No element came from outside text: the only images are the logos, and the
// handler never ran.
async function assertInert(page) {
  await page.waitForTimeout(200);
  const r = await page.evaluate(() => ({
    pwned: window.__pwned || 0,
    imgs: [...document.querySelectorAll('img')].map((i) => i.getAttribute('src')).filter((s) => s !== 'logo.svg'),
  }));
  assert.deepEqual(r, { pwned: 0, imgs: [] });
}

test('markup from the host, the service, peers and requests is shown as text everywhere', async () => {
  const svc = {
    found: true, service: false, version: X, connected: false, state: X, server: X, reconnects: 1, started_at: X, last_error: X,
    disconnects: [{ at: X, reason: X }], tunnels: [{ name: X, url: X, target: X, protocol: X, requests: 1 }],
  };
  const { page, errors, ctx } = await openSignedIn(B.browser, {
    init: {
      GetServiceState: svc, GetConfigNotice: X, GetVersion: X, Connect: X, TakeOver: X, SharePort: X, CurrentShare: X,
      GetConfig: { server_addr: X, ca_cert_path: X, recent_ports: [1] }, UpdateBehavior: X, SaveAdvanced: X, OpenLogFolder: X,
      GetUpdateInfo: { current: X, latest: X, available: true }, CheckForUpdate: { error: X }, InstallUpdate: X,
      GetDeployState: { enabled: true, docker: 'error', detail: X, pending: true, sessions: 1 },
    },
  });
  await until(page, () => document.getElementById('svcCard') && !document.getElementById('svcCard').hidden);
  assert.ok((await page.locator('#svcDetails').textContent()).includes(X));
  await page.click('#svcTakeover');
  await emit(page, 'service:state', { found: false });
  await emit(page, 'status', { state: 'fatal', message: X, since: X, tunnels: [{ hostnames: [X, `https://${X}`], target: X }] });
  await page.click('#connBtn');
  await emit(page, 'status', { state: 'connected', message: X, since: X, tunnels: [{ hostnames: [X], target: X }] });
  await emit(page, 'flyout:open', null);
  await emit(page, 'flyout:close', null);
  await emit(page, 'update:available', { current: X, latest: X, available: true });
  await emit(page, 'request_log', { ts: X, time: X, method: X, path: X, status: X, duration_ms: X });
  await page.click('.nav-btn[data-page="tunnels"]');
  await page.click('#shareGo');
  await page.click('.nav-btn[data-page="logs"]');
  await page.click('.nav-btn[data-page="settings"]');
  await page.click('#swTerminal');
  await page.click('#advSave');
  await page.click('#openLogs');
  await page.click('#updInstall');
  await page.click('#updCheck');
  await assertInert(page);
  assert.ok((await page.locator('#logBody').textContent()).includes(X));
  assert.deepEqual(errors, []);
  await ctx.close();

  const g = await openPage(B.browser, { init: { SetToken: X, StartDeviceLogin: JSON.stringify({ user_code: X }) } });
  await g.page.locator('#gate').waitFor({ state: 'visible' });
  await g.page.click('#tokenConnect');
  await g.page.click('#tabBrowser');
  await g.page.click('#browserLogin');
  await emit(g.page, 'device:error', X);
  await assertInert(g.page);
  assert.equal(await g.page.locator('#browserError').textContent(), X);
  assert.deepEqual(g.errors, []);
  await g.ctx.close();
});

test('events with missing, extra or wrongly typed fields throw nothing and keep the page usable', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser);
  const bad = [
    ['status', { state: 5, tunnels: 'x', since: {}, terminal_active: 'lots', extra: [1] }],
    ['status', { state: 'connected', tunnels: [{ hostnames: [null, 5, { a: 1 }], target: 7 }], since: 'soon' }],
    ['status', null], ['status', 'connected'], ['status', [1, 2]],
    ['telemetry', { cpu_percent: 'x', memory_percent: null }], ['telemetry', 7], ['telemetry', undefined],
    ['traffic', []], ['traffic', { requests: 'many', errors: {}, p95_ms: Infinity }],
    ['service:state', 'str'], ['service:state', { found: true, tunnels: [null, 5, { url: 9, requests: 'x' }], disconnects: 'no' }],
    ['request_log', null], ['request_log', { path: 12345, status: 'abc', duration_ms: [], ts: 5 }],
    ['update:progress', { phase: 'download', done: 'x', total: null }], ['update:progress', 'download'],
    ['update:available', 7], ['update:available', { available: true, latest: { a: 1 } }],
    ['device:error', { a: 1 }], ['auth:changed', { weird: true }], ['flyout:open', 'x'], ['flyout:close', 5],
  ];
  for (const p of ['overview', 'tunnels', 'logs', 'settings']) {
    await page.click(`.nav-btn[data-page="${p}"]`);
    for (const [name, payload] of bad) await emit(page, name, payload);
  }
  await page.waitForTimeout(100);
  assert.deepEqual(errors, []);
  // Still usable: a good status renders.
  await emit(page, 'status', { state: 'connected', tunnels: [{ hostnames: ['ok.quarno.io'] }] });
  await page.click('.nav-btn[data-page="overview"]');
  assert.equal(await page.locator('#ovTunnels .tun-label').first().textContent(), 'ok.quarno.io');
  // Calls with wrong arguments are refused by the bridge, and the page sends none.
  assert.equal(await page.evaluate(() => window.quarnoHost.app.SharePort('80', 'yes').then(() => 'resolved', (e) => e.message)), 'SharePort: bad arguments');
  assert.deepEqual(await page.evaluate(() => window.__mock.calls.filter((c) => {
    const sig = window.__mock.SIGNATURES[c.name];
    return c.args.length !== sig.length;
  }).map((c) => c.name)), []);
  await ctx.close();
});
