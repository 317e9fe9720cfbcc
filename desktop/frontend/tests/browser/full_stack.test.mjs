import test from 'node:test';
import assert from 'node:assert/strict';
import { withBrowser, openPage, until } from './harness.mjs';
import { stdioProblem, startStack, attach } from './stdio_host.mjs';

const B = withBrowser(test);
const problem = stdioProblem();

test('shares page through the application object and an installed agent', { skip: problem || false }, async () => {
  const stack = await startStack();
  try {
    const { page, errors, ctx } = await openPage(B.browser, { noHost: true, beforeLoad: (c) => attach(c, stack) });
    await page.locator('#main').waitFor({ state: 'visible' });
    await page.click('.nav-btn[data-page="shares"]');
    await until(page, () => document.getElementById('nsMineCount').textContent !== '');
    assert.equal(await page.locator('#nsStatus').isVisible(), false);
    assert.equal(await page.locator('#nsPersist').isDisabled(), false);
    assert.deepEqual(await page.locator('#nsChips .chip').allTextContents(), ['group:everyone', 'device:nas']);

    await page.fill('#nsPort', '5432');
    await page.fill('#nsName', 'db');
    await page.locator('#nsChips .chip', { hasText: 'device:nas' }).click();
    await page.click('#nsCreate');
    await until(page, () => document.querySelectorAll('#nsMineTable tbody tr').length === 1);
    assert.match(await page.locator('#nsMineTable tbody td').first().textContent(), /^db/);

    await page.fill('#nsTarget', 'db');
    await page.fill('#nsLocal', '5433');
    await page.click('#nsBind');
    await until(page, () => document.querySelectorAll('#nsBindsTable tbody tr').length === 1);
    assert.match(await page.locator('#nsBindsTable tbody').textContent(), /127\.0\.0\.1:5433/);
    await page.click('#nsBindsTable .ns-close');
    await until(page, () => document.querySelectorAll('#nsBindsTable tbody tr').length === 0);

    await page.click('#nsMineTable .ns-delete');
    await until(page, () => document.querySelectorAll('#nsMineTable tbody tr').length === 0);
    const ops = stack.ops();
    for (const op of ['share_create', 'share_list', 'access_open', 'access_close', 'share_delete', 'net_paths']) {
      assert.ok(ops.includes(op), `${op} not seen in ${ops.join(',')}`);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    stack.stop();
  }
});

test('network page toggled through the system service', { skip: problem || false }, async () => {
  const stack = await startStack({ system: true });
  try {
    const { page, errors, ctx } = await openPage(B.browser, { noHost: true, beforeLoad: (c) => attach(c, stack) });
    await page.locator('#main').waitFor({ state: 'visible' });
    await page.click('.nav-btn[data-page="network"]');
    await until(page, () => !document.getElementById('ntToggle').disabled);
    assert.equal(await page.locator('#bgPill').getAttribute('class'), 'pill ok');
    await page.click('#ntToggle');
    await until(page, () => document.getElementById('ntPill').classList.contains('ok'));
    await until(page, () => !document.getElementById('ntToggle').disabled);
    await page.click('#ntToggle');
    await until(page, () => !document.getElementById('ntPill').classList.contains('ok'));
    const ops = stack.ops();
    assert.ok(ops.includes('net_up') && ops.includes('net_down'), ops.join(','));
    assert.ok(ops.indexOf('net_up') < ops.lastIndexOf('net_down'), ops.join(','));
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    stack.stop();
  }
});
