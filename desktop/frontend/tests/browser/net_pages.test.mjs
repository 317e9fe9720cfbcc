import test from 'node:test';
import assert from 'node:assert/strict';
import { withBrowser, openSignedIn, emit, callsOf, setResult, text, visible, textIs, until } from './harness.mjs';

const B = withBrowser(test);
const X = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';

const VIEW = {
  ok: true, mode: 'embedded', can_list: true, persist_forced: false, need_elevation: false, can_elevate: false,
  shares: [{ id: 's1', name: 'db', port: 5432, proto: 'tcp', to: ['device:nas'], peers: 1, life: 'temporary', path: 'direct' }],
  access: [{ id: 'a1', name: 'web', owner: 'nas', port: 80, proto: 'tcp', online: true, path: 'relay', rtt_ms: 12, bound: ['127.0.0.1:8080'] }],
  binds: [{ target: 'web', local: '127.0.0.1:8080' }],
  devices: ['nas', 'pi'],
};

async function openShares(opts = {}) {
  const o = await openSignedIn(B.browser, { clock: true, ...opts, init: { NetShareState: VIEW, ...(opts.init || {}) } });
  await o.page.click('.nav-btn[data-page="shares"]');
  await until(o.page, () => document.querySelectorAll('#nsMineTable tbody tr').length > 0 || !document.getElementById('nsStatus').hidden);
  return o;
}

// Counts DOM changes inside the shares page from now on.
const watchShares = (page) => page.evaluate(() => {
  window.__mutations = 0;
  new MutationObserver((list) => { window.__mutations += list.length; })
    .observe(document.getElementById('sharesRoot'), { subtree: true, childList: true, characterData: true, attributes: true });
});
const mutations = (page) => page.evaluate(() => window.__mutations);

