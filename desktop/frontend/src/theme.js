/* Theme controller. Runs in the head before the style sheet so the first
 * paint already has the right look. The choice is kept in local storage
 * under "qn-theme"; window.__qnTheme holds it for the page's lifetime when the
 * storage cannot be written. Without a choice the system preference rules. */
(function () {
  const KEY = 'qn-theme';
  const valid = (v) => (v === 'light' || v === 'dark' ? v : null);

  function stored() {
    try { return valid(window.localStorage.getItem(KEY)); } catch (e) { return null; }
  }
  function systemMode() {
    try { return window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark'; } catch (e) { return 'dark'; }
  }
  // What the page shows: the temporary choice, the stored one, the system's.
  function current() { return valid(window.__qnTheme) || stored() || systemMode(); }
  // The published member does not consult the temporary choice.
  function effective() { return stored() || systemMode(); }

  const SUN = 'M12 4V2M12 22v-2M4 12H2M22 12h-2M5.6 5.6 4.2 4.2M19.8 19.8l-1.4-1.4M5.6 18.4l-1.4 1.4M19.8 4.2l-1.4 1.4M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8z';
  const MOON = 'M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z';

  function apply() {
    const light = current() === 'light';
    document.documentElement.classList.toggle('light', light);
    const holder = document.getElementById('themeIcon');
    if (!holder) return;
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    svg.dataset.mode = light ? 'moon' : 'sun';
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', light ? MOON : SUN);
    svg.appendChild(p);
    holder.replaceChildren(svg);
  }

  function host() { return window.quarnoHost && window.quarnoHost.app; }
  function sendToWindow(mode) {
    const app = host();
    if (app && typeof app.SetTheme === 'function') {
      Promise.resolve().then(() => app.SetTheme(mode)).catch(() => {});
    }
  }

  function toggle() {
    const next = current() === 'light' ? 'dark' : 'light';
    try { window.localStorage.setItem(KEY, next); } catch (e) { /* kept for this page only */ }
    window.__qnTheme = next;
    apply();
    sendToWindow(next);
    return next;
  }

  window.QTheme = { apply, toggle, effective };
  apply();
  document.addEventListener('DOMContentLoaded', apply);
  window.addEventListener('load', () => setTimeout(() => sendToWindow(stored() || ''), 300));
  try {
    window.matchMedia('(prefers-color-scheme: light)').addEventListener('change', () => {
      if (!stored() && !valid(window.__qnTheme)) apply();
    });
  } catch (e) { /* no preference to follow */ }
})();
