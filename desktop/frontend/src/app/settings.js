/* The settings page: switches backed by the switch cache, language, deploy
 * row, updates, diagnostics, advanced fields and sign-out. A refused change
 * puts every switch back from the cache, so the page never shows a value
 * that was not saved. */
(function (QN) {
  const S = QN.S;
  const T = (k, p) => QN.tr(k, p);
  let savedTimer = 0;
  let deploy = null; // last deploy state
  let probe = null; // last Docker probe result, null while one runs
  let probing = false;
  let deployLoaded = false;
  let update = null; // last update information

  // switch element id -> [cache field, inverted on screen]
  const SWITCHES = {
    swTerminal: ['noTerminal', true], swScreen: ['noScreen', true], swHideTray: ['hideToTray', false],
    swNotifications: ['notifications', false], swAutostart: ['autostart', false],
    swAutoConnect: ['autoConnect', false], swDeploy: ['deploy', false],
  };

  function switchesFromCache() {
    for (const [id, [field, inverted]] of Object.entries(SWITCHES)) {
      QN.$(id).checked = inverted ? !S.sw[field] : !!S.sw[field];
    }
    QN.overview.renderDevicePills();
  }

  function showError(text) {
    QN.setText(QN.$('setError'), text);
    QN.show(QN.$('setError'), !!text);
    if (text) {
      clearTimeout(savedTimer);
      QN.show(QN.$('setSaved'), false);
    }
  }

  function flashSaved() {
    showError('');
    QN.show(QN.$('setSaved'), true);
    clearTimeout(savedTimer);
    savedTimer = setTimeout(() => QN.show(QN.$('setSaved'), false), QN.TIMINGS.savedMs);
  }

  // Offers only what the host's system can keep: no "keep running" switch
  // where closing the window ends the program.
  async function applyPlatform() {
    let platform = '';
    try { platform = await QN.bridge.call('Platform'); } catch (e) { /* unknown */ }
    const facts = QN.platformFacts(platform);
    QN.show(QN.$('hideTrayRow'), facts.keepsRunningWhenClosed);
    QN.$('advCa').setAttribute('placeholder', facts.caPlaceholder);
  }

  async function load() {
    applyPlatform();
    try {
      const cfg = await QN.bridge.call('GetConfig');
      const c = QN.isObj(cfg) ? cfg : {};
      const notifications = await QN.bridge.call('GetNotifications');
      const autostart = await QN.bridge.call('GetAutostart');
      S.cfg = c;
      S.sw.noTerminal = c.no_terminal === true;
      S.sw.noScreen = c.no_screen === true;
      S.sw.hideToTray = c.hide_to_tray !== false;
      S.sw.notifications = notifications === true;
      S.sw.autostart = autostart === true;
      S.sw.autoConnect = c.auto_connect === true;
      S.sw.deploy = c.enable_deploy === true;
    } catch (e) {
      return;
    }
    switchesFromCache();
    QN.$('advServer').value = typeof S.cfg.server_addr === 'string' ? S.cfg.server_addr : '';
    QN.$('advCa').value = typeof S.cfg.ca_cert_path === 'string' ? S.cfg.ca_cert_path : '';
    QN.renderAll();
    loadDeploy(true);
  }

  async function saveSwitch(id) {
    const [field, inverted] = SWITCHES[id];
    const value = inverted ? !QN.$(id).checked : QN.$(id).checked;
    let err;
    if (id === 'swTerminal' || id === 'swScreen' || id === 'swHideTray') {
      const next = { ...S.sw, [field]: value };
      err = await QN.bridge.callErr('UpdateBehavior', next.noTerminal, next.noScreen, next.hideToTray);
    } else {
      const op = { swNotifications: 'SetNotifications', swAutostart: 'SetAutostart', swAutoConnect: 'SetAutoConnect', swDeploy: 'SetEnableDeploy' }[id];
      err = await QN.bridge.callErr(op, value);
    }
    if (err) {
      switchesFromCache();
      showError(err);
      return;
    }
    S.sw[field] = value;
    QN.overview.renderDevicePills();
    flashSaved();
    if (id === 'swDeploy') {
      loadDeploy(false);
      setTimeout(() => loadDeploy(false), QN.TIMINGS.deployAgainMs);
    }
  }

  function renderDeploy() {
    const row = QN.deployRow(deploy, probe, probing, T);
    QN.setPill(QN.$('deployPill'), row.pill.cls, row.pill.text);
    QN.setText(QN.$('deployMsg'), row.message);
    QN.show(QN.$('deployRestart'), row.restart);
  }

  async function loadDeploy(withProbe) {
    if (!QN.bridge.has('GetDeployState')) return;
    if (withProbe) {
      probe = null;
      probing = true;
      renderDeploy();
    }
    try {
      const st = await QN.bridge.call('GetDeployState', withProbe);
      deploy = QN.isObj(st) ? st : null;
      if (withProbe && deploy) probe = { docker: deploy.docker, detail: deploy.detail };
      deployLoaded = true;
    } catch (e) {
      deploy = null;
    }
    if (withProbe) probing = false;
    renderDeploy();
  }

  function reloadDeployIfLoaded() { if (deployLoaded) loadDeploy(false); }

  async function restart() {
    if (await QN.overview.connectionCall('Reconnect')) QN.renderAll();
    loadDeploy(false);
  }

  // --- updates ---
  function updMessage(text, isError) {
    const m = QN.$('updMsg');
    QN.setText(m, text);
    m.classList.toggle('error', !!isError);
    QN.show(m, !!text);
  }

  const verText = (v) => (typeof v === 'string' || typeof v === 'number' ? String(v) : '');

  function showAvailable(info) {
    update = info;
    updMessage(T('upd.available', { latest: verText(info.latest), current: verText(info.current) }), false);
    QN.show(QN.$('updInstall'), true);
    QN.show(QN.$('updNotes'), true);
    QN.banner.add({
      id: 'upd', style: 'update', icon: 'download', actionKey: 'upd.view',
      text: () => T('upd.banner', { latest: verText(update && update.latest) }),
      action: () => {
        QN.showPage('settings');
        QN.$('updInstall').scrollIntoView({ behavior: 'smooth', block: 'center' });
        QN.banner.remove('upd');
      },
    });
  }

  function onUpdateAvailable(info) {
    if (!QN.isObj(info)) return;
    if (info.available === true) showAvailable(info);
    else if (!info.error) {
      update = info;
      QN.show(QN.$('updInstall'), false);
      QN.show(QN.$('updNotes'), false);
      QN.banner.remove('upd');
    }
  }

  async function loadUpdateInfo() {
    try {
      const info = await QN.bridge.call('GetUpdateInfo');
      if (QN.isObj(info) && info.available === true) showAvailable(info);
    } catch (e) { /* nothing to show */ }
  }

  async function check() {
    const btn = QN.$('updCheck');
    btn.disabled = true;
    QN.setText(btn, T('set.checking'));
    QN.show(QN.$('updInstall'), false);
    QN.show(QN.$('updNotes'), false);
    try {
      const info = await QN.bridge.call('CheckForUpdate');
      const r = QN.isObj(info) ? info : {};
      if (typeof r.error === 'string' && r.error) updMessage(r.error, true);
      else if (r.available === true) showAvailable(r);
      else {
        update = r;
        updMessage(T('upd.upToDate', { current: verText(r.current) }), false);
        QN.banner.remove('upd');
      }
    } catch (e) {
      updMessage(T('upd.checkFailed'), true);
    }
    btn.disabled = false;
    QN.setText(btn, T('set.checkUpdate'));
  }

  function setProgress(pct) {
    const bar = QN.$('updBar');
    bar.style.width = `${pct}%`;
    bar.setAttribute('aria-valuenow', String(pct));
  }

  async function install() {
    const btn = QN.$('updInstall');
    btn.disabled = true;
    QN.setText(btn, T('set.downloading'));
    QN.show(QN.$('updCancel'), true);
    setProgress(0);
    QN.show(QN.$('updBarWrap'), true);
    const err = await QN.bridge.callErr('InstallUpdate');
    QN.show(QN.$('updCancel'), false);
    if (err) {
      updMessage(err, true);
      QN.show(QN.$('updBarWrap'), false);
      btn.disabled = false;
      QN.setText(btn, T('upd.retry'));
    } else {
      updMessage(T('upd.installed'), false);
    }
  }

  function onProgress(p) {
    if (!QN.isObj(p)) return;
    if (p.phase === 'error') {
      QN.show(QN.$('updBarWrap'), false);
      return;
    }
    QN.show(QN.$('updBarWrap'), true);
    if (p.phase === 'download') {
      const pct = QN.progressPct(p.done, p.total);
      setProgress(pct);
      updMessage(T('upd.progress', { pct }), false);
    } else if (p.phase === 'apply') {
      setProgress(100);
      updMessage(T('upd.applying'), false);
    } else if (p.phase === 'restart') {
      setProgress(100);
      updMessage(T('upd.restarting'), false);
    }
  }

  // --- language ---
  async function changeLanguage() {
    const err = await QN.bridge.callErr('SetLanguage', QN.$('langSelect').value);
    if (err) {
      showError(err);
      return;
    }
    try {
      const info = await QN.bridge.call('GetLanguage');
      if (QN.isObj(info)) QN.switchLanguage(info.effective);
    } catch (e) { /* stays as it is */ }
    flashSaved();
  }

  // After the dictionary switched: the dynamic texts of this page.
  function renderLanguage() {
    if (update && update.available === true) {
      updMessage(T('upd.available', { latest: verText(update.latest), current: verText(update.current) }), false);
    } else {
      updMessage('', false);
    }
    renderDeploy();
  }

  // --- sign-out reset ---
  function resetForSignOut() {
    deploy = null;
    probe = null;
    probing = false;
    deployLoaded = false;
    for (const id of ['updMsg', 'updBarWrap', 'updInstall', 'updCancel', 'updNotes', 'setError', 'advError', 'setSaved']) {
      QN.show(QN.$(id), false);
    }
    QN.share.showCardError('');
    QN.$('diagLine').setAttribute('data-i18n', 'set.diagHint');
    QN.setText(QN.$('diagLine'), T('set.diagHint'));
    renderDeploy();
  }

  function init() {
    for (const id of Object.keys(SWITCHES)) QN.$(id).addEventListener('change', () => saveSwitch(id));
    QN.$('langSelect').addEventListener('change', changeLanguage);
    QN.$('deployRefresh').addEventListener('click', () => loadDeploy(true));
    QN.$('deployRestart').addEventListener('click', restart);
    QN.$('updCheck').addEventListener('click', check);
    QN.$('updInstall').addEventListener('click', install);
    QN.$('updCancel').addEventListener('click', () => QN.bridge.call('CancelUpdate').catch(() => {}));
    QN.$('updNotes').addEventListener('click', () => QN.bridge.call('OpenReleaseNotes').catch(() => {}));
    QN.$('openLogs').addEventListener('click', async () => {
      const err = await QN.bridge.callErr('OpenLogFolder');
      if (err) showError(err);
    });
    QN.$('copyDiag').addEventListener('click', async () => {
      const line = QN.$('diagLine');
      // The line now shows a result, not the hint: a language change leaves it.
      line.removeAttribute('data-i18n');
      try {
        await QN.bridge.call('CopyDiagnostics');
        QN.setText(line, T('set.diagCopied'));
      } catch (e) {
        QN.setText(line, QN.bridge.errText(e));
      }
    });
    QN.$('advSave').addEventListener('click', async () => {
      QN.show(QN.$('advError'), false);
      const err = await QN.bridge.callErr('SaveAdvanced', QN.$('advServer').value, QN.$('advCa').value);
      if (err) {
        QN.setText(QN.$('advError'), err);
        QN.show(QN.$('advError'), true);
        return;
      }
      flashSaved();
      load();
    });
    QN.$('logoutBtn').addEventListener('click', async () => {
      await QN.bridge.call('Logout').catch(() => {});
      QN.leaveMain();
    });
    renderDeploy();
  }

  QN.settings = {
    init, load, loadDeploy, reloadDeployIfLoaded, loadUpdateInfo, onUpdateAvailable, onProgress,
    renderLanguage, resetForSignOut, switchesFromCache, showError,
  };
})(globalThis.QN);