test('the shares view is drawn only when it or the liveness changed', async () => {
  const { page, errors, ctx } = await openShares({ init: { NetShareState: { ...VIEW, ok: false, reason: 'connect', shares: [], access: [], binds: [] } } });
  assert.equal(await visible(page, '#nsStatus'), true);
  assert.equal(await visible(page, '#nsConnect'), true);
  await watchShares(page);
  const before = (await callsOf(page, 'NetShareState')).length;
  await page.clock.runFor(3000);
  await until(page, (n) => window.__mock.callsOf('NetShareState').length > n, before);
  await page.waitForTimeout(100);
  assert.equal(await mutations(page), 0);
  // Same view, but now connected: the connect button must go.
  await emit(page, 'status', { state: 'connected' });
  await until(page, () => document.getElementById('nsConnect').hidden);
  assert.ok((await mutations(page)) > 0);
  // Not polled while another page is current.
  await page.click('.nav-btn[data-page="overview"]');
  const atLeave = (await callsOf(page, 'NetShareState')).length;
  await page.clock.runFor(9000);
  assert.equal((await callsOf(page, 'NetShareState')).length, atLeave);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('status reasons, the forced checkbox and the tables', async () => {
  const { page, errors, ctx } = await openShares({ init: { NetShareState: { ...VIEW, ok: false, reason: 'denied', detail: 'uid 501', shares: [], access: [] } } });
  assert.equal(await text(page, '#nsStatusText'), 'Access to the Quarno service was refused. (uid 501)');
  assert.equal(await page.locator('#nsStatusPill').getAttribute('class'), 'pill bad');
  assert.equal(await visible(page, '#nsConnect'), false);
  assert.equal(await page.locator('#nsCreate').isDisabled(), true);

  await page.locator('#nsPersist').evaluate((n) => n.click());  // the user's own choice: unticked -> ticked
  await page.locator('#nsPersist').evaluate((n) => n.click());  // and back
  await setResult(page, 'NetShareState', { ...VIEW, persist_forced: true, mode: 'service', can_list: false, access: [] });
  await page.clock.runFor(3000);
  await until(page, () => document.getElementById('nsPersist').disabled);
  assert.equal(await page.locator('#nsPersist').isChecked(), true);
  assert.equal(await text(page, '#nsPersistHint'), await page.evaluate(() => QN.tr('ns.persistForced')));
  assert.equal(await visible(page, '#nsPersistHint'), true);
  assert.equal(await text(page, '#nsMineCount'), await page.evaluate(() => QN.tr('ns.viaService')));
  assert.equal(await text(page, '#nsTheirsEmpty'), await page.evaluate(() => QN.tr('ns.theirsNoList')));

  await setResult(page, 'NetShareState', VIEW);
  await page.clock.runFor(3000);
  await until(page, () => !document.getElementById('nsPersist').disabled);
  assert.equal(await page.locator('#nsPersist').isChecked(), false);
  const mine = await page.locator('#nsMineTable tbody tr td').allTextContents();
  assert.deepEqual(mine.slice(0, 5), ['dbTemporary', 'TCP 5432', 'device:nas', 'No expiry', 'Direct']);
  const theirs = await page.locator('#nsTheirsTable tbody tr td').allTextContents();
  assert.deepEqual(theirs.slice(0, 5), ['web→ 127.0.0.1:8080', 'nas', 'TCP 80', 'Relay 12 ms', '—']);
  assert.equal(await page.locator('#nsBindsTable tbody tr').count(), 1);
  assert.equal(await visible(page, '#nsBindsEmpty'), false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('chips merge, ports are sent as typed rules say, actions refresh', async () => {
  const { page, errors, ctx } = await openShares({
    init: {
      NetShareCreate: { ok: true, share: { id: 's2', name: 'api', port: 9000, proto: 'tcp', peers: 0 } },
      NetAccessOpen: { ok: false, error: 'Invalid local port (must be between 1 and 65535).' },
      NetShareDelete: { ok: false, error: 'paylasim bulunamadi: s1' },
    },
  });
  await page.fill('#nsTo', 'nas; ayse@example.com');
  const everyone = page.locator('#nsChips .chip', { hasText: 'group:everyone' });
  await everyone.click();
  await everyone.click();
  assert.equal(await page.inputValue('#nsTo'), 'nas, ayse@example.com, group:everyone');
  assert.deepEqual(await page.locator('#nsChips .chip').allTextContents(), ['group:everyone', 'device:nas', 'device:pi']);

  await page.fill('#nsPort', ' 9000 ');
  await page.fill('#nsName', 'api');
  await page.fill('#nsExpires', '4h');
  const calls0 = (await callsOf(page, 'NetShareState')).length;
  await page.press('#nsName', 'Enter');
  await until(page, (n) => window.__mock.callsOf('NetShareState').length > n, calls0);
  assert.deepEqual((await callsOf(page, 'NetShareCreate'))[0][0],
    { port: 9000, proto: 'tcp', name: 'api', to: 'nas, ayse@example.com, group:everyone', expires: '4h', persist: false });
  assert.equal(await page.inputValue('#nsPort'), '');
  assert.equal(await page.inputValue('#nsTo'), 'nas, ayse@example.com, group:everyone');
  await page.fill('#nsPort', 'abc');
  await page.click('#nsCreate');
  await until(page, () => window.__mock.callsOf('NetShareCreate').length === 2);
  assert.equal((await callsOf(page, 'NetShareCreate'))[1][0].port, 0);

  await page.fill('#nsTarget', 'web');
  for (const [typed, sent] of [['abc', -1], ['', 0], ['0', 0], ['8081', 8081]]) {
    await page.fill('#nsLocal', typed);
    const n = (await callsOf(page, 'NetAccessOpen')).length;
    await page.click('#nsBind');
    await until(page, (k) => window.__mock.callsOf('NetAccessOpen').length > k, n);
    assert.deepEqual((await callsOf(page, 'NetAccessOpen')).at(-1), ['web', sent]);
  }
  assert.equal(await textIs(page, '#nsBindError', 'Invalid local port (must be between 1 and 65535).'), 'Invalid local port (must be between 1 and 65535).');

  await page.click('#nsMineTable .ns-delete');
  assert.equal(await textIs(page, '#nsCreateError', 'paylasim bulunamadi: s1'), 'paylasim bulunamadi: s1');
  assert.deepEqual(await callsOf(page, 'NetShareDelete'), [['s1']]);

  await page.click('#nsTheirsTable .ns-pick');
  assert.equal(await page.inputValue('#nsTarget'), 'web');
  assert.equal(await page.getAttribute('#nsLocal', 'placeholder'), '80');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'nsLocal');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a language change redraws the unchanged view', async () => {
  const { page, errors, ctx } = await openShares();
  assert.equal(await text(page, '#nsMineTable tbody tr td:nth-child(4)'), 'No expiry');
  await page.evaluate(() => QN.switchLanguage('tr'));
  const want = await page.evaluate(() => QN.tr('ns.noExpiry'));
  assert.notEqual(want, 'No expiry');
  assert.equal(await text(page, '#nsMineTable tbody tr td:nth-child(4)'), want);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('network page: pill, toggle, DNS, peers and the not-connected reason', async () => {
  const idle = {
    ok: true, active: false, server_tun: false, service_found: false, embedded: true, connected: false, reason: 'link lost',
    need_elevation: false, peers: [{ name: 'nas', ip: '100.64.0.2', online: true, path: 'direct', rtt_ms: 0 }],
  };
  const up = { ...idle, active: true, server_tun: true, connected: true, ip: '100.64.0.9', pool: '100.64.0.0/10', interface: 'quarno0', dns_ok: true, dns_method: 'resolvconf', reason: '' };
  const { page, errors, ctx } = await openSignedIn(B.browser, { clock: true, init: { NetTunStatus: idle, NetTunUp: up } });
  await page.click('.nav-btn[data-page="network"]');
  const want = await page.evaluate(() => QN.tr('nt.errNotConnected', { reason: ' (link lost)' }));
  assert.equal(await textIs(page, '#ntError', want), want);
  // The server does not offer the layer: no button that could not act.
  assert.equal(await visible(page, '#ntToggle'), false);
  assert.deepEqual(await page.locator('#peersWrap tbody td').allTextContents(), ['nas', '100.64.0.2', 'Direct', '—']);

  await setResult(page, 'NetTunStatus', { ...idle, server_tun: true, connected: true });
  await page.clock.runFor(5000);
  await until(page, () => !document.getElementById('ntToggle').disabled);
  await page.click('#ntToggle');
  await until(page, () => document.getElementById('ntPill').classList.contains('ok'));
  assert.equal(await text(page, '#ntDNS'), '*.quarno.internal (resolvconf)');
  assert.equal(await text(page, '#ntIface'), 'quarno0');
  assert.equal(await visible(page, '#ntError'), false);
  assert.deepEqual(await callsOf(page, 'NetTunUp'), [[]]);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// Both pages, in each state of the connection, as the app answers them while
// it grants no private network (and once with one).
test('the network and shares pages say the same true thing in each connection state', async () => {
  const NO_NODE = 'Quarno Net bu oturumda etkin degil (sunucuya bagli degil ya da --no-net)';
  const noShares = { ...VIEW, shares: [], access: [], binds: [] };
  const cases = [
    { name: 'disconnected', status: { state: 'stopped', message: 'not connected' },
      tun: { ok: true, need_elevation: true, error: 'Connect first.', reason_code: 'connect', peers: [] },
      shares: { ...noShares, ok: false, reason: 'connect' },
      net: ['nt.errNotConnected', { reason: '' }], sharesKey: 'ns.reason.connect', detail: 'Connect first.', connectButton: true },
    { name: 'connected without a network', status: { state: 'connected' },
      tun: { ok: true, embedded: true, connected: false, reason: NO_NODE, reason_code: 'nonet', peers: [] },
      shares: { ...noShares, ok: false, reason: 'nonet' },
      net: ['ns.reason.nonet'], sharesKey: 'ns.reason.nonet', detail: NO_NODE, connectButton: false },
    { name: 'connected with a network', status: { state: 'connected' },
      tun: { ok: true, embedded: true, connected: true, server_tun: true, ip: '100.64.0.9', peers: [] },
      shares: VIEW, net: null, toggle: true },
  ];
  for (const c of cases) {
    const { page, errors, ctx } = await openSignedIn(B.browser, { clock: true, init: { GetStatus: c.status, NetTunStatus: c.tun, NetShareState: c.shares } });
    await page.click('.nav-btn[data-page="network"]');
    // Drawn: each case shows a reason or a button that can act.
    await until(page, () => !document.getElementById('ntError').hidden || !document.getElementById('ntToggle').hidden);
    const netText = c.net ? await page.evaluate(([k, p]) => QN.tr(k, p), c.net) : '';
    assert.equal(await visible(page, '#ntError'), !!netText, c.name);
    if (netText) assert.equal(await text(page, '#ntError'), netText, c.name);
    assert.equal(await visible(page, '#ntDetail'), !!c.detail, c.name);
    if (c.detail) assert.equal(await text(page, '#ntDetail'), c.detail, c.name);
    // A button is shown only where it can act.
    assert.equal(await visible(page, '#ntToggle'), !!c.toggle, c.name);
    if (c.toggle) assert.equal(await page.locator('#ntToggle').isDisabled(), false, c.name);
    if (c.net) assert.equal(await page.locator('#ntPill').getAttribute('class'), 'pill', `${c.name}: neutral, not "no access"`);

    await page.click('.nav-btn[data-page="shares"]');
    await until(page, () => document.querySelectorAll('#nsMineTable tbody tr').length > 0 || !document.getElementById('nsStatus').hidden);
    assert.equal(await visible(page, '#nsStatus'), !!c.sharesKey, c.name);
    if (c.sharesKey) {
      const sharesText = await page.evaluate((k) => QN.tr(k), c.sharesKey);
      assert.equal(await text(page, '#nsStatusText'), sharesText, c.name);
      if (c.net[0] === c.sharesKey) assert.equal(netText, sharesText, `${c.name}: the same words on both pages`);
      assert.equal(await visible(page, '#nsConnect'), c.connectButton, c.name);
    }
    assert.deepEqual(errors, [], c.name);
    await ctx.close();
  }
});

test('names, owners, devices and errors from the network stay text', async () => {
  const { page, errors, ctx } = await openShares({
    init: {
      NetShareState: {
        ...VIEW, warn: [X], devices: [X],
        shares: [{ ...VIEW.shares[0], name: X, to: [X] }], access: [{ ...VIEW.access[0], name: X, owner: X, bound: [X] }],
        binds: [{ target: X, local: X, error: X }],
      },
      NetTunStatus: { ok: true, error: X, hint: X, embedded: true, active: true, ip: X, pool: X, interface: X, dns_note: X, peers: [{ name: X, ip: X }] },
    },
  });
  await page.click('.nav-btn[data-page="network"]');
  await until(page, () => document.querySelectorAll('#peersWrap tbody tr').length === 1);
  await page.waitForTimeout(200);
  const r = await page.evaluate(() => ({ pwned: window.__pwned || 0, imgs: document.querySelectorAll('#sharesRoot img, #networkRoot img').length }));
  assert.deepEqual(r, { pwned: 0, imgs: 0 });
  assert.ok((await text(page, '#nsWarn')).includes(X));
  assert.deepEqual(errors, []);
  await ctx.close();
});
