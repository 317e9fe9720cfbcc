/* The dictionary: texts by dotted key in the current language, with named
 * placeholders in braces, and the writer that puts them into the page.
 * Elements name their keys in attributes: data-i18n (plain text), data-i18n-html
 * (markup; only the keys in MARKUP_KEYS carry any), data-i18n-ph (placeholder),
 * data-i18n-title (tooltip) and data-i18n-aria (accessible name). */
(function () {
  const LANGS = ['tr', 'en', 'ja', 'zh'];
  // The only texts that hold markup of their own; they never take parameters.
  const MARKUP_KEYS = ['auth.sub', 'auth.tokenHint', 'auth.browserHint', 'nt.desc', 'tunnels.empty'];

  function create(dict, browserLang) {
    let current = 'en';

    function normalise(code) {
      const c = typeof code === 'string' ? code.toLowerCase().slice(0, 2) : '';
      return LANGS.includes(c) ? c : null;
    }

    // A key with plural forms has one more key per plural category of the
    // language ("log.count.one" beside "log.count", which serves "other").
    // Counts arrive already formatted for the language ("1,234", "1.234"):
    // being whole numbers, their digits alone give the count.
    function pluralKey(table, key, params) {
      const n = params && typeof params === 'object' ? params.n : undefined;
      const digits = typeof n === 'number' ? String(Math.trunc(Math.abs(n))) : typeof n === 'string' ? n.replace(/\D/g, '') : '';
      if (digits === '' || typeof Intl === 'undefined' || !Intl.PluralRules) return key;
      const form = `${key}.${new Intl.PluralRules(current).select(Number(digits))}`;
      return Object.prototype.hasOwnProperty.call(table, form) ? form : key;
    }

    function t(key, params) {
      const table = dict[current] || {};
      key = pluralKey(table, key, params);
      let s = Object.prototype.hasOwnProperty.call(table, key) ? table[key]
        : Object.prototype.hasOwnProperty.call(dict.en || {}, key) ? dict.en[key] : key;
      if (params && typeof params === 'object') {
        s = s.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
          const v = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : null;
          return v === null || v === undefined ? whole : String(v);
        });
      }
      return s;
    }

    function apply(scope) {
      if (typeof document === 'undefined') return;
      const root = scope || document;
      document.documentElement.lang = current;
      const each = (attr, fn) => {
        const list = root.querySelectorAll(`[${attr}]`);
        for (const el of list) fn(el, el.getAttribute(attr));
        if (root.getAttribute && root.hasAttribute(attr)) fn(root, root.getAttribute(attr));
      };
      each('data-i18n', (el, k) => { el.textContent = t(k); });
      each('data-i18n-html', (el, k) => {
        // Markup only from the dictionary's own markup keys; anything else as text.
        if (MARKUP_KEYS.includes(k)) el.innerHTML = t(k); else el.textContent = t(k);
      });
      each('data-i18n-ph', (el, k) => { el.setAttribute('placeholder', t(k)); });
      each('data-i18n-title', (el, k) => { el.setAttribute('title', t(k)); });
      each('data-i18n-aria', (el, k) => { el.setAttribute('aria-label', t(k)); });
    }

    function setLang(code) {
      current = normalise(code) || 'en';
      apply();
      return current;
    }

    function guess() {
      const nav = browserLang !== undefined ? browserLang
        : typeof navigator !== 'undefined' ? navigator.language : '';
      return normalise(nav) || 'en';
    }

    return { DICT: dict, LANGS, MARKUP_KEYS, t, apply, setLang, getLang: () => current, guess };
  }

  if (typeof module === 'object' && module.exports) {
    module.exports = { create, LANGS, MARKUP_KEYS };
  } else {
    const i18n = create(QN_DICT);
    window.QI18n = i18n;
    window.t = i18n.t;
  }
})();
