/* Quick share of one local port for the current connection: the tunnels
 * page's share card and the flyout's share row use the same steps. */
(function (QN) {
  const S = QN.S;
  const T = (k, p) => QN.tr(k, p);
  const PORT = /^[0-9]{1,5}$/;

  async function reloadConfig() {
    try {
      const cfg = await QN.bridge.call('GetConfig');
      if (QN.isObj(cfg)) S.cfg = cfg;
    } catch (e) { /* the cache stays */ }
  }

  async function refreshTarget() {
    const t = await QN.bridge.callOr('', 'CurrentShare');
    S.shareTarget = typeof t === 'string' ? t : '';
    renderCard();
  }

  function recentPorts() {
    const list = Array.isArray(S.cfg && S.cfg.recent_ports) ? S.cfg.recent_ports : [];
    return list.filter((p) => Number.isInteger(p));
  }

  function renderCard() {
    const active = !!S.shareTarget && QN.isLive(S.status);
    QN.show(QN.$('activeRow'), active);
    QN.setText(QN.$('activeTarget'), `→ ${S.shareTarget}`);
    const ports = recentPorts();
    QN.show(QN.$('recentRow'), ports.length > 0);
    QN.$('recentChips').replaceChildren(...ports.map((p) => {
      const chip = QN.el('button', { cls: 'chip port-chip mono', text: String(p) });
      chip.addEventListener('click', () => {
        QN.$('sharePort').value = String(p);
        QN.$('sharePort').focus();
      });
      return chip;
    }));
  }

  // Shares `port` (an integer) and reports an error text through showError.
  async function share(port, secure, showError, announceText) {
    showError('');
    S.actionError = '';
    QN.setBusy();
    QN.renderAll();
    const err = await QN.bridge.callErr('SharePort', port, secure);
    if (err) {
      showError(err);
      QN.clearBusy();
    } else if (announceText) {
      QN.announce(announceText);
    }
    await reloadConfig();
    await refreshTarget();
    QN.renderAll();
  }

  async function stop(showError) {
    showError('');
    QN.setBusy();
    QN.renderAll();
    const err = await QN.bridge.callErr('StopSharing');
    if (err) {
      showError(err);
      QN.clearBusy();
    }
    await refreshTarget();
    QN.renderAll();
  }

  function showCardError(text) {
    QN.setText(QN.$('shareError'), text);
    QN.show(QN.$('shareError'), !!text);
  }

  function shareFromCard() {
    const text = QN.$('sharePort').value.trim();
    const port = PORT.test(text) ? parseInt(text, 10) : 0;
    return share(port, QN.$('shareSecure').checked, showCardError, `${T('share.active')} ${text}`);
  }

  function init() {
    QN.$('shareGo').addEventListener('click', shareFromCard);
    QN.$('sharePort').addEventListener('keydown', (e) => { if (e.key === 'Enter') shareFromCard(); });
    QN.$('shareStop').addEventListener('click', () => stop(showCardError));
    QN.$('shareTop').addEventListener('click', () => {
      QN.showPage('tunnels');
      QN.$('sharePort').focus();
    });
  }

  QN.share = { init, share, stop, refreshTarget, reloadConfig, renderCard, showCardError, PORT };
})(globalThis.QN);
