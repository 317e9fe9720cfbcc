/* Page-wide state and the page's waits. Every wait of the page is named here;
 * tests drive them through the browser's clock, never by sleeping. */
(function (QN) {
  QN.TIMINGS = {
    hostChecks: 50, hostCheckMs: 100,
    busyMs: 20000, pillMs: 30000,
    maxSyncMs: 150, resizeQuietMs: 120,
    savedMs: 1800, deployAgainMs: 2500, copiedMs: 1500, flyoutBlurGuardMs: 500,
  };

  const S = {
    status: null,
    svc: { found: false },
    install: null,
    traffic: null,
    actionError: '',
    busy: false,
    busyTimer: 0,
    cfg: {},
    shareTarget: '',
    page: 'overview',
    entries: [],
    svcCardVisible: false,
    serviceMode: false,
    mainVisible: false,
    gateShown: false,
    flyout: { open: false, openedAt: 0, authed: false },
    // Off-switches as stored: terminal and screen show inverted on the page.
    sw: { noTerminal: false, noScreen: false, hideToTray: true, notifications: true, autostart: false,
          autoConnect: false, deploy: false },
    log: new QN.RequestLog(),
    live: true,
    redrawPending: false,
  };
  QN.S = S;

  QN.tr = (key, params) => window.QI18n.t(key, params);

  QN.setBusy = function () {
    S.busy = true;
    clearTimeout(S.busyTimer);
    S.busyTimer = setTimeout(() => {
      S.busy = false;
      QN.renderAll();
    }, QN.TIMINGS.busyMs);
  };

  QN.clearBusy = function () {
    S.busy = false;
    clearTimeout(S.busyTimer);
  };

  const LIVE = ['connected', 'connecting', 'reconnecting'];
  const STATES = {
    connected: { cls: 'ok', key: 'state.connected' },
    connecting: { cls: 'warn', key: 'state.connecting' },
    reconnecting: { cls: 'warn', key: 'state.reconnecting' },
    stopped: { cls: '', key: 'state.stopped' },
    fatal: { cls: 'bad', key: 'state.fatal' },
  };
  QN.stateOf = (st) => {
    const s = st && typeof st.state === 'string' ? st.state : '';
    return Object.prototype.hasOwnProperty.call(STATES, s) ? s : 'stopped';
  };
  QN.stateLook = (st) => STATES[QN.stateOf(st)];
  QN.isLive = (st) => LIVE.includes(QN.stateOf(st));
})(globalThis.QN);
