import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { withBrowser, openPage, openSignedIn, emit, callsOf, setResult, text, visible, textIs, until, screenshot } from './harness.mjs';

const B = withBrowser(test);

test('without a host nothing is shown after 50 checks', async () => {
  const { page, errors, ctx } = await openPage(B.browser, { noHost: true, clock: true });
  await page.clock.runFor(6000);
  assert.equal(await visible(page, '#gate'), false);
  assert.equal(await visible(page, '#main'), false);
  // The host arriving after the wait changes nothing: the page gave up.
  await page.evaluate(fs.readFileSync(new URL('./mock_host.js', import.meta.url), 'utf8'));
  await page.clock.runFor(1000);
  assert.equal(await visible(page, '#gate'), false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('start-up asks language, version and sign-in state, then subscribes', async () => {
  const { page, errors, ctx } = await openPage(B.browser, { init: { GetLanguage: { setting: 'tr', effective: 'tr' } } });
  await page.locator('#gate').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'tr');
  assert.equal(await page.locator('#langSelect').inputValue(), 'tr');
  assert.equal(await textIs(page, '#sideVersion', 'v0.4.7'), 'v0.4.7');
  await until(page, () => window.__mock.listeners('auth:changed') === 1);
  for (const ev of ['status', 'request_log', 'flyout:open', 'device:error']) {
    assert.equal(await page.evaluate((e) => window.__mock.listeners(e), ev), 1, ev);
  }
  assert.equal(await text(page, 'title'), 'Quarno');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('token sign-in: an error stays in its line; success empties the field and enters', async () => {
  const { page, errors, ctx } = await openPage(B.browser, { init: { SetToken: 'The token is not valid.' } });
  await page.locator('#gate').waitFor({ state: 'visible' });
  await screenshot(page, 'gate-en-dark');
  await page.fill('#tokenInput', 'qrn_live_bad');
  await page.click('#tokenConnect');
  assert.equal(await textIs(page, '#tokenError', 'The token is not valid.'), 'The token is not valid.');
  assert.equal(await visible(page, '#main'), false);
  await setResult(page, 'SetToken', '');
  await page.fill('#tokenInput', 'qrn_live_good');
  await page.press('#tokenInput', 'Enter');
  await page.locator('#main').waitFor({ state: 'visible' });
  assert.deepEqual(await callsOf(page, 'SetToken'), [['qrn_live_bad'], ['qrn_live_good']]);
  assert.equal(await page.inputValue('#tokenInput'), '');
  assert.equal(await visible(page, '#tokenError'), false);
  assert.equal(await visible(page, '#gate'), false);
  // Entering loads what the main view shows.
  for (const op of ['GetConfig', 'GetServiceState', 'GetUpdateInfo', 'GetConfigNotice', 'CurrentShare', 'GetStatus', 'GetDeployState']) {
    assert.ok((await callsOf(page, op)).length >= 1, op);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('browser sign-in: code, failure text, cancel and approval', async () => {
  const { page, errors, ctx } = await openPage(B.browser);
  await page.locator('#gate').waitFor({ state: 'visible' });
  await page.click('#tabBrowser');
  assert.equal(await visible(page, '#paneToken'), false);
  await setResult(page, 'StartDeviceLogin', '{"error":"Sign-in could not start."}');
  await page.click('#browserLogin');
  assert.equal(await textIs(page, '#browserError', 'Sign-in could not start.'), 'Sign-in could not start.');
  assert.equal(await page.locator('#browserLogin').isEnabled(), true);

  await setResult(page, 'StartDeviceLogin', '{"user_code":"WXYZ-1234"}');
  await page.click('#browserLogin');
  assert.equal(await textIs(page, '#userCode', 'WXYZ-1234'), 'WXYZ-1234');
  assert.equal(await visible(page, '#browserLogin'), false);
  assert.equal(await visible(page, '#browserError'), false);

  await emit(page, 'device:error', '');
  assert.equal(await textIs(page, '#browserError', 'Sign-in failed. Please try again.'), 'Sign-in failed. Please try again.');
  assert.equal(await visible(page, '#waitBlock'), false);
  assert.equal(await visible(page, '#browserLogin'), true);

  await page.click('#browserLogin');
  await page.locator('#waitBlock').waitFor({ state: 'visible' });
  await setResult(page, 'CancelDeviceLogin', { __reject: 'gone' });
  await page.click('#browserCancel');
  assert.equal(await textIs(page, '#userCode', '····-····'), '····-····');
  assert.equal(await visible(page, '#waitBlock'), false);
  assert.equal(await visible(page, '#browserError'), false);

  await emit(page, 'device:approved');
  await page.locator('#main').waitFor({ state: 'visible' });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('signing out resets the page and shows the gate; the settings notice shows once per page', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser, { init: { GetConfigNotice: 'Settings file was corrupt; defaults are used.' } });
  assert.equal(await textIs(page, '#bannerText', 'Settings file was corrupt; defaults are used.'), 'Settings file was corrupt; defaults are used.');
  await emit(page, 'status', { state: 'connected', tunnels: [{ hostnames: ['a.quarno.io'] }] });
  await emit(page, 'telemetry', { cpu_percent: 50, memory_percent: 50, disk_percent: 50 });
  for (let i = 0; i < 5; i++) await emit(page, 'request_log', { ts: new Date().toISOString(), method: 'GET', path: `/x${i}`, status: 200, duration_ms: 3 });
  await page.click('.nav-btn[data-page="settings"]');
  await page.click('#logoutBtn');
  await page.locator('#gate').waitFor({ state: 'visible' });
  assert.equal((await callsOf(page, 'Logout')).length, 1);
  assert.equal(await page.evaluate(() => [QN.S.log.count, QN.S.log.records.length, QN.S.status, QN.S.page]).then(JSON.stringify), '[0,0,null,"overview"]');
  assert.equal(await text(page, '#valCpu'), '—');
  assert.equal(await visible(page, '#banner'), false);

  await setResult(page, 'IsAuthed', true);
  await emit(page, 'auth:changed');
  await page.locator('#main').waitFor({ state: 'visible' });
  await page.waitForTimeout(100);
  assert.equal((await callsOf(page, 'GetConfigNotice')).length, 1);
  assert.equal(await visible(page, '#banner'), false);
  await setResult(page, 'IsAuthed', false);
  await emit(page, 'auth:changed');
  await page.locator('#gate').waitFor({ state: 'visible' });
  assert.deepEqual(errors, []);
  await ctx.close();
});
