const test = require('node:test');
const assert = require('node:assert/strict');
const { QN, i18n, dict } = require('./load.js');

// The agent's texts as it writes them (its logs keep them so).
const TOKEN_401 = 'token gecersiz — sunucu 401 dondu';
const TOKEN_CTRL = "token gecersiz: kontrol karakteri iceriyor; token'i yeniden girin";
const DROPPED = 'bağlantı koptu, 5s sonra yeniden denenecek';
const KEY_IN_USE = "bu cihaz anahtarıyla başka bir Quarno istemcisi (terminaldeki 'quarno' ya da sistem servisi) şu an bağlı (409); onu kapatıp yeniden bağlanın";
const TOO_OLD = 'istemci surumu sunucuyla uyumsuz (sunucu 426 dondu), guncelleyin';
const WAIT_429 = 'sunucu çok fazla bağlantı denemesi nedeniyle bekletiyor (429), 10s sonra yeniden denenecek';
const NO_NODE = 'Quarno Net bu oturumda etkin degil (sunucuya bagli degil ya da --no-net)';

test('a status message: the headline by situation in every language, the agent text as the detail', () => {
  const cases = [
    ['fatal', TOKEN_401, 'conn.msgToken'],
    ['fatal', TOKEN_CTRL, 'conn.msgToken'],
    ['fatal', KEY_IN_USE, 'conn.msgKeyInUse'],
    ['fatal', 'Device ALREADY CONNECTED elsewhere', 'conn.msgKeyInUse'],
    ['fatal', TOO_OLD, 'conn.msgTooOld'],
    ['fatal', 'baglanilamadi: connection refused', 'conn.msgFatal'],
    ['reconnecting', DROPPED, 'conn.msgReconnecting'],
    ['reconnecting', WAIT_429, 'conn.msgRateLimited'],
    ['reconnecting', `${KEY_IN_USE}; 5s sonra yeniden denenecek`, 'conn.msgKeyInUse'],
  ];
  const I = i18n.create(dict, 'en');
  for (const lang of i18n.LANGS) {
    I.setLang(lang);
    for (const [state, text, key] of cases) {
      const m = QN.agentTexts.statusMessage(state, text);
      assert.deepEqual(m, { key, detail: text }, `${lang} ${text}`);
      assert.equal(I.t(m.key), dict[lang][key], `${lang} ${key}`);
    }
  }
  // States that show no message, and a message without text.
  for (const state of ['connected', 'connecting', 'stopped', 'bogus']) assert.equal(QN.agentTexts.statusMessage(state, DROPPED), null, state);
  assert.deepEqual(QN.agentTexts.statusMessage('fatal', undefined), { key: 'conn.msgFatal', detail: '' });
});

test('the network page gives the reason the shares page gives, with the agent text as the detail', () => {
  const I = i18n.create(dict, 'en');
  const cases = [
    [{ reason_code: 'connect', error: 'Connect first: the full network layer is opened with this app\'s own client.' },
      'nt.errNotConnected', 'ns.reason.connect', 'Connect first: the full network layer is opened with this app\'s own client.'],
    [{ reason_code: 'preparing', reason: NO_NODE, embedded: true }, 'ns.reason.preparing', 'ns.reason.preparing', NO_NODE],
    [{ reason_code: 'nonet', reason: NO_NODE, embedded: true }, 'ns.reason.nonet', 'ns.reason.nonet', NO_NODE],
  ];
  for (const lang of i18n.LANGS) {
    I.setLang(lang);
    for (const [view, key, sharesKey, detail] of cases) {
      const idle = QN.agentTexts.netIdle(view);
      assert.equal(idle.key, key, `${lang} ${view.reason_code}`);
      assert.equal(idle.detail, detail);
      const headline = I.t(idle.key, idle.params);
      assert.ok(!headline.includes('{') && !headline.includes('etkin degil'), `${lang} ${headline}`);
      // The shares page, from the same reason, says the same thing.
      const shares = QN.netRules.shareReasonText({ ok: false, reason: view.reason_code }, I.t);
      assert.equal(shares, I.t(sharesKey), lang);
      if (key === sharesKey) assert.equal(headline, shares, lang);
    }
  }
  assert.equal(QN.agentTexts.netIdle({ ok: true, embedded: true, reason: NO_NODE }), null, 'no code: the view rules apply');
});
