const test = require('node:test');
const assert = require('node:assert/strict');
const { QN, i18n, dict } = require('./load.js');

test('numbers and percentages follow the language', () => {
  const cases = [
    ['en', 1234567, '1,234,567', 1.5, '1.5%'],
    ['tr', 1234567, '1.234.567', 1.5, '1,5%'],
    ['ja', 1234567, '1,234,567', 1.5, '1.5%'],
    ['zh', 1234567, '1,234,567', 1.5, '1.5%'],
  ];
  for (const [lang, n, grouped, pct, pctText] of cases) {
    assert.equal(QN.number(n, lang), grouped, lang);
    assert.equal(QN.percent(pct, lang), pctText, lang);
  }
});

test('error rate has one decimal and 0% without requests', () => {
  assert.equal(QN.errorRate(200, 3, 'en'), '1.5%');
  assert.equal(QN.errorRate(200, 3, 'tr'), '1,5%');
  assert.equal(QN.errorRate(3, 1, 'en'), '33.3%');
  assert.equal(QN.errorRate(0, 0, 'en'), '0%');
  assert.equal(QN.errorRate(10, 0, 'en'), '0.0%');
  // Bad input from the host counts as zero, never "NaN".
  assert.equal(QN.errorRate('x', {}, 'en'), '0%');
  assert.equal(QN.number(undefined, 'en'), '0');
});

test('byte counts step through KB to TB with one decimal below 100', () => {
  const K = 1024;
  const cases = [
    [0, '0 B'], [1023, '1,023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [120 * K, '120 KB'],
    [99.94 * K, '99.9 KB'], [1.5 * K * K, '1.5 MB'], [3 * K ** 3, '3.0 GB'], [5000 * K ** 4, '5,000 TB'], [-5, '0 B'],
  ];
  for (const [n, text] of cases) assert.equal(QN.bytes(n, 'en'), text, String(n));
  assert.equal(QN.bytes(1536, 'tr'), '1,5 KB');
});

test('uptime in whole minutes, empty when missing, unparsable or in the future', () => {
  const I = i18n.create(dict, 'en');
  const now = Date.parse('2026-03-01T10:00:00Z');
  const cases = [
    ['2026-03-01T09:59:30Z', 'under 1 min'],
    ['2026-03-01T09:59:00Z', '1 min'],
    ['2026-03-01T09:00:01Z', '59 min'],
    ['2026-03-01T09:00:00Z', '1 h 0 min'],
    ['2026-02-28T07:55:00Z', '26 h 5 min'],
    ['2026-03-01T10:00:01Z', ''],
    ['yesterday', ''],
    [undefined, ''],
    [12345, ''],
  ];
  for (const [since, text] of cases) assert.equal(QN.uptime(since, now, I.t), text, String(since));
});

test('clock of a stamp is its own characters 12 to 19', () => {
  assert.equal(QN.clockOf('2026-03-01T23:59:58+03:00'), '23:59:58');
  assert.equal(QN.clockOf(null), '');
  assert.equal(QN.clampPct(140), 100);
  assert.equal(QN.clampPct(-3), 0);
  assert.equal(QN.clampPct('abc'), 0);
});
