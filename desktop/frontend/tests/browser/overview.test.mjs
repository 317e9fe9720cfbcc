import test from 'node:test';
import assert from 'node:assert/strict';
import { withBrowser, openSignedIn, emit, callsOf, setResult, text, visible, textIs, until } from './harness.mjs';

const B = withBrowser(test);
const host = (i) => `t${i}.quarno.io`;

test('live status, traffic and telemetry fill the overview', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser, { clock: new Date('2026-03-01T10:00:00Z') });
  await emit(page, 'status', {
    state: 'connected', message: '', since: '2026-03-01T08:55:00Z', terminal_active: 2, screen_active: 1,
    tunnels: [{ hostnames: [1, 2, 3, 4, 5].map(host), target: 'http://localhost:3000' }, { hostnames: ['db.lan:5432'], target: '' }],
  });
  await emit(page, 'traffic', { requests: 200, errors: 3, p50_ms: 11.6, p95_ms: 80.4 });
  await emit(page, 'telemetry', { cpu_percent: 85, memory_percent: 84.6, disk_percent: 130 });
  assert.equal(await text(page, '#tileReq'), '200');
  assert.equal(await text(page, '#tileErr'), '1.5%');
  assert.equal(await text(page, '#tileErrSub'), '3 errors');
  assert.equal(await text(page, '#tileLat'), '80 ms');
  assert.equal(await text(page, '#tileLatSub'), 'p50 12 ms');
  assert.deepEqual([await text(page, '#tile4Label'), await text(page, '#tile4'), await text(page, '#tile4Sub')], ['Tunnels', '6', '']);
  assert.equal(await text(page, '#sidePill .txt'), 'Connected · 1 h 5 min');
  assert.equal(await text(page, '#heroTitle'), 'Connected and protected');
  assert.equal(await text(page, '#heroCount .txt'), '6 tunnels open');
  assert.deepEqual(await page.locator('#chips .chip').allTextContents(), ['Remote terminal (2)', 'Remote screen']);
  // Six entries: five drawn, the link to the rest, and the count in the side bar.
  assert.equal(await page.locator('#ovTunnels .tun-row').count(), 5);
  assert.equal(await visible(page, '#viewAll'), true);
  assert.equal(await text(page, '#navCount'), '6');
  assert.equal(await page.locator('#ovTunnels .open-btn').count(), 5);
  // Bars: 85 and above are red; values clamp to 0..100.
  assert.deepEqual(await page.evaluate(() => ['barCpu', 'barRam', 'barDisk'].map((id) => [document.getElementById(id).classList.contains('hot'), document.getElementById(id).style.width])),
    [[true, '85%'], [false, '84.6%'], [true, '100%']]);
  assert.equal(await text(page, '#valRam'), '85%');
  // The uptime pill refreshes on its 30 s timer.
  await page.clock.runFor(60000);
  assert.equal(await text(page, '#sidePill .txt'), 'Connected · 1 h 6 min');
  await page.click('#viewAll');
  assert.equal(await text(page, '#pageTitle'), 'Tunnels');
  assert.equal(await page.locator('#tunTableWrap tbody tr').count(), 6);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the error rate follows the language', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser, { init: { GetLanguage: { setting: 'tr', effective: 'tr' } } });
  await emit(page, 'status', { state: 'connected' });
  await emit(page, 'traffic', { requests: 200000, errors: 3000, p50_ms: 1, p95_ms: 2 });
  assert.equal(await textIs(page, '#tileErr', '1,5%'), '1,5%');
  assert.equal(await text(page, '#tileReq'), '200.000');
  // Figures are shown only while connected.
  await emit(page, 'status', { state: 'reconnecting', message: 'link lost' });
  assert.equal(await text(page, '#tileErr'), '—');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the agent\'s texts: a headline in the user\'s language, the agent\'s own text below it', async () => {
  const cases = [
    ['fatal', 'token gecersiz — sunucu 401 dondu', 'conn.msgToken'],
    ['reconnecting', 'bağlantı koptu, 5s sonra yeniden denenecek', 'conn.msgReconnecting'],
  ];
  for (const lang of ['en', 'ja', 'zh', 'tr']) {
    const { page, errors, ctx } = await openSignedIn(B.browser, { init: { GetLanguage: { setting: lang, effective: lang } } });
    await until(page, (l) => document.documentElement.lang === l, lang);
    for (const [state, message, key] of cases) {
      await emit(page, 'status', { state, message });
      const want = await page.evaluate((k) => QN.tr(k), key);
      assert.ok(want && want !== key, `${lang} ${key}`);
      assert.equal(await text(page, '#connMessage'), want, `${lang} ${state}`);
      assert.equal(await text(page, '#connDetail'), message, `${lang} ${state}`);
    }
    await emit(page, 'status', { state: 'connected', message: 'bagli' });
    assert.equal(await visible(page, '#connMessage'), false, lang);
    assert.equal(await visible(page, '#connDetail'), false, lang);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test('after a reconnect the Requests tile and its last-minute line count the same connection', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser, { clock: new Date('2026-03-01T10:00:00Z') });
  await emit(page, 'status', { state: 'connected', since: '2026-03-01T09:50:00Z' });
  for (const s of [50, 40, 30, 20, 10]) {
    await emit(page, 'request_log', { ts: new Date(Date.parse('2026-03-01T10:00:00Z') - s * 1000).toISOString().replace(/\.\d+Z$/, 'Z'), method: 'GET', path: '/', status: 200, duration_ms: 1 });
  }
  await emit(page, 'traffic', { requests: 5, errors: 0, p50_ms: 1, p95_ms: 1 });
  assert.deepEqual([await text(page, '#tileReq'), await text(page, '#tileReqSub')], ['5', 'last 1 min: 5 requests']);
  // Reconnected five seconds ago: the figures start again from zero, and so does the line.
  await emit(page, 'status', { state: 'connecting' });
  await emit(page, 'traffic', { requests: 0, errors: 0, p50_ms: 0, p95_ms: 0 });
  await emit(page, 'status', { state: 'connected', since: '2026-03-01T09:59:55Z' });
  assert.deepEqual([await text(page, '#tileReq'), await text(page, '#tileReqSub')], ['0', 'last 1 min: 0 requests']);
  for (const ts of ['2026-03-01T09:59:55Z', '2026-03-01T09:59:58Z']) await emit(page, 'request_log', { ts, method: 'GET', path: '/', status: 200, duration_ms: 1 });
  await emit(page, 'traffic', { requests: 2, errors: 0, p50_ms: 1, p95_ms: 1 });
  assert.deepEqual([await text(page, '#tileReq'), await text(page, '#tileReqSub')], ['2', 'last 1 min: 2 requests']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a connection action without a status event unlocks the button after 20 s', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser, { clock: true, init: { GetStatus: { state: 'fatal', message: 'handshake failed' } } });
  assert.equal(await textIs(page, '#connDetail', 'handshake failed'), 'handshake failed');
  await page.click('#connBtn');
  await until(page, () => window.__mock.callsOf('Connect').length === 1);
  assert.equal(await page.locator('#connBtn').isDisabled(), true);
  assert.equal(await text(page, '#connBtnLabel'), 'Connecting');
  await page.clock.runFor(19000);
  assert.equal(await page.locator('#connBtn').isDisabled(), true);
  await page.clock.runFor(1500);
  assert.equal(await page.locator('#connBtn').isDisabled(), false);
  assert.equal(await text(page, '#connBtnLabel'), 'Connect');
  // A refused connect shows its own error and unlocks at once.
  await setResult(page, 'Connect', 'No token stored.');
  await page.click('#connBtn');
  assert.equal(await textIs(page, '#connMessage', 'No token stored.'), 'No token stored.');
  assert.equal(await visible(page, '#connDetail'), false, 'an action error is already in the user\'s language');
  assert.equal(await page.locator('#connBtn').isDisabled(), false);
  // While live the button disconnects, and a status event clears busy.
  await emit(page, 'status', { state: 'connected' });
  assert.equal(await text(page, '#connBtnLabel'), 'Disconnect');
  await page.click('#connBtn');
  assert.equal((await callsOf(page, 'Disconnect')).length, 1);
  await emit(page, 'status', { state: 'stopped' });
  assert.equal(await page.locator('#connBtn').isDisabled(), false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('service card, service mode and the release frame', async () => {
  const svc = {
    found: true, service: true, version: '1.2.3', connected: true, state: 'connected', server: 'svc.quarno.io:443', reconnects: 2,
    started_at: '2026-03-01T08:00:00Z', last_error: 'timeout', takeover: false,
    disconnects: [1, 2, 3, 4].map((i) => ({ at: `2026-03-01T0${i}:1${i}:0${i}Z`, reason: `r${i}` })),
    tunnels: [
      { name: 'db.lan:5432', target: 'localhost:5432', requests: 10, errors: 1, p50_ms: 3, p95_ms: 9, bytes_in: 1536, bytes_out: 0 },
      { url: 'https://web.quarno.io', target: 'http://localhost:8080' },
    ],
  };
  const { page, errors, ctx } = await openSignedIn(B.browser, { init: { GetServiceState: svc } });
  await page.locator('#svcCard').waitFor({ state: 'visible' });
  assert.equal(await text(page, '#heroTitle'), 'Connected through the Quarno service');
  assert.equal(await text(page, '#sidePill .txt'), 'Connected through the Quarno service');
  assert.equal(await text(page, '#serverLine'), 'svc.quarno.io:443');
  assert.equal(await visible(page, '#connBtn'), false);
  assert.equal(await visible(page, '#shareTop'), false);
  assert.equal(await text(page, '#svcError'), 'Last error: timeout');
  assert.deepEqual(await page.locator('#svcDisconnects li').allTextContents(), ['04:14:04 — r4', '03:13:03 — r3', '02:12:02 — r2']);
  // Tiles come from the service's counted tunnels, bytes included.
  assert.deepEqual([await text(page, '#tile4Label'), await text(page, '#tile4'), await text(page, '#tile4Sub')], ['Traffic', '1.5 KB', '1.5 KB / 0 B']);
  assert.equal(await text(page, '#tileErr'), '10.0%');
  // A host:port without scheme is a TCP entry with no open button; an https URL opens.
  const rows = page.locator('#ovTunnels .tun-row');
  assert.deepEqual(await rows.locator('.tag').allTextContents(), ['TCP', 'HTTP']);
  assert.equal(await rows.nth(0).locator('.open-btn').count(), 0);
  await rows.nth(1).locator('.open-btn').click();
  assert.deepEqual(await callsOf(page, 'OpenBrowser'), [['https://web.quarno.io']]);
  await page.click('.nav-btn[data-page="tunnels"]');
  assert.deepEqual(await page.locator('#tunTableWrap tbody tr').nth(1).locator('td.num').allTextContents(), ['—', '—', '—']);

  // Refused access; then a taken-over service while the desktop's agent is live.
  await emit(page, 'service:state', { found: true, denied: true, err: 'x' });
  assert.equal(await text(page, '#svcError'), 'Access to the service was refused; run the app as a user allowed to use it.');
  await emit(page, 'service:state', { found: true, err: 'socket gone' });
  assert.equal(await text(page, '#svcError'), 'Could not reach the service: socket gone');
  await emit(page, 'service:state', { ...svc, takeover: true });
  await emit(page, 'status', { state: 'connected' });
  await page.click('.nav-btn[data-page="overview"]');
  assert.equal(await visible(page, '#svcCard'), false);
  assert.equal(await visible(page, '#releaseFrame'), true);
  await page.click('#svcRelease');
  await until(page, () => window.__mock.callsOf('ReleaseTakeover').length === 1);
  const order = await page.evaluate(() => window.__mock.calls.map((c) => c.name).filter((n) => n === 'Disconnect' || n === 'ReleaseTakeover'));
  assert.deepEqual(order, ['Disconnect', 'ReleaseTakeover']);
  // With the agent stopped and the service found, the card is back.
  await emit(page, 'status', { state: 'stopped' });
  assert.equal(await visible(page, '#svcCard'), true);
  await emit(page, 'service:state');
  assert.equal(await visible(page, '#svcCard'), false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('window buttons: maximise syncs after 150 ms, resize after 120 ms of quiet, close asks the app', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser, { clock: true });
  const maxKey = () => page.locator('#main .win-max').getAttribute('aria-label');
  assert.equal(await maxKey(), 'Maximise');
  await page.click('#main .win-max');
  await page.clock.runFor(100);
  assert.equal(await maxKey(), 'Maximise');
  await page.clock.runFor(100);
  assert.equal(await maxKey(), 'Restore');
  await page.evaluate(() => {
    window.__mock.win.maximised = false;
    window.__resized = false;
    addEventListener('resize', () => { window.__resized = true; }, { once: true });
  });
  await page.setViewportSize({ width: 1000, height: 660 });
  // The resize event reaches the page on its own schedule; the quiet time counts from there.
  while (!(await page.evaluate(() => window.__resized))) await new Promise((r) => setTimeout(r, 10));
  await page.clock.runFor(100);
  assert.equal(await maxKey(), 'Restore');
  await page.clock.runFor(50);
  assert.equal(await maxKey(), 'Maximise');
  await page.click('#main .win-min');
  await page.click('#main .win-close');
  assert.equal((await callsOf(page, 'CloseMain')).length, 1);
  assert.deepEqual(await page.evaluate(() => window.__mock.win.calls.filter((c) => c !== 'startDrag')), ['toggleMaximise', 'minimise']);
  // A press in the top bar starts a move; one on a button inside it does not.
  await page.mouse.click(400, 20);
  await page.click('#themeBtn');
  assert.deepEqual(await page.evaluate(() => window.__mock.win.calls.filter((c) => c === 'startDrag').length), 1);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('flyout view: signed-out panel, quick share checks, blur guard and Escape', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser, { clock: true, init: { GetConfig: { recent_ports: [3000, 8080], server_addr: 's:443' } } });
  await emit(page, 'status', { state: 'connected', tunnels: [{ hostnames: ['a.quarno.io'] }] });
  await page.clock.pauseAt(new Date('2026-03-02T00:00:00Z'));
  await emit(page, 'flyout:open', null);
  await page.locator('#flyout').waitFor({ state: 'visible' });
  assert.equal(await visible(page, '#main'), false);
  // A focus loss right after opening is ignored; a later one closes (below).
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal((await callsOf(page, 'FlyoutBlur')).length, 0);
  assert.equal(await page.locator('#flyout .tun-row').count(), 1);
  await page.fill('#flyout input.port', '12ab');
  await page.click('#flyout .fly-share .btn.primary');
  assert.equal(await textIs(page, '#flyout .error-line', 'Enter a port of 1 to 5 digits.'), 'Enter a port of 1 to 5 digits.');
  assert.equal((await callsOf(page, 'SharePort')).length, 0);
  await page.click('#flyout .port-chip >> text=8080');
  await until(page, () => window.__mock.callsOf('SharePort').length === 1);
  assert.deepEqual(await callsOf(page, 'SharePort'), [[8080, false]]);
  await page.clock.runFor(600);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal((await callsOf(page, 'FlyoutBlur')).length, 1);
  await page.keyboard.press('Escape');
  assert.deepEqual(await callsOf(page, 'CloseFlyout'), [[false]]);
  await emit(page, 'flyout:close', null);
  assert.equal(await visible(page, '#main'), true);
  // Signed out: only the sign-in offer and a neutral pill.
  await setResult(page, 'IsAuthed', false);
  await emit(page, 'auth:changed');
  await page.locator('#gate').waitFor({ state: 'visible' });
  await emit(page, 'flyout:open', null);
  assert.equal(await textIs(page, '#flyout .fly-signed-out', 'You are not signed in.'), 'You are not signed in.');
  assert.equal(await text(page, '#flyout .pill .txt'), 'Not Connected');
  await page.click('#flyout .fly-body .btn.primary');
  assert.deepEqual((await callsOf(page, 'CloseFlyout')).at(-1), [true]);
  await page.click('#flyout .fly-foot .btn.danger');
  assert.equal((await callsOf(page, 'QuitApp')).length, 1);
  assert.deepEqual(errors, []);
  await ctx.close();
});
