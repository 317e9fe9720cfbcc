/* The page's only way to the host. The host (the desktop shell, or a test)
 * publishes window.quarnoHost; its shape is documented in the README beside
 * package.json. Everything here fails soft: a missing host, operation or
 * window function gives a rejected Promise or nothing, never an exception. */
(function (QN) {
  const host = () => (typeof window.quarnoHost === 'object' && window.quarnoHost) || null;

  function ready() {
    const h = host();
    return !!(h && h.app && typeof h.app === 'object' && h.events && typeof h.events.on === 'function');
  }

  function has(name) {
    const h = host();
    return !!(h && h.app && typeof h.app[name] === 'function');
  }

  function call(name, ...args) {
    try {
      if (!has(name)) return Promise.reject(new Error(`operation not offered: ${name}`));
      const h = host();
      return Promise.resolve(h.app[name](...args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // A call whose failure counts as a given result ("a failing call counts as
  // its error text" and the like).
  function callOr(fallback, name, ...args) {
    return call(name, ...args).catch((e) => (typeof fallback === 'function' ? fallback(e) : fallback));
  }

  const errText = (e) => String((e && e.message) || e || '');

  // Operations that answer with an error text (empty on success): a failing
  // call counts as its error text, and anything but a text as success.
  function callErr(name, ...args) {
    return call(name, ...args).then((r) => (typeof r === 'string' ? r : ''), errText);
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function waitForHost(checks, intervalMs) {
    for (let i = 0; i < checks; i++) {
      if (ready()) return true;
      await sleep(intervalMs);
    }
    return ready();
  }

  // Handlers run inside a guard: a fault in one rendering must not stop the
  // host's event loop or the other listeners. It is still reported.
  function on(name, fn) {
    const h = host();
    if (!h || !h.events) return;
    h.events.on(name, (payload) => {
      try {
        fn(payload);
      } catch (e) {
        console.error(`event ${name}:`, e);
      }
    });
  }

  function win(op, ...args) {
    const h = host();
    const w = h && h.window;
    if (!w || typeof w[op] !== 'function') return Promise.resolve(undefined);
    try {
      return Promise.resolve(w[op](...args)).catch(() => undefined);
    } catch (e) {
      return Promise.resolve(undefined);
    }
  }

  QN.bridge = { ready, has, call, callOr, callErr, errText, waitForHost, on, win, sleep };
})(globalThis.QN);
