const test = require('node:test');
const assert = require('node:assert/strict');
const { QN, i18n, dict } = require('./load.js');

const { t } = i18n.create(dict, 'en');
const R = QN.netRules;

test('network error line: the idle layer says why, else the view error', () => {
  const idle = { ok: true, active: false, server_tun: false, error: 'x' };
  const cases = [
    [{ ...idle, embedded: true, connected: false, reason: 'link lost' }, t('nt.errNotConnected', { reason: ' (link lost)' })],
    [{ ...idle, embedded: true, connected: false }, t('nt.errNotConnected', { reason: '' })],
    [{ ...idle, service_found: true, connected: false, reason: 'no token' }, t('nt.errSvcNotConnected', { reason: 'no token' })],
    [{ ...idle, service_found: true, connected: true }, t('nt.errNotOffered')],
    [{ ...idle, service_found: true, connected: false }, t('nt.errNotOfferedOrWaiting')],
    [{ ...idle, service_found: false, embedded: false }, 'x'],  // nobody there: the view's own error
    [{ ...idle, server_tun: true, embedded: true }, 'x'],
    [{ ...idle, ok: false, embedded: true }, 'x'],
  ];
  for (const [v, want] of cases) assert.equal(R.netErrorLine(v, t), want, JSON.stringify(v));
});

test('DNS cell, latency and path tags', () => {
  assert.equal(R.dnsCell({ active: false, dns_ok: true }, t, 'z'), '—');
  assert.equal(R.dnsCell({ active: true, dns_ok: true }, t, 'quarno.internal'), '*.quarno.internal (ok)');
  assert.equal(R.dnsCell({ active: true, dns_ok: false, dns_note: 'no resolver' }, t, 'z'), `${t('nt.dnsNotRegistered')}: no resolver`);
  assert.equal(R.peerLatency({ online: true, path: 'direct', rtt_ms: 0 }), '—');
  assert.equal(R.peerLatency({ online: true, path: 'relay', rtt_ms: 30 }), '—');
  assert.equal(R.peerLatency({ online: false, path: 'direct', rtt_ms: 30 }), '—');
  assert.equal(R.peerLatency({ online: true, path: 'direct', rtt_ms: 7 }), '7 ms');
  assert.deepEqual(['direct', 'relay', 'mixed', 'x', undefined].map((p) => (R.pathTag(p) || {}).key),
    ['nt.peerDirect', 'nt.peerRelay', 'ns.pathMixed', undefined, undefined]);
});

test('share status reasons and what the forms send', () => {
  assert.equal(R.shareReasonText({ reason: 'denied', detail: 'uid 5' }, t), `${t('ns.reason.denied')} (uid 5)`);
  assert.equal(R.shareReasonText({ reason: 'nonet', detail: 'ignored' }, t), t('ns.reason.nonet'));
  assert.equal(R.shareReasonText({ reason: 'weird' }, t), t('ns.reason.connect'));
  assert.deepEqual(['preparing', 'connect', 'error', 'weird'].map((r) => R.shareReasonPill({ reason: r }).cls), ['warn', '', 'bad', '']);
  assert.deepEqual(['abc', '', ' ', '0', '65536', '123456', '80'].map(R.localPortOf), [-1, 0, 0, 0, 65536, -1, 80]);
  assert.deepEqual(['abc', '', '5432', ' 80 ', '1e3'].map(R.sharePortOf), [0, 0, 5432, 80, 0]);
  assert.equal(R.mergeRecipient('a;b', 'group:everyone'), 'a, b, group:everyone');
  assert.equal(R.mergeRecipient('a, b, group:everyone', 'group:everyone'), 'a, b, group:everyone');
  assert.equal(R.mergeRecipient('', 'device:nas'), 'device:nas');
});

test('dates fall back to UTC in ISO order when the language cannot format', () => {
  assert.equal(R.dateText(1800000000, 'not a language!'), '2027-01-15 08:00');
  assert.notEqual(R.dateText(1800000000, 'en'), '2027-01-15 08:00');
});
