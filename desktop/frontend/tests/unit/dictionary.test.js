const test = require('node:test');
const assert = require('node:assert/strict');
const { i18n, dict } = require('./load.js');

const placeholders = (s) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
const hasMarkup = (s) => /<[a-z/]/i.test(s);

test('four tables with the same 312 keys in the same order, none empty', () => {
  const en = Object.keys(dict.en);
  assert.equal(en.length, 312);
  for (const l of i18n.LANGS) {
    assert.deepEqual(Object.keys(dict[l]), en, l);
    for (const [k, v] of Object.entries(dict[l])) assert.ok(typeof v === 'string' && v.trim() !== '', `${l} ${k}`);
  }
});

test('every language uses the same placeholders per key', () => {
  for (const k of Object.keys(dict.en)) {
    for (const l of i18n.LANGS) assert.deepEqual(placeholders(dict[l][k]), placeholders(dict.en[k]), `${l} ${k}`);
  }
});

test('markup only in the five markup keys, which take no placeholders', () => {
  for (const l of i18n.LANGS) {
    for (const [k, v] of Object.entries(dict[l])) {
      if (i18n.MARKUP_KEYS.includes(k)) assert.deepEqual(placeholders(v), [], `${l} ${k}`);
      else assert.ok(!hasMarkup(v), `${l} ${k} carries markup`);
    }
  }
});

test('fixed texts', () => {
  for (const l of i18n.LANGS) assert.equal(dict[l]['set.language'], 'Dil / Language / 言語');
  const csv = { en: ['time,method,path,status,duration_ms', 'quarno-logs.csv'], zh: ['time,method,path,status,duration_ms', 'quarno-logs.csv'],
    tr: ['zaman,metot,path,durum,sure_ms', 'quarno-loglar.csv'], ja: ['時刻,メソッド,パス,ステータス,所要時間_ms', 'quarno-logs.csv'] };
  for (const [l, [header, file]] of Object.entries(csv)) assert.deepEqual([dict[l]['log.csvHeader'], dict[l]['log.csvFile']], [header, file], l);
  assert.equal(dict.en['svc.noAccess'], 'Could not reach the service: ');
});

test('setLang normalises to one of four, else en; guess does the same', () => {
  const I = i18n.create(dict, 'ja-JP');
  assert.equal(I.getLang(), 'en');
  const cases = [['ZH-hk', 'zh'], ['de', 'en'], ['tr-TR', 'tr'], ['JA', 'ja'], ['', 'en'], [null, 'en'], [42, 'en']];
  for (const [code, want] of cases) {
    assert.equal(I.setLang(code), want, String(code));
    assert.equal(I.getLang(), want);
  }
  assert.equal(I.guess(), 'ja');
  assert.equal(i18n.create(dict, 'pt-BR').guess(), 'en');
});

test('lookup falls back to English, then the key; placeholders without a value stay', () => {
  const d = { ...dict, tr: { ...dict.tr } };
  delete d.tr['auth.cancel'];
  const I = i18n.create(d, 'en');
  I.setLang('tr');
  assert.equal(I.t('auth.cancel'), 'Cancel');
  assert.equal(I.t('no.such.key'), 'no.such.key');
  I.setLang('en');
  assert.equal(I.t('tile.p50'), 'p50 {ms} ms');
  assert.equal(I.t('tile.p50', { ms: 0 }), 'p50 0 ms');
  assert.equal(I.t('upd.available', { latest: '1.2', current: null }), 'New version available: v1.2 (currently v{current})');
  assert.equal(I.t('log.count', { n: '<b>x</b>' }), '<b>x</b> requests');
});

test('counts take the plural form of the language, also when already formatted', () => {
  const I = i18n.create(dict, 'en');
  const cases = [
    ['en', 'tunnels.countOpen', 1, '1 tunnel open'], ['en', 'tunnels.countOpen', '1', '1 tunnel open'],
    ['en', 'tunnels.countOpen', 0, '0 tunnels open'], ['en', 'tunnels.countOpen', '2', '2 tunnels open'],
    ['en', 'log.count', '1,001', '1,001 requests'], ['en', 'tile.perMin', '1', 'last 1 min: 1 request'],
    ['en', 'tile.errCount', 1, '1 error'], ['en', 'ns.peersN', 1, '1 peer'],
    ['tr', 'log.count', '1', '1 istek'], ['tr', 'log.count', '1.000', '1.000 istek'],
    ['ja', 'tunnels.countOpen', 1, '1 本のトンネルが開いています'], ['zh', 'log.count', '1', '1 个请求'],
  ];
  for (const [lang, key, n, want] of cases) {
    I.setLang(lang);
    assert.equal(I.t(key, { n }), want, `${lang} ${key} ${n}`);
  }
  // Without a count the text is the general one, placeholder kept.
  I.setLang('en');
  assert.equal(I.t('log.count'), '{n} requests');
  // Every plural form belongs to a key that exists and keeps its placeholders.
  for (const k of Object.keys(dict.en).filter((x) => /\.(zero|one|two|few|many|other)$/.test(x))) {
    const base = k.replace(/\.[a-z]+$/, '');
    assert.ok(Object.prototype.hasOwnProperty.call(dict.en, base), k);
    assert.deepEqual(placeholders(dict.en[k]), placeholders(dict.en[base]), k);
  }
});
