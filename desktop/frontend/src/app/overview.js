/* Rendering of the frame and the overview: side-bar pill, hero, connection
 * button, chips, service card, tunnel lists, tiles and device pills. */
(function (QN) {
  const S = QN.S;
  const T = (k, p) => QN.tr(k, p);
  const lang = () => window.QI18n.getLang();
  const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
  const count = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

  // The connection as a pill: class and text, with the uptime when asked.
  function connLook(withUptime) {
    if (S.serviceMode) {
      return S.svc.connected === true ? { cls: 'ok', text: T('svc.badge') } : { cls: 'warn', text: T('svc.badgeWaiting') };
    }
    const look = QN.stateLook(S.status);
    let text = T(look.key);
    if (withUptime && QN.stateOf(S.status) === 'connected') {
      const up = QN.uptime(S.status.since, Date.now(), T);
      if (up) text += ` · ${up}`;
    }
    return { cls: look.cls, text };
  }

  function serverText() {
    const configured = str(S.cfg && S.cfg.server_addr);
    return S.serviceMode ? str(S.svc.server) || configured : configured;
  }

  function renderSidePill() {
    const look = connLook(true);
    QN.setPill(QN.$('sidePill'), look.cls, look.text);
  }

  function renderServerLine() {
    const s = serverText();
    QN.setText(QN.$('serverLine'), s);
    QN.show(QN.$('serverLine'), !!s);
  }

  // The message under the hero and the agent's own text below it. An action
  // error is already in the user's language (App's catalogue); a status
  // message is the agent's, so the state or its cause gives the headline.
  function connMessage() {
    if (S.actionError) return { text: S.actionError, detail: '' };
    const m = S.serviceMode ? null : QN.agentTexts.statusMessage(QN.stateOf(S.status), S.status && S.status.message);
    return m ? { text: T(m.key), detail: m.detail } : { text: '', detail: '' };
  }

  function renderHero() {
    const hero = QN.$('hero');
    let state;
    let title;
    const pairs = [];
    if (S.serviceMode) {
      state = S.svc.connected === true ? 'connected' : 'connecting';
      title = S.svc.connected === true ? T('svc.badge') : T('svc.badgeWaiting');
      const server = serverText();
      if (server) pairs.push([T('hero.server'), server]);
      if (str(S.svc.version)) pairs.push([T('svc.version'), `v${str(S.svc.version)}`]);
      if (count(S.svc.reconnects)) pairs.push([T('svc.reconnects'), QN.number(S.svc.reconnects, lang())]);
      const at = QN.localHM(S.svc.started_at);
      if (at) pairs.push([T('hero.since'), at]);
    } else {
      state = QN.stateOf(S.status);
      title = state === 'connected' ? T('hero.connected') : T(QN.stateLook(S.status).key);
      const server = str(S.cfg && S.cfg.server_addr);
      if (server) pairs.push([T('hero.server'), server]);
      const at = state === 'connected' ? QN.localHM(S.status.since) : '';
      if (at) pairs.push([T('hero.since'), at]);
    }
    hero.className = `hero state-${state}`;
    QN.setText(QN.$('heroTitle'), title);
    const line = QN.$('heroPairs');
    line.replaceChildren(...pairs.map(([k, v]) => QN.el('span', { cls: 'pair' }, [
      document.createTextNode(`${k} `), QN.el('b', { text: v }),
    ])));
    QN.show(line, pairs.length > 0);
    const msg = connMessage();
    QN.setText(QN.$('connMessage'), msg.text);
    QN.show(QN.$('connMessage'), !!msg.text);
    QN.setText(QN.$('connDetail'), msg.detail);
    QN.show(QN.$('connDetail'), !!msg.detail);
  }

  function renderChips() {
    const box = QN.$('chips');
    const chips = [];
    if (!S.serviceMode && S.status) {
      for (const [field, iconName, key] of [['terminal_active', 'terminal', 'sess.cli'], ['screen_active', 'screen', 'sess.screen']]) {
        const n = count(S.status[field]);
        if (n > 0) {
          chips.push(QN.el('span', { cls: 'chip ok' }, [QN.icon(iconName),
            document.createTextNode(T(key) + (n > 1 ? ` (${n})` : ''))]));
        }
      }
    }
    box.replaceChildren(...chips);
  }

  // The connection button of the top bar; the flyout copies its look.
  function connButtonLook() {
    const live = QN.isLive(S.status);
    if (S.busy) return { text: T('state.connecting'), cls: live ? 'danger' : 'primary' };
    return live ? { text: T('conn.disconnect'), cls: 'danger' } : { text: T('conn.connect'), cls: 'primary' };
  }

  function styleConnButton(btn, labelEl) {
    const look = connButtonLook();
    btn.classList.remove('primary', 'danger');
    btn.classList.add(look.cls);
    btn.disabled = S.busy;
    QN.setText(labelEl, look.text);
    QN.show(btn, !S.serviceMode);
  }

  function renderButtons() {
    styleConnButton(QN.$('connBtn'), QN.$('connBtnLabel'));
    QN.show(QN.$('shareTop'), !S.serviceMode);
    QN.show(QN.$('shareCard'), !S.serviceMode);
    QN.$('shareGo').disabled = S.busy;
    QN.$('shareStop').disabled = S.busy;
  }

  // A connection action: clears the last action error, sets busy and calls
  // `op`; a refusal becomes the action error and releases busy at once.
  async function connectionCall(op) {
    S.actionError = '';
    QN.setBusy();
    QN.renderAll();
    const err = await QN.bridge.callErr(op);
    if (err) {
      S.actionError = err;
      QN.clearBusy();
    }
    return err;
  }

  async function connAction() {
    if (S.busy) return;
    if (QN.isLive(S.status)) {
      S.actionError = '';
      QN.setBusy();
      QN.bridge.call('Disconnect').catch(() => {});
    } else if (await connectionCall('Connect')) {
      QN.loadServiceState();
    }
    QN.renderAll();
  }

  function renderServiceCard() {
    const svc = S.svc;
    QN.show(QN.$('svcCard'), S.svcCardVisible);
    QN.show(QN.$('releaseFrame'), svc.found === true && svc.takeover === true && !S.svcCardVisible);
    if (!S.svcCardVisible) return;
    const cells = [[T('svc.kind'), svc.service === true ? T('svc.kindService') : T('svc.kindCli')],
      [T('svc.state'), str(svc.state) || (svc.connected === true ? 'connected' : '—')]];
    if (str(svc.version)) cells.push([T('svc.version'), `v${str(svc.version)}`]);
    if (str(svc.server)) cells.push(['Server', str(svc.server)]);
    if (count(svc.reconnects)) cells.push([T('svc.reconnects'), QN.number(svc.reconnects, lang())]);
    QN.$('svcDetails').replaceChildren(...cells.map(([k, v]) => QN.el('div', { cls: 'cell' }, [
      QN.el('div', { cls: 'cell-label', text: k }), QN.el('div', { cls: 'cell-value mono', text: v }),
    ])));
    let err = '';
    if (svc.denied === true) err = T('svc.accessDenied');
    else if (str(svc.err)) err = T('svc.noAccess') + str(svc.err);
    else if (str(svc.last_error)) err = `${T('svc.lastError')}: ${str(svc.last_error)}`;
    QN.setText(QN.$('svcError'), err);
    QN.show(QN.$('svcError'), !!err);
    const recent = (Array.isArray(svc.disconnects) ? svc.disconnects : []).filter(QN.isObj).slice(-3).reverse();
    QN.$('svcDisconnects').replaceChildren(...recent.map((d) => QN.el('li', { text: `${str(d.at).slice(11, 19)} — ${str(d.reason)}` })));
    QN.show(QN.$('svcDisconnects'), recent.length > 0);
  }

  function renderOverviewTunnels() {
    const list = S.entries.slice(0, 5);
    const box = QN.$('ovTunnels');
    if (list.length) box.replaceChildren(...list.map((e) => QN.tunnels.row(e, true)));
    else box.replaceChildren(QN.tunnels.emptyText(false));
    QN.show(QN.$('viewAll'), S.entries.length > 5);
    const nav = QN.$('navCount');
    QN.setText(nav, String(S.entries.length));
    QN.show(nav, S.entries.length > 0);
    const showCount = S.serviceMode ? S.svc.connected === true : QN.stateOf(S.status) === 'connected';
    const pill = QN.$('heroCount');
    QN.show(pill, showCount);
    QN.setText(pill.querySelector('.txt'), T('tunnels.countOpen', { n: QN.number(S.entries.length, lang()) }));
  }

  // The figures behind the tiles, or null without data.
  function figures() {
    if (S.serviceMode) {
      const withStats = S.entries.filter((e) => e.stats);
      if (!withStats.length) return null;
      const f = { requests: 0, errors: 0, p50: 0, p95: 0, bytesIn: 0, bytesOut: 0, bytes: true };
      for (const { stats: s } of withStats) {
        f.requests += s.requests; f.errors += s.errors; f.bytesIn += s.bytes_in; f.bytesOut += s.bytes_out;
        f.p95 = Math.max(f.p95, s.p95_ms); f.p50 = Math.max(f.p50, s.p50_ms);
      }
      return f;
    }
    if (!S.traffic || QN.stateOf(S.status) !== 'connected') return null;
    const tr = S.traffic;
    return { requests: QN.num(tr.requests), errors: QN.num(tr.errors), p50: QN.num(tr.p50_ms), p95: QN.num(tr.p95_ms), bytes: false };
  }

  // The requests of the last minute on this connection: the Requests tile
  // counts from the connection's start, so the line below it does too.
  function perMinute() {
    const from = QN.stateOf(S.status) === 'connected' ? Date.parse(S.status.since) : NaN;
    return T('tile.perMin', { n: QN.number(QN.lastMinute(S.log.records, Date.now(), from), lang()) });
  }

  function renderTiles() {
    const f = figures();
    const L = lang();
    const set = (id, s) => QN.setText(QN.$(id), s);
    if (!f) {
      for (const id of ['tileReq', 'tileErr', 'tileLat', 'tile4']) set(id, '—');
      for (const id of ['tileReqSub', 'tileErrSub', 'tileLatSub', 'tile4Sub']) set(id, '');
      set('tile4Label', T('tile.tunnels'));
      return;
    }
    set('tileReq', QN.number(f.requests, L));
    set('tileReqSub', perMinute());
    set('tileErr', QN.errorRate(f.requests, f.errors, L));
    set('tileErrSub', T('tile.errCount', { n: QN.number(f.errors, L) }));
    set('tileLat', `${Math.round(f.p95)} ms`);
    set('tileLatSub', T('tile.p50', { ms: Math.round(f.p50) }));
    if (f.bytes && (f.bytesIn || f.bytesOut)) {
      set('tile4Label', T('traffic.bytes'));
      set('tile4', QN.bytes(f.bytesIn + f.bytesOut, L));
      set('tile4Sub', `${QN.bytes(f.bytesIn, L)} / ${QN.bytes(f.bytesOut, L)}`);
    } else {
      set('tile4Label', T('tile.tunnels'));
      set('tile4', QN.number(S.entries.length, L));
      set('tile4Sub', '');
    }
  }

  // Called for each request record while the overview is current.
  function refreshPerMinute() {
    const sub = QN.$('tileReqSub');
    if (!sub.textContent) return;
    QN.setText(sub, perMinute());
  }

  function renderDevicePills() {
    QN.setPill(QN.$('termPill'), S.sw.noTerminal ? '' : 'ok', T(S.sw.noTerminal ? 'nt.off' : 'nt.on'));
    QN.setPill(QN.$('screenPill'), S.sw.noScreen ? '' : 'ok', T(S.sw.noScreen ? 'nt.off' : 'nt.on'));
  }

  const BARS = [['cpu_percent', 'barCpu', 'valCpu'], ['memory_percent', 'barRam', 'valRam'], ['disk_percent', 'barDisk', 'valDisk']];
  function onTelemetry(m) {
    const metrics = QN.isObj(m) ? m : {};
    for (const [field, bar, val] of BARS) {
      // A figure the host could not measure is left out of the sample: it
      // reads "—", never a measured-looking 0 %.
      const measured = typeof metrics[field] === 'number' && Number.isFinite(metrics[field]);
      const pct = measured ? QN.clampPct(metrics[field]) : 0;
      QN.$(bar).style.width = `${pct}%`;
      QN.$(bar).classList.toggle('hot', pct >= 85);
      QN.setText(QN.$(val), measured ? `${Math.round(pct)}%` : '—');
    }
  }

  function resetBars() {
    for (const [, bar, val] of BARS) {
      QN.$(bar).style.width = '0%';
      QN.$(bar).classList.remove('hot');
      QN.setText(QN.$(val), '—');
    }
  }

  QN.renderAll = function () {
    const svc = S.svc;
    S.svcCardVisible = svc.found === true && !QN.isLive(S.status);
    S.serviceMode = S.svcCardVisible && svc.takeover !== true;
    S.entries = S.serviceMode ? QN.fromService(svc) : QN.fromStatus(S.status);
    renderSidePill();
    renderServerLine();
    renderHero();
    renderButtons();
    renderChips();
    renderServiceCard();
    renderOverviewTunnels();
    QN.tunnels.renderPage();
    renderTiles();
    renderDevicePills();
    QN.share.renderCard();
    if (S.flyout.open) QN.flyout.render();
  };

  async function loadServiceState() {
    try {
      if (QN.bridge.has('GetInstallInfo')) S.install = await QN.bridge.call('GetInstallInfo');
      const st = await QN.bridge.call('GetServiceState');
      S.svc = QN.isObj(st) ? st : { found: false };
    } catch (e) {
      /* the page keeps what it has */
    }
    QN.renderAll();
  }
  QN.loadServiceState = loadServiceState;

  function onStatus(st) {
    const prev = QN.stateOf(S.status);
    S.status = QN.isObj(st) ? st : null;
    QN.clearBusy();
    QN.renderAll();
    if (QN.stateOf(S.status) !== prev) {
      QN.share.refreshTarget();
      QN.net.statusChanged();
      QN.settings.reloadDeployIfLoaded();
    }
  }

  function init() {
    QN.$('connBtn').addEventListener('click', connAction);
    QN.$('viewAll').addEventListener('click', () => QN.showPage('tunnels'));
    QN.$('svcRefresh').addEventListener('click', loadServiceState);
    QN.$('svcTakeover').addEventListener('click', async () => {
      await connectionCall('TakeOver');
      await loadServiceState();
    });
    QN.$('svcRelease').addEventListener('click', async () => {
      S.actionError = '';
      await QN.bridge.call('Disconnect').catch(() => {});
      await QN.bridge.call('ReleaseTakeover').catch(() => {});
      await loadServiceState();
    });
  }

  QN.overview = {
    init, onStatus, onTelemetry, resetBars, connAction, connectionCall, connLook, connButtonLook, styleConnButton,
    renderSidePill, refreshPerMinute, renderDevicePills, figures, serverText,
  };
})(globalThis.QN);
