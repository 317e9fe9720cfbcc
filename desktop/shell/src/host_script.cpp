#include "host_script.hpp"

namespace shell {

// Every value crosses as JSON text: a call posts {kind, name, args} and its
// Promise resolves with the parsed result, or rejects with an Error carrying
// the shell's error text. Events arrive through __qnDeliver as strings and are
// parsed here, never evaluated. The host object appears once the shell has
// named its operations, so the page only sees what is really offered.
std::string_view hostScript() {
  return R"JS((function () {
  'use strict';
  if (window.quarnoHost || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.quarno) return;
  const port = window.webkit.messageHandlers.quarno;
  const toError = (e) => (e instanceof Error ? e : new Error(String((e && e.message) || e)));
  function post(kind, name, args) {
    let msg;
    try {
      msg = JSON.stringify({ kind, name, args });
    } catch (e) {
      return Promise.reject(toError(e));
    }
    return port.postMessage(msg).then((text) => (typeof text === 'string' && text !== '' ? JSON.parse(text) : null),
      (e) => { throw toError(e); });
  }

  const handlers = new Map();
  const events = Object.freeze({
    on(name, fn) {
      if (typeof fn !== 'function') return;
      const key = String(name);
      if (!handlers.has(key)) handlers.set(key, new Set());
      handlers.get(key).add(fn);
    },
    off(name, fn) {
      const set = handlers.get(String(name));
      if (set) set.delete(fn);
    },
  });
  Object.defineProperty(window, '__qnDeliver', {
    value: function (batch) {
      let pairs;
      try {
        pairs = JSON.parse(batch);
      } catch (e) {
        return;
      }
      for (const [name, payload] of pairs) {
        const set = handlers.get(name);
        if (!set || set.size === 0) continue;
        let data;
        try {
          data = payload === '' ? undefined : JSON.parse(payload);
        } catch (e) {
          continue;
        }
        for (const fn of Array.from(set)) {
          try {
            fn(data);
          } catch (e) {
            console.error(e);
          }
        }
      }
    },
  });

  const win = Object.freeze({
    minimise: () => post('window', 'minimise', []),
    toggleMaximise: () => post('window', 'toggleMaximise', []),
    isMaximised: () => post('window', 'isMaximised', []),
    quit: () => post('app', 'QuitApp', []),
    startDrag: (x, y) => post('window', 'startDrag', [Number(x) || 0, Number(y) || 0]),
  });

  post('names', '', []).then((names) => {
    const app = {};
    for (const name of Array.isArray(names) ? names : []) {
      app[name] = (...args) => post('app', name, args);
    }
    Object.defineProperty(window, 'quarnoHost', {
      value: Object.freeze({ app: Object.freeze(app), events, window: win }),
    });
  });
})();
)JS";
}

}  // namespace shell
