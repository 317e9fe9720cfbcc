/* Start-up: wire the page, wait for the host, choose between the gate and
 * the main view, then listen to the host's events. */
(function (QN) {
  const S = QN.S;
  const T = (k, p) => QN.tr(k, p);

  const PAGES = {
    overview: 'nav.overview', tunnels: 'nav.tunnels', network: 'nav.network',
    shares: 'ns.pageTitle', logs: 'nav.logs', settings: 'nav.settings',
  };

  function showPage(name) {
    const page = Object.prototype.hasOwnProperty.call(PAGES, name) ? name : 'overview';
    S.page = page;
    for (const p of Object.keys(PAGES)) QN.show(QN.$(`page-${p}`), p === page);
    for (const b of document.querySelectorAll('.nav-btn')) {
      const current = b.dataset.page === page;
      b.classList.toggle('current', current);
      if (current) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
    }
    QN.setText(QN.$('pageTitle'), T(PAGES[page]));
    QN.$('content').scrollTop = 0;
    if (page === 'logs') QN.logs.draw();
    if (page === 'shares') QN.net.enterShares();
  }
  QN.showPage = showPage;

  // The interface language changes: static texts first, then everything the
  // pages draw themselves.
  QN.switchLanguage = function (code) {
    window.QI18n.setLang(code);
    QN.logs.renderLiveButton();
    QN.setText(QN.$('pageTitle'), T(PAGES[S.page]));
    QN.logs.draw();
    QN.renderAll();
    QN.banner.render();
    QN.net.render(true);
    QN.settings.renderLanguage();
    QN.windowControls.sync();
  };

  function subscribe() {
    const on = QN.bridge.on;
    on('status', QN.overview.onStatus);
    on('telemetry', QN.overview.onTelemetry);
    on('traffic', (p) => {
      S.traffic = QN.isObj(p) ? p : null;
      QN.renderAll();
    });
    on('request_log', QN.logs.onRecord);
    on('download:saved', QN.logs.onSaved);
    on('download:failed', QN.logs.onSaveFailed);
    on('service:state', (p) => {
      S.svc = QN.isObj(p) ? p : { found: false };
      QN.renderAll();
    });
    on('update:available', QN.settings.onUpdateAvailable);
    on('update:progress', QN.settings.onProgress);
    on('update:focus', () => {
      QN.showPage('settings');
      QN.$('updInstall').scrollIntoView({ block: 'center' });
    });
    on('device:approved', QN.enterMain);
    on('device:error', QN.gate.onDeviceError);
    on('auth:changed', QN.gate.onAuthChanged);
  }

  async function start() {
    QN.fillIcons(document);
    window.QTheme.apply();
    window.QI18n.setLang(window.QI18n.guess());
    for (const init of [QN.banner.init, QN.windowControls.init, QN.overview.init, QN.logs.init, QN.share.init,
      QN.settings.init, QN.gate.init, QN.flyout.init]) init();
    for (const b of document.querySelectorAll('.nav-btn')) b.addEventListener('click', () => showPage(b.dataset.page));
    QN.$('themeBtn').addEventListener('click', () => window.QTheme.toggle());
    window.QI18n.apply();

    QN.logs.renderLiveButton();
    QN.renderAll();
    QN.net.reset();
    showPage('overview');
    setInterval(() => { if (S.mainVisible) QN.overview.renderSidePill(); }, QN.TIMINGS.pillMs);

    if (!(await QN.bridge.waitForHost(QN.TIMINGS.hostChecks, QN.TIMINGS.hostCheckMs))) return;
    // The flyout's two events are heard from here on, before the rest.
    QN.bridge.on('flyout:open', QN.flyout.open);
    QN.bridge.on('flyout:close', QN.flyout.close);
    try {
      const lang = await QN.bridge.call('GetLanguage');
      if (QN.isObj(lang)) {
        QN.$('langSelect').value = typeof lang.setting === 'string' ? lang.setting : '';
        if (typeof lang.effective === 'string' && lang.effective !== window.QI18n.getLang()) QN.switchLanguage(lang.effective);
      }
    } catch (e) { /* the guess stays */ }
    QN.showVersion();
    let authed = false;
    try { authed = (await QN.bridge.call('IsAuthed')) === true; } catch (e) { /* shows the gate */ }
    if (authed) QN.enterMain(); else QN.showGate();
    subscribe();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})(globalThis.QN);
