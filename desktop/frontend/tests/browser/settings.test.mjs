import test from 'node:test';
import assert from 'node:assert/strict';
import { withBrowser, openSignedIn, emit, callsOf, setResult, text, visible, textIs, until } from './harness.mjs';

const B = withBrowser(test);
const SWITCHES = ['swAutostart', 'swAutoConnect', 'swHideTray', 'swNotifications', 'swTerminal', 'swScreen', 'swDeploy'];
const switches = (page) => page.evaluate((ids) => ids.map((id) => document.getElementById(id).checked), SWITCHES);

async function openSettings(init) {
  const o = await openSignedIn(B.browser, { clock: true, init });
  await o.page.click('.nav-btn[data-page="settings"]');
  await until(o.page, () => window.__mock.callsOf('GetDeployState').length >= 1);
  return o;
}

test('switches load inverted where stored as off-switches; a refused save restores every switch', async () => {
  const { page, errors, ctx } = await openSettings({
    GetConfig: { no_terminal: true, no_screen: false, auto_connect: true, enable_deploy: false },
    GetNotifications: false, GetAutostart: true, Platform: 'darwin',
  });
  // hide_to_tray missing means on; no_terminal shows the terminal switch off.
  assert.deepEqual(await switches(page), [true, true, true, false, false, true, false]);
  await page.click('.nav-btn[data-page="overview"]');
  assert.equal(await text(page, '#termPill .txt'), 'Off');
  assert.equal(await text(page, '#screenPill .txt'), 'On');
  await page.click('.nav-btn[data-page="settings"]');

  await setResult(page, 'UpdateBehavior', 'Could not save the settings.');
  await page.click('#swScreen');
  assert.equal(await textIs(page, '#setError', 'Could not save the settings.'), 'Could not save the settings.');
  assert.deepEqual(await callsOf(page, 'UpdateBehavior'), [[true, true, true]]);
  assert.deepEqual(await switches(page), [true, true, true, false, false, true, false]);
  assert.equal(await visible(page, '#setSaved'), false);

  // Success: the cache moves, the saved line shows for 1.8 s, the pill follows.
  await setResult(page, 'UpdateBehavior', '');
  await page.click('#swTerminal');
  await page.locator('#setSaved').waitFor({ state: 'visible' });
  assert.deepEqual((await callsOf(page, 'UpdateBehavior')).at(-1), [false, false, true]);
  assert.equal(await visible(page, '#setError'), false);
  assert.equal(await text(page, '#termPill .txt'), 'On');
  await page.clock.runFor(1000);
  await page.click('#swHideTray');
  await page.clock.runFor(1000);
  assert.equal(await visible(page, '#setSaved'), true);
  await page.clock.runFor(900);
  assert.equal(await visible(page, '#setSaved'), false);
  assert.deepEqual((await callsOf(page, 'UpdateBehavior')).at(-1), [false, false, false]);

  // Other switches call their own setter; a rejected call counts as its error.
  await setResult(page, 'SetAutostart', { __reject: 'autostart entry not writable' });
  await page.click('#swAutostart');
  assert.equal(await textIs(page, '#setError', 'autostart entry not writable'), 'autostart entry not writable');
  assert.equal(await page.isChecked('#swAutostart'), true);
  assert.deepEqual(await callsOf(page, 'SetAutostart'), [[false]]);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('deploy row: probe, precedence and the reloads after a change', async () => {
  const state = (o) => ({ enabled: true, pending: false, secure: false, service: false, sessions: 0, docker: 'off', detail: '', ...o });
  const { page, errors, ctx } = await openSettings({ GetDeployState: state({}) });
  const row = async () => [await text(page, '#deployPill .txt'), await page.getAttribute('#deployPill', 'class'), await text(page, '#deployMsg'), await visible(page, '#deployRestart')];
  assert.deepEqual(await row(), ['Docker not running', 'pill bad', 'App deployment is on but Docker is not usable. Start Docker to deploy apps.', false]);

  await setResult(page, 'GetDeployState', state({ pending: true, sessions: 1, docker: 'ok', detail: '27.3' }));
  await page.click('#deployRefresh');
  await textIs(page, '#deployPill .txt', 'Docker ready 27.3');
  assert.deepEqual(await row(), ['Docker ready 27.3', 'pill ok',
    'The change applies after reconnecting. A remote session is open; reconnecting was held back so it is not cut.', true]);
  await page.click('#deployRestart');
  await until(page, () => window.__mock.callsOf('Reconnect').length === 1);

  // Switching deploy reloads without a probe at once and 2.5 s later.
  const before = (await callsOf(page, 'GetDeployState')).length;
  await page.click('#swDeploy');
  await until(page, (n) => window.__mock.callsOf('GetDeployState').length === n + 1, before);
  await page.clock.runFor(2400);
  assert.equal((await callsOf(page, 'GetDeployState')).length, before + 1);
  await page.clock.runFor(200);
  await until(page, (n) => window.__mock.callsOf('GetDeployState').length === n + 2, before);
  assert.deepEqual((await callsOf(page, 'GetDeployState')).slice(before), [[false], [false]]);
  assert.deepEqual(await callsOf(page, 'SetEnableDeploy'), [[true]]);
  // A state change of the connection reloads it too, without a probe.
  await emit(page, 'status', { state: 'connecting' });
  await until(page, (n) => window.__mock.callsOf('GetDeployState').length === n + 3, before);
  // A failed load shows the neutral pill of no state.
  await setResult(page, 'GetDeployState', { __reject: 'down' });
  await page.click('#deployRefresh');
  await textIs(page, '#deployPill .txt', 'Checking Docker…');
  assert.deepEqual(await row(), ['Checking Docker…', 'pill', '', false]);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('updates: banner, check, progress floored and capped, install error', async () => {
  const { page, errors, ctx } = await openSettings({ GetUpdateInfo: { current: '0.4.7', latest: '0.5.0', available: true } });
  assert.equal(await textIs(page, '#bannerText', 'New version ready: v0.5.0'), 'New version ready: v0.5.0');
  assert.equal(await text(page, '#updMsg'), 'New version available: v0.5.0 (currently v0.4.7)');
  assert.equal(await visible(page, '#updInstall'), true);
  await page.click('.nav-btn[data-page="overview"]');
  await page.click('#bannerAction');
  assert.equal(await text(page, '#pageTitle'), 'Settings');
  assert.equal(await visible(page, '#banner'), false);

  // An installation that is still running.
  await page.evaluate(() => { window.__mock.results.InstallUpdate = () => new Promise(() => {}); });
  await page.click('#updInstall');
  assert.equal(await page.locator('#updInstall').isDisabled(), true);
  assert.equal(await text(page, '#updInstall'), 'Downloading…');
  assert.equal(await visible(page, '#updCancel'), true);
  const progress = async (p) => {
    await emit(page, 'update:progress', p);
    return [await page.getAttribute('#updBar', 'aria-valuenow'), await text(page, '#updMsg'), await visible(page, '#updBarWrap')];
  };
  assert.deepEqual(await progress({ phase: 'download', done: 1500000, total: 3000000 }), ['50', 'Downloading… 50%', true]);
  assert.deepEqual(await progress({ phase: 'download', done: 1500000, total: 0 }), ['0', 'Downloading… 0%', true]);
  assert.deepEqual(await progress({ phase: 'download', done: 2999999, total: 3000000 }), ['99', 'Downloading… 99%', true]);
  assert.deepEqual(await progress({ phase: 'download', done: 9, total: 3 }), ['100', 'Downloading… 100%', true]);
  assert.deepEqual(await progress({ phase: 'apply', done: 0, total: 0 }), ['100', 'Installing…', true]);
  assert.deepEqual((await progress({ phase: 'error', done: 0, total: 0 }))[2], false);
  await page.click('#updCancel');
  assert.equal((await callsOf(page, 'CancelUpdate')).length, 1);
  await ctx.close();
  // A second page: a failing install turns the button into "Try Again".
  const o = await openSettings({ GetUpdateInfo: { current: '0.4.7', latest: '0.5.0', available: true }, InstallUpdate: 'Download failed.' });
  await o.page.click('#updInstall');
  assert.equal(await textIs(o.page, '#updInstall', 'Try Again'), 'Try Again');
  assert.equal(await text(o.page, '#updMsg'), 'Download failed.');
  assert.equal(await o.page.locator('#updMsg').getAttribute('class'), 'row-desc error');
  assert.equal(await visible(o.page, '#updBarWrap'), false);
  // A check that finds nothing new removes the banner.
  await o.page.click('#updCheck');
  assert.equal(await textIs(o.page, '#updMsg', 'You are using the latest version (v0.4.7).'), 'You are using the latest version (v0.4.7).');
  assert.equal(await visible(o.page, '#banner'), false);
  assert.equal(await visible(o.page, '#updInstall'), false);
  await setResult(o.page, 'CheckForUpdate', { __reject: 'offline' });
  await o.page.click('#updCheck');
  assert.equal(await textIs(o.page, '#updMsg', 'Could not check for updates.'), 'Could not check for updates.');
  assert.equal(await text(o.page, '#updCheck'), 'Check for Updates');
  assert.deepEqual([...errors, ...o.errors], []);
  await o.ctx.close();
});

test('language, diagnostics, advanced fields and sign-out', async () => {
  const { page, errors, ctx } = await openSettings({ GetConfig: { server_addr: 'my.server:443', ca_cert_path: '/etc/ca.pem' } });
  assert.equal(await page.inputValue('#advServer'), 'my.server:443');
  assert.equal(await page.inputValue('#advCa'), '/etc/ca.pem');
  await setResult(page, 'GetLanguage', { setting: 'ja', effective: 'ja' });
  await page.selectOption('#langSelect', 'ja');
  await textIs(page, '#pageTitle', '設定');
  assert.deepEqual(await callsOf(page, 'SetLanguage'), [['ja']]);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
  assert.equal(await text(page, '.nav-btn[data-page="logs"] .label'), 'ログ');
  assert.equal(await page.getAttribute('#main .win-close', 'aria-label'), '閉じる');
  assert.equal(await visible(page, '#setSaved'), true);
  await setResult(page, 'SetLanguage', '言語を保存できません。');
  await page.selectOption('#langSelect', 'tr');
  assert.equal(await textIs(page, '#setError', '言語を保存できません。'), '言語を保存できません。');

  await page.click('#copyDiag');
  assert.equal(await textIs(page, '#diagLine', '診断情報をクリップボードにコピーしました (トークンは含まれません)。'), '診断情報をクリップボードにコピーしました (トークンは含まれません)。');
  await setResult(page, 'OpenLogFolder', 'フォルダーを開けません。');
  await page.click('#openLogs');
  assert.equal(await textIs(page, '#setError', 'フォルダーを開けません。'), 'フォルダーを開けません。');

  await setResult(page, 'SaveAdvanced', 'サーバーアドレスが無効です。');
  await page.fill('#advServer', ' bad ');
  await page.click('#advSave');
  assert.equal(await textIs(page, '#advError', 'サーバーアドレスが無効です。'), 'サーバーアドレスが無効です。');
  assert.deepEqual(await callsOf(page, 'SaveAdvanced'), [[' bad ', '/etc/ca.pem']]);
  await setResult(page, 'SaveAdvanced', '');
  const loads = (await callsOf(page, 'GetConfig')).length;
  await page.click('#advSave');
  await until(page, (n) => window.__mock.callsOf('GetConfig').length > n, loads);
  assert.equal(await visible(page, '#advError'), false);

  await setResult(page, 'Logout', { __reject: 'x' });
  await page.click('#logoutBtn');
  await page.locator('#gate').waitFor({ state: 'visible' });
  assert.equal(await text(page, '#diagLine'), 'ログと診断の概要は、サポートが問題を見つけるのに役立ちます。');
  assert.deepEqual(errors, []);
  await ctx.close();
});
