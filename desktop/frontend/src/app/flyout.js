/* The flyout view: a compact panel that replaces the gate and the main view
 * while the window is in flyout mode. */
(function (QN) {
  const S = QN.S;
  const T = (k, p) => QN.tr(k, p);
  let errorText = '';
  // The port field is drawn anew with every rendering; its text lives here.
  let portDraft = '';

  async function open() {
    S.flyout.open = true;
    S.flyout.openedAt = Date.now();
    S.flyout.authed = false;
    QN.updateViews();
    render();
    try { S.flyout.authed = (await QN.bridge.call('IsAuthed')) === true; } catch (e) { /* counts as signed out */ }
    render();
  }

  function close() {
    S.flyout.open = false;
    QN.updateViews();
  }

  const closeFlyout = (restore) => QN.bridge.call('CloseFlyout', restore).catch(() => {});

  function showError(text) {
    errorText = text;
    render();
  }

  function render() {
    const root = QN.$('flyout');
    if (!S.flyout.open) return;
    const signedIn = S.mainVisible || S.flyout.authed;
    const look = signedIn ? QN.overview.connLook(false) : { cls: '', text: T('state.stopped') };
    const pill = QN.el('span', { cls: 'pill' }, [QN.el('span', { cls: 'dot' }), QN.el('span', { cls: 'txt' })]);
    QN.setPill(pill, look.cls, look.text);
    const openApp = QN.el('button', { cls: 'btn icon-only small', attrs: { title: T('fly.openApp'), 'aria-label': T('fly.openApp') } }, [QN.icon('open')]);
    openApp.addEventListener('click', () => closeFlyout(true));
    const header = QN.el('div', { cls: 'fly-head drag' }, [
      QN.el('img', { cls: 'logo', attrs: { src: 'logo.svg', width: '22', height: '22', alt: '' } }),
      QN.el('span', { cls: 'brand-name', text: 'Quarno' }), pill, openApp,
    ]);
    const body = QN.el('div', { cls: 'fly-body' });
    if (!signedIn) {
      const signIn = QN.el('button', { cls: 'btn primary', text: T('fly.signIn') });
      signIn.addEventListener('click', () => closeFlyout(true));
      body.append(QN.el('p', { cls: 'fly-signed-out', text: T('fly.signedOut') }), signIn);
    } else {
      body.append(connectionBox(look), stats(), tunnelList());
      if (!S.serviceMode) body.append(quickShare());
    }
    const openBtn = QN.el('button', { cls: 'btn', text: T('fly.openApp') });
    openBtn.addEventListener('click', () => closeFlyout(true));
    const quit = QN.el('button', { cls: 'btn danger', text: T('fly.quit') });
    quit.addEventListener('click', () => QN.bridge.call('QuitApp').catch(() => {}));
    root.replaceChildren(header, body, QN.el('div', { cls: 'fly-foot' }, [openBtn, quit]));
  }

  function connectionBox(look) {
    const connected = S.serviceMode ? S.svc.connected === true : QN.stateOf(S.status) === 'connected';
    const sub = [QN.overview.serverText()];
    if (connected && !S.serviceMode) sub.push(QN.uptime(S.status.since, Date.now(), T));
    const btn = QN.el('button', { cls: 'btn' }, [QN.icon('power'), QN.el('span')]);
    QN.overview.styleConnButton(btn, btn.querySelector('span'));
    btn.addEventListener('click', QN.overview.connAction);
    return QN.el('div', { cls: `fly-conn${connected ? ' on' : ''}` }, [
      QN.el('div', {}, [QN.el('div', { cls: 'fly-state', text: look.text }),
        QN.el('div', { cls: 'fly-sub mono', text: sub.filter(Boolean).join(' · ') })]),
      btn,
    ]);
  }

  function stats() {
    const cell = (label, id) => QN.el('div', { cls: 'fly-stat' }, [
      QN.el('div', { cls: 'tile-label', text: label }), QN.el('div', { cls: 'mono', text: QN.$(id).textContent }),
    ]);
    return QN.el('div', { cls: 'fly-stats' }, [cell(T('traffic.requests'), 'tileReq'), cell(T('tile.errorRate'), 'tileErr'), cell(T('tile.p95'), 'tileLat')]);
  }

  function tunnelList() {
    const list = S.entries.slice(0, 6);
    if (!list.length) return QN.tunnels.emptyText(true);
    return QN.el('div', { cls: 'tunnel-rows' }, list.map((e) => QN.tunnels.row(e, false)));
  }

  function quickShare() {
    const input = QN.el('input', { cls: 'input mono port', attrs: { inputmode: 'numeric', maxlength: '5', placeholder: T('share.portPh'), 'aria-label': T('share.port') } });
    input.value = portDraft;
    input.addEventListener('input', () => { portDraft = input.value; });
    const go = QN.el('button', { cls: 'btn primary', text: T('share.go') });
    go.disabled = S.busy;
    const doShare = (text) => {
      if (!QN.share.PORT.test(text)) {
        showError(T('fly.badPort'));
        return;
      }
      QN.share.share(parseInt(text, 10), false, showError, '');
    };
    go.addEventListener('click', () => doShare(input.value.trim()));
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') doShare(input.value.trim()); });
    const parts = [QN.el('div', { cls: 'share-row' }, [input, go])];
    const ports = (Array.isArray(S.cfg.recent_ports) ? S.cfg.recent_ports : []).filter(Number.isInteger).slice(0, 5);
    if (ports.length) {
      parts.push(QN.el('div', { cls: 'chips' }, ports.map((p) => {
        const chip = QN.el('button', { cls: 'chip port-chip mono', text: String(p) });
        chip.addEventListener('click', () => doShare(String(p)));
        return chip;
      })));
    }
    if (S.shareTarget && QN.isLive(S.status)) {
      const stop = QN.el('button', { cls: 'btn small', text: T('share.stop') });
      stop.disabled = S.busy;
      stop.addEventListener('click', () => QN.share.stop(() => {}));
      parts.push(QN.el('div', { cls: 'active-row' }, [
        QN.el('span', { cls: 'pill ok' }, [QN.el('span', { cls: 'dot' }), QN.el('span', { text: T('share.active') })]),
        QN.el('span', { cls: 'mono', text: `→ ${S.shareTarget}` }), stop,
      ]));
    }
    if (errorText) parts.push(QN.el('p', { cls: 'error-line', text: errorText }));
    return QN.el('div', { cls: 'fly-share' }, parts);
  }

  function init() {
    window.addEventListener('blur', () => {
      if (S.flyout.open && Date.now() - S.flyout.openedAt > QN.TIMINGS.flyoutBlurGuardMs) {
        QN.bridge.call('FlyoutBlur').catch(() => {});
      }
    });
    document.addEventListener('keydown', (e) => {
      if (S.flyout.open && e.key === 'Escape') closeFlyout(false);
    });
  }

  QN.flyout = { init, open, close, render };
})(globalThis.QN);
