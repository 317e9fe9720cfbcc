const test = require('node:test');
const assert = require('node:assert/strict');
const { QN, i18n, dict } = require('./load.js');

const { t } = i18n.create(dict, 'en');
const E = (k, p) => t(k, p);

test('deploy message: exactly one leading part by precedence, then the probe part', () => {
  const base = { enabled: true, pending: false, secure: false, service: false, sessions: 0 };
  const ok = { docker: 'ok', detail: '' };
  const cases = [
    [{ service: true, secure: true, pending: true }, ok, [E('set.deployService')]],
    [{ secure: true, pending: true }, ok, [E('set.deploySecure')]],
    [{ secure: true, enabled: false }, ok, [E('set.deployOff')]],
    [{ pending: true, sessions: 1 }, ok, [E('set.deployPending'), E('set.deploySessions')]],
    [{ pending: true, enabled: false }, ok, [E('set.deployPending')]],
    [{ enabled: false }, { docker: 'off' }, [E('set.deployOff'), E('set.dockerOffMsg')]],
    [{}, { docker: 'off' }, [E('set.deployNoDocker'), E('set.dockerOffMsg')]],
    [{}, { docker: 'denied' }, [E('set.deployNoDocker'), E('set.dockerDeniedMsg')]],
    [{}, { docker: 'error', detail: 'boom' }, [E('set.deployNoDocker'), E('set.dockerErrorMsg', { detail: 'boom' })]],
    [{}, { docker: 'weird' }, [E('set.deployNoDocker'), E('set.dockerErrorMsg', { detail: '' })]],
    [{}, ok, [E('set.deployActive')]],
  ];
  for (const [over, probe, parts] of cases) {
    assert.equal(QN.deployRow({ ...base, ...over }, probe, false, t).message, parts.join(' '), JSON.stringify([over, probe]));
  }
});

test('deploy pill: red only while enabled, detail after ok, checking while probing', () => {
  const st = (enabled) => ({ enabled, pending: false });
  const cases = [
    [st(true), { docker: 'off' }, false, 'bad', E('set.dockerOff')],
    [st(false), { docker: 'off' }, false, '', E('set.dockerOff')],
    [st(true), { docker: 'denied' }, false, 'bad', E('set.dockerDenied')],
    [st(true), { docker: 'nope' }, false, 'bad', E('set.dockerError')],
    [st(true), { docker: 'ok', detail: '27.1' }, false, 'ok', `${E('set.dockerOk')} 27.1`],
    [st(true), null, true, '', E('set.dockerChecking')],
    [null, null, true, '', E('set.dockerChecking')],
    [null, { docker: 'ok' }, false, '', '—'],
  ];
  for (const [state, probe, probing, cls, text] of cases) {
    assert.deepEqual(QN.deployRow(state, probe, probing, t).pill, { cls, text }, JSON.stringify([state, probe]));
  }
  assert.equal(QN.deployRow({ enabled: true, pending: true }, null, false, t).restart, true);
  assert.equal(QN.deployRow(null, null, false, t).message, '');
});

test('update progress is floored and capped at 100, 0 without a total', () => {
  const cases = [[1500000, 3000000, 50], [2999999, 3000000, 99], [5, 0, 0], [10, 5, 100], [-1, 10, 0], ['x', 10, 0], [1, 3, 33]];
  for (const [done, total, pct] of cases) assert.equal(QN.progressPct(done, total), pct, `${done}/${total}`);
});
