import test from 'node:test';
import assert from 'node:assert/strict';
import { withBrowser, openSignedIn, emit, text, textIs, visible } from './harness.mjs';

const B = withBrowser(test);
const bars = (page) => page.evaluate(() => ['Cpu', 'Ram', 'Disk'].map((k) => [
  document.getElementById(`val${k}`).textContent, document.getElementById(`bar${k}`).style.width]));

test('hardware figures the host did not measure read "—", measured zeros read 0%', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser);
  const cases = [
    // What the desktop sends where the platform measures no load.
    [{ memory_used_mb: 12, memory_total_mb: 40 }, [['—', '0%'], ['—', '0%'], ['—', '0%']]],
    [{ cpu_percent: 0, memory_percent: 42.4 }, [['0%', '0%'], ['42%', '42.4%'], ['—', '0%']]],
    [{ cpu_percent: 90, memory_percent: 'x', disk_percent: null }, [['90%', '90%'], ['—', '0%'], ['—', '0%']]],
  ];
  for (const [sample, want] of cases) {
    await emit(page, 'telemetry', sample);
    assert.deepEqual(await bars(page), want, JSON.stringify(sample));
  }
  assert.equal(await page.locator('#barRam').evaluate((n) => n.classList.contains('hot')), false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the keep-running switch and the CA example follow the host platform', async () => {
  const cases = [
    ['linux', false, '/etc/ssl/certs/ca.pem'], ['darwin/amd64', true, '/etc/ssl/certs/ca.pem'],
    ['windows', true, 'C:\\ca.pem'], ['', false, '/etc/ssl/certs/ca.pem'],
  ];
  for (const [platform, offered, ca] of cases) {
    const { page, errors, ctx } = await openSignedIn(B.browser, { init: { Platform: platform } });
    await page.click('.nav-btn[data-page="settings"]');
    await page.waitForFunction((want) => document.getElementById('advCa').placeholder === want, ca);
    assert.equal(await visible(page, '#hideTrayRow'), offered, platform);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test('the export says where the file went, or why it did not get there, in the interface language', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser, { init: { GetLanguage: { setting: 'ja', effective: 'ja' } } });
  await page.click('.nav-btn[data-page="logs"]');
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#logCsv')]);
  assert.equal(dl.suggestedFilename(), 'quarno-logs.csv');
  assert.equal(await visible(page, '#logSaved'), false);
  await emit(page, 'download:saved', { path: '/home/ayşe/İndirilenler/quarno-logs (1).csv' });
  assert.equal(await textIs(page, '#logSaved', '保存しました: /home/ayşe/İndirilenler/quarno-logs (1).csv'), '保存しました: /home/ayşe/İndirilenler/quarno-logs (1).csv');
  await emit(page, 'download:failed', { error: 'No space left on device' });
  assert.equal(await text(page, '#logSaved'), 'ファイルを保存できませんでした: No space left on device');
  assert.equal(await page.locator('#logSaved').evaluate((n) => n.classList.contains('error')), true);
  // A language switch redraws the line in the new language.
  await page.evaluate(() => QN.switchLanguage('en'));
  assert.equal(await text(page, '#logSaved'), 'Could not save the file: No space left on device');
  // The next export starts without the old message.
  await Promise.all([page.waitForEvent('download'), page.click('#logCsv')]);
  assert.equal(await visible(page, '#logSaved'), false);
  // Nothing of it outlives a sign-out.
  await emit(page, 'download:saved', { path: '/tmp/quarno-logs.csv' });
  assert.equal(await visible(page, '#logSaved'), true);
  await page.click('.nav-btn[data-page="settings"]');
  await page.click('#logoutBtn');
  await page.locator('#gate').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#logSaved').evaluate((n) => n.hidden), true);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('counts use the plural rules of the language; share fields carry visible labels', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser);
  await emit(page, 'status', { state: 'connected', tunnels: [{ hostnames: ['a.quarno.io'] }] });
  assert.equal(await text(page, '#heroCount .txt'), '1 tunnel open');
  await emit(page, 'status', { state: 'connected', tunnels: [{ hostnames: ['a.quarno.io', 'tcp://127.0.0.1:5432'] }] });
  assert.equal(await text(page, '#heroCount .txt'), '2 tunnels open');
  // A raw TCP address is tagged TCP and offers no browser.
  assert.deepEqual(await page.locator('#ovTunnels .tag').allTextContents(), ['HTTP', 'TCP']);
  assert.equal(await page.locator('#ovTunnels .open-btn').count(), 1);

  await page.click('.nav-btn[data-page="shares"]');
  const fields = await page.evaluate(() => ['nsPort', 'nsProto', 'nsName', 'nsExpires', 'nsTo', 'nsTarget', 'nsLocal']
    .map((id) => [id, [...document.getElementById(id).labels].map((l) => l.firstElementChild.textContent).join('|')]));
  assert.deepEqual(fields, [['nsPort', 'Port'], ['nsProto', 'Protocol'], ['nsName', 'Name'], ['nsExpires', 'Duration'],
    ['nsTo', 'Recipients'], ['nsTarget', 'Share'], ['nsLocal', 'Local port']]);
  assert.equal(await page.getAttribute('#nsLocal', 'placeholder'), "share's port");
  assert.deepEqual(errors, []);
  await ctx.close();
});
