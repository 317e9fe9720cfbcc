/* The sign-in gate (token and browser sign-in) and the moves between the
 * gate and the main view. */
(function (QN) {
  const S = QN.S;
  const T = (k, p) => QN.tr(k, p);
  let noticeAsked = false;

  function line(id, text) {
    QN.setText(QN.$(id), text);
    QN.show(QN.$(id), !!text);
  }

  function selectTab(browser) {
    QN.$('tabToken').setAttribute('aria-selected', String(!browser));
    QN.$('tabBrowser').setAttribute('aria-selected', String(browser));
    QN.show(QN.$('paneToken'), !browser);
    QN.show(QN.$('paneBrowser'), browser);
  }

  async function tokenSignIn() {
    const btn = QN.$('tokenConnect');
    if (btn.disabled) return;
    btn.disabled = true;
    const err = await QN.bridge.callErr('SetToken', QN.$('tokenInput').value);
    btn.disabled = false;
    if (err) {
      line('tokenError', err);
      return;
    }
    line('tokenError', '');
    QN.$('tokenInput').value = '';
    enterMain();
  }

  function resetBrowser() {
    line('browserError', '');
    QN.show(QN.$('waitBlock'), false);
    QN.setText(QN.$('userCode'), '····-····');
    const b = QN.$('browserLogin');
    QN.show(b, true);
    b.disabled = false;
  }

  async function browserSignIn() {
    const b = QN.$('browserLogin');
    line('browserError', '');
    b.disabled = true;
    let res;
    try {
      const text = await QN.bridge.call('StartDeviceLogin');
      res = typeof text === 'string' ? JSON.parse(text) : text;
    } catch (e) {
      res = { error: QN.bridge.errText(e) };
    }
    if (!QN.isObj(res) || typeof res.error === 'string' && res.error || typeof res.user_code !== 'string') {
      line('browserError', QN.isObj(res) && typeof res.error === 'string' && res.error ? res.error : T('auth.loginFailed'));
      b.disabled = false;
      return;
    }
    QN.setText(QN.$('userCode'), res.user_code);
    QN.show(QN.$('waitBlock'), true);
    QN.show(b, false);
  }

  function onDeviceError(text) {
    line('browserError', typeof text === 'string' && text ? text : T('auth.loginFailed'));
    QN.show(QN.$('waitBlock'), false);
    const b = QN.$('browserLogin');
    QN.show(b, true);
    b.disabled = false;
  }

  async function showConfigNotice() {
    if (noticeAsked) return;
    noticeAsked = true;
    try {
      const notice = await QN.bridge.call('GetConfigNotice');
      if (typeof notice === 'string' && notice) {
        QN.banner.add({ id: 'cfg', style: 'plain', icon: 'alert', text: () => notice });
      }
    } catch (e) { /* nothing to show */ }
  }

  async function showVersion() {
    try {
      const v = await QN.bridge.call('GetVersion');
      const text = typeof v === 'string' && v ? `v${v}` : '';
      QN.setText(QN.$('sideVersion'), text);
      QN.setText(QN.$('setVersion'), text);
    } catch (e) { /* stays empty */ }
  }

  function updateViews() {
    const fly = S.flyout.open;
    QN.show(QN.$('flyout'), fly);
    QN.show(QN.$('main'), !fly && S.mainVisible);
    QN.show(QN.$('gate'), !fly && !S.mainVisible && S.gateShown);
  }

  function enterMain() {
    S.mainVisible = true;
    S.gateShown = false;
    updateViews();
    QN.settings.load();
    QN.net.startPolling();
    QN.loadServiceState();
    QN.settings.loadUpdateInfo();
    showVersion();
    showConfigNotice();
    QN.share.refreshTarget();
    QN.bridge.call('GetStatus').then((st) => QN.overview.onStatus(st)).catch(() => {});
  }

  function leaveMain() {
    S.status = null;
    S.svc = { found: false };
    S.install = null;
    S.traffic = null;
    S.actionError = '';
    S.shareTarget = '';
    QN.clearBusy();
    QN.banner.clear();
    QN.$('tokenInput').value = '';
    line('tokenError', '');
    resetBrowser();
    QN.logs.resetForSignOut();
    QN.net.stopPolling();
    QN.net.reset();
    QN.settings.resetForSignOut();
    QN.overview.resetBars();
    QN.showPage('overview');
    QN.renderAll();
    S.mainVisible = false;
    S.gateShown = true;
    updateViews();
  }

  function showGate() {
    S.gateShown = true;
    updateViews();
  }

  async function onAuthChanged() {
    let authed = false;
    try { authed = (await QN.bridge.call('IsAuthed')) === true; } catch (e) { return; }
    if (authed) enterMain();
    else if (S.mainVisible) leaveMain();
    else showGate();
  }

  function init() {
    QN.$('tabToken').addEventListener('click', () => selectTab(false));
    QN.$('tabBrowser').addEventListener('click', () => selectTab(true));
    QN.$('tokenConnect').addEventListener('click', tokenSignIn);
    QN.$('tokenInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') tokenSignIn(); });
    QN.$('browserLogin').addEventListener('click', browserSignIn);
    QN.$('browserCancel').addEventListener('click', async () => {
      await QN.bridge.call('CancelDeviceLogin').catch(() => {});
      resetBrowser();
    });
  }

  Object.assign(QN, { enterMain, leaveMain, showGate, updateViews, showVersion });
  QN.gate = { init, onDeviceError, onAuthChanged, resetBrowser };
})(globalThis.QN);
