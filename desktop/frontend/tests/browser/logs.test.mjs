import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { withBrowser, openSignedIn, emit, callsOf, setResult, text, visible, textIs, until } from './harness.mjs';

const B = withBrowser(test);

// Pushes n records in the page itself (one evaluate, not n round trips).
const push = (page, n, make) => page.evaluate(([count, src]) => {
  const f = new Function('i', `return (${src})(i)`);
  for (let i = 1; i <= count; i++) window.__mock.emit('request_log', f(i));
}, [n, make.toString()]);

const rowCount = (page) => page.locator('#logBody tr').count();

test('the 3001st record drops the oldest while the count reads 3001', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser);
  await page.click('.nav-btn[data-page="logs"]');
  await push(page, 3001, (i) => ({ ts: '2026-03-01T10:00:00+01:00', method: 'GET', path: `/r${i}`, status: 200, duration_ms: i }));
  assert.equal(await textIs(page, '#logCount .txt', '3,001 requests'), '3,001 requests');
  assert.deepEqual(await page.evaluate(() => [QN.S.log.records.length, QN.S.log.records.at(-1).path, QN.S.log.records[0].path]), [3000, '/r2', '/r3001']);
  await until(page, () => document.querySelectorAll('#logBody tr').length === 800);
  assert.equal(await page.locator('#logBody tr').first().locator('td').nth(2).textContent(), '/r3001');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('1000 matches draw 800 rows and export 1000 lines; an empty export is the header', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser);
  await page.click('.nav-btn[data-page="logs"]');
  await push(page, 1500, (i) => ({ ts: '2026-03-01T10:00:00Z', method: i <= 1000 ? 'POST' : 'GET', path: i === 1 ? '=HYPERLINK("x")' : `/p${i}`, status: 201, duration_ms: 5 }));
  await page.selectOption('#logMethod', 'POST');
  assert.equal(await rowCount(page), 800);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#logCsv')]);
  assert.equal(dl.suggestedFilename(), 'quarno-logs.csv');
  const csv = fs.readFileSync(await dl.path(), 'utf8');
  const lines = csv.split('\n');
  assert.equal(lines.length, 1001);
  assert.equal(lines[0], 'time,method,path,status,duration_ms');
  assert.equal(lines[1], '"2026-03-01T10:00:00Z","POST","/p1000",201,5');
  assert.equal(lines[1000], `"2026-03-01T10:00:00Z","POST","'=HYPERLINK(""x"")",201,5`);
  await page.fill('#logSearch', 'no such path');
  assert.equal(await rowCount(page), 0);
  assert.equal(await visible(page, '#logEmpty'), true);
  const [empty] = await Promise.all([page.waitForEvent('download'), page.click('#logCsv')]);
  assert.equal(fs.readFileSync(await empty.path(), 'utf8'), 'time,method,path,status,duration_ms\n');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('paused: only the count moves; resuming draws; clear empties', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser);
  await page.click('.nav-btn[data-page="logs"]');
  await push(page, 3, (i) => ({ time: '10:00:0' + i, path: `/a${i}`, status: 404, duration_ms: 1 }));
  await until(page, () => document.querySelectorAll('#logBody tr').length === 3);
  await page.click('#logLive');
  assert.equal(await page.getAttribute('#logLive', 'aria-pressed'), 'true');
  assert.equal(await text(page, '#logLive'), 'Resume');
  await push(page, 4, (i) => ({ time: '10:00:1' + i, path: `/b${i}`, status: 500, duration_ms: 1 }));
  assert.equal(await textIs(page, '#logCount .txt', '7 requests'), '7 requests');
  await page.waitForTimeout(100);
  assert.equal(await rowCount(page), 3);
  await page.click('#logLive');
  assert.equal(await rowCount(page), 7);
  // Defaults for a record without method and status, and the status filter on them.
  assert.deepEqual(await page.locator('#logBody tr').first().locator('td').allTextContents(), ['10:00:14', 'GET', '/b4', '500', '1 ms']);
  await page.selectOption('#logStatus', '4');
  assert.equal(await rowCount(page), 3);
  await page.click('#logClear');
  assert.equal(await text(page, '#logCount .txt'), '0 requests');
  assert.equal(await rowCount(page), 0);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('10,000 records in a second and 100 KB paths keep the bounds and the page responsive', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser);
  await page.click('.nav-btn[data-page="logs"]');
  const started = Date.now();
  await push(page, 10000, (i) => ({ ts: '2026-03-01T10:00:00Z', method: 'GET', path: i % 100 === 0 ? '/' + 'x'.repeat(100 * 1024) : `/f${i}`, status: 200, duration_ms: 1 }));
  const took = Date.now() - started;
  assert.ok(took < 3000, `10,000 records took ${took} ms`);
  await until(page, () => document.querySelectorAll('#logBody tr').length === 800);
  // Responsive: a click on another page answers at once.
  const t0 = Date.now();
  await page.click('.nav-btn[data-page="overview"]');
  assert.ok(Date.now() - t0 < 1000);
  assert.deepEqual(await page.evaluate(() => [QN.S.log.count, QN.S.log.records.length,
    Math.max(...QN.S.log.records.map((r) => r.path.length))]), [10000, 3000, 8192]);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the overview counts the last minute of the log', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser);
  await emit(page, 'status', { state: 'connected' });
  await emit(page, 'traffic', { requests: 5, errors: 0, p50_ms: 1, p95_ms: 1 });
  await page.evaluate(() => {
    const now = Date.now();
    for (const s of [120, 50, 10, 1]) window.__mock.emit('request_log', { ts: new Date(now - s * 1000).toISOString(), path: '/' });
  });
  assert.equal(await text(page, '#tileReqSub'), 'last 1 min: 3 requests');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('sharing a port from the tunnels page', async () => {
  const { page, errors, ctx } = await openSignedIn(B.browser, { init: { SharePort: 'The port must be between 1 and 65535.', GetConfig: { recent_ports: [5173, 'x', 8080] } } });
  await page.click('#shareTop');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sharePort');
  assert.deepEqual(await page.locator('#recentChips .chip').allTextContents(), ['5173', '8080']);
  await page.fill('#sharePort', 'abc');
  await page.click('#shareGo');
  assert.equal(await textIs(page, '#shareError', 'The port must be between 1 and 65535.'), 'The port must be between 1 and 65535.');
  assert.deepEqual(await callsOf(page, 'SharePort'), [[0, false]]);
  assert.equal(await page.locator('#shareGo').isDisabled(), false);
  // A chip only fills the field.
  await page.click('#recentChips .chip >> text=8080');
  assert.equal(await page.inputValue('#sharePort'), '8080');
  assert.equal((await callsOf(page, 'SharePort')).length, 1);
  await setResult(page, 'SharePort', '');
  await setResult(page, 'CurrentShare', 'http://localhost:8080');
  await page.check('#shareSecure');
  await page.press('#sharePort', 'Enter');
  assert.equal(await textIs(page, '#announce', 'Sharing 8080'), 'Sharing 8080');
  assert.deepEqual((await callsOf(page, 'SharePort')).at(-1), [8080, true]);
  assert.equal(await visible(page, '#shareError'), false);
  // Busy until a status event; then the active row shows while live.
  assert.equal(await page.locator('#shareGo').isDisabled(), true);
  await emit(page, 'status', { state: 'connected' });
  assert.equal(await page.locator('#shareGo').isDisabled(), false);
  assert.equal(await textIs(page, '#activeTarget', '→ http://localhost:8080'), '→ http://localhost:8080');
  assert.equal(await visible(page, '#activeRow'), true);
  await setResult(page, 'StopSharing', 'Could not stop.');
  await page.click('#shareStop');
  assert.equal(await textIs(page, '#shareError', 'Could not stop.'), 'Could not stop.');
  assert.deepEqual(errors, []);
  await ctx.close();
});
