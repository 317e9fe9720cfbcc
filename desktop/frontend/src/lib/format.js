/* Number, percentage, byte, time and uptime texts, in the conventions of the
 * interface language. Pure: the language and the clock are arguments. */
(function (QN) {
  const LOCALES = { tr: 'tr-TR', en: 'en-US', ja: 'ja-JP', zh: 'zh-CN' };
  const formatters = new Map();

  function formatter(lang, digits) {
    const key = `${lang}/${digits}`;
    let f = formatters.get(key);
    if (!f) {
      f = new Intl.NumberFormat(LOCALES[lang] || LOCALES.en, {
        minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: true,
      });
      formatters.set(key, f);
    }
    return f;
  }

  // Anything the host sends may be of the wrong type; a figure that is not a
  // finite number counts as zero rather than printing "NaN".
  function num(v) {
    const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
    return Number.isFinite(n) ? n : 0;
  }

  function text(v) {
    if (v === null || v === undefined) return '';
    return typeof v === 'object' ? '' : String(v);
  }

  function number(v, lang) { return formatter(lang, 0).format(Math.round(num(v))); }

  // One decimal and the percent sign directly behind, in every language.
  function percent(v, lang) { return formatter(lang, 1).format(num(v)) + '%'; }

  function errorRate(requests, errors, lang) {
    const r = num(requests);
    return r > 0 ? percent((num(errors) * 100) / r, lang) : '0%';
  }

  const UNITS = ['KB', 'MB', 'GB', 'TB'];
  function bytes(v, lang) {
    let n = Math.max(0, num(v));
    if (n < 1024) return `${formatter(lang, 0).format(Math.floor(n))} B`;
    let i = -1;
    do { n /= 1024; i++; } while (n >= 1024 && i < UNITS.length - 1);
    return `${formatter(lang, n >= 100 ? 0 : 1).format(n)} ${UNITS[i]}`;
  }

  function parseTime(s) {
    if (typeof s !== 'string' || s === '') return NaN;
    return Date.parse(s);
  }

  // Whole minutes since `since`; empty when it is missing, unparsable or ahead
  // of the clock (a skewed clock must not print a negative uptime).
  function uptime(since, nowMs, t) {
    const at = parseTime(since);
    if (!Number.isFinite(at) || at > nowMs) return '';
    const min = Math.floor((nowMs - at) / 60000);
    if (min < 1) return t('dur.lt1');
    if (min >= 60) return t('dur.hm', { h: Math.floor(min / 60), m: min % 60 });
    return t('dur.m', { m: min });
  }

  const two = (n) => String(n).padStart(2, '0');
  function localHM(iso) {
    const at = parseTime(iso);
    if (!Number.isFinite(at)) return '';
    const d = new Date(at);
    return `${two(d.getHours())}:${two(d.getMinutes())}`;
  }

  // Characters 12 to 19 of an RFC 3339 stamp: its own clock time, untouched by
  // the page's time zone.
  function clockOf(ts) { return text(ts).slice(11, 19); }

  const clampPct = (v) => Math.min(100, Math.max(0, num(v)));

  const api = { num, text, number, percent, errorRate, bytes, uptime, localHM, clockOf, clampPct, parseTime };
  Object.assign(QN, api);
})((globalThis.QN = globalThis.QN || {}));
if (typeof module === 'object' && module.exports) module.exports = globalThis.QN;
