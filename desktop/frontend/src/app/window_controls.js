/* Window buttons and drag regions. The shell has no drag marker in style
 * sheets, so regions carry the custom property --qn-drag (drag / no-drag)
 * and a primary-button press inside one asks the host to start a move. */
(function (QN) {
  let resizeTimer = 0;

  function build(container) {
    container.setAttribute('role', 'group');
    container.setAttribute('data-i18n-aria', 'win.controls');
    const mk = (cls, iconName, key, onClick) => {
      const b = QN.el('button', { cls: `win-btn ${cls}`, attrs: { 'data-i18n-title': key, 'data-i18n-aria': key } }, [QN.icon(iconName)]);
      b.addEventListener('click', onClick);
      return b;
    };
    container.replaceChildren(
      mk('win-min', 'min', 'win.min', () => QN.bridge.win('minimise')),
      mk('win-max', 'max', 'win.max', () => {
        QN.bridge.win('toggleMaximise');
        setTimeout(sync, QN.TIMINGS.maxSyncMs);
      }),
      mk('win-close', 'close', 'win.close', () => {
        if (QN.bridge.has('CloseMain')) QN.bridge.call('CloseMain').catch(() => {});
        else QN.bridge.win('quit');
      }),
    );
  }

  async function sync() {
    const maximised = (await QN.bridge.win('isMaximised')) === true;
    for (const b of document.querySelectorAll('.win-max')) {
      const key = maximised ? 'win.restore' : 'win.max';
      b.replaceChildren(QN.icon(maximised ? 'restore' : 'max'));
      b.setAttribute('data-i18n-title', key);
      b.setAttribute('data-i18n-aria', key);
      b.setAttribute('title', QN.tr(key));
      b.setAttribute('aria-label', QN.tr(key));
    }
  }

  function inDragRegion(target) {
    let n = target && target.nodeType === 1 ? target : target && target.parentElement;
    if (!n) return false;
    return getComputedStyle(n).getPropertyValue('--qn-drag').trim() === 'drag';
  }

  function init() {
    for (const c of document.querySelectorAll('[data-win]')) build(c);
    window.addEventListener('resize', () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(sync, QN.TIMINGS.resizeQuietMs);
    });
    document.addEventListener('mousedown', (e) => {
      if (e.button === 0 && inDragRegion(e.target)) {
        e.preventDefault();
        QN.bridge.win('startDrag', e.screenX, e.screenY);
      }
    });
    sync();
  }

  QN.windowControls = { init, sync, build, inDragRegion };
})(globalThis.QN);
