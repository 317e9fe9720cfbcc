/* The network page: the full network layer's switch and state, whether a
 * background service is present, and the reachable peers. Every value from
 * the host goes in as text. */
(function (QN) {
  const T = (k, p) => QN.tr(k, p);
  const R = QN.netRules;
  // The private network's name-service zone.
  QN.NET_DNS_ZONE = 'quarno.internal';
  QN.TIMINGS.netPollMs = 5000;

  // A poll that runs `tick` every `ms` while `when` holds; started once.
  QN.netPoller = function (ms, when, tick) {
    let timer = 0;
    return {
      start() {
        if (timer) return false;
        timer = setInterval(() => { if (when()) tick(); }, ms);
        return true;
      },
      stop() {
        clearInterval(timer);
        timer = 0;
      },
      running: () => timer !== 0,
    };
  };

  const st = { view: null, busy: false, built: false };

  const TEMPLATE = `
    <div class="net-top">
      <div class="frame" id="ntFrame">
        <div class="frame-head"><h3 class="frame-title"><i data-icon="globe"></i><span data-i18n="nt.title"></span></h3>
          <span id="ntPill" class="pill"><span class="dot"></span><span class="txt"></span></span></div>
        <p class="hint" data-i18n-html="nt.desc"></p>
        <button id="ntToggle" class="btn primary" disabled></button>
        <div id="ntDetails" class="cells" hidden>
          <div><div class="cell-label" data-i18n="nt.ip"></div><div id="ntIP" class="cell-value mono"></div></div>
          <div><div class="cell-label" data-i18n="nt.pool"></div><div id="ntPool" class="cell-value mono"></div></div>
          <div><div class="cell-label" data-i18n="nt.iface"></div><div id="ntIface" class="cell-value mono"></div></div>
          <div><div class="cell-label" data-i18n="nt.dns"></div><div id="ntDNS" class="cell-value mono"></div></div>
        </div>
        <p id="ntError" class="error-line" role="alert" hidden></p>
        <p id="ntDetail" class="hint" hidden></p>
        <p id="ntHint" class="hint" hidden></p>
      </div>
      <div class="frame" id="bgFrame">
        <div class="frame-head"><h3 class="frame-title"><i data-icon="server"></i><span data-i18n="bg.title"></span></h3>
          <span id="bgPill" class="pill"><span class="dot"></span><span class="txt"></span></span></div>
        <p class="hint" data-i18n="bg.desc"></p>
      </div>
    </div>
    <div class="frame" id="peersFrame">
      <div class="frame-head"><h3 class="frame-title" data-i18n="peers.title"></h3><span id="peersCount" class="hint"></span></div>
      <div id="peersWrap"></div>
    </div>`;

  function build() {
    if (st.built) return;
    const root = QN.$('networkRoot');
    if (!root) return;
    root.innerHTML = TEMPLATE;
    QN.fillIcons(root);
    window.QI18n.apply(root);
    QN.$('ntToggle').addEventListener('click', toggle);
    st.built = true;
  }

  // A toggle that cannot act is not shown at all, so nothing on the page
  // looks like it could turn the layer on when nothing can; while a switch
  // runs it stays, disabled, with its progress label.
  function setToggle(label, primary, disabled, shown) {
    const b = QN.$('ntToggle');
    QN.setText(b, label);
    b.classList.toggle('primary', primary);
    b.disabled = disabled;
    QN.show(b, shown);
  }

  function peersTable(peers) {
    const wrap = QN.$('peersWrap');
    QN.setText(QN.$('peersCount'), peers.length ? T('peers.count', { n: peers.length }) : '');
    if (!peers.length) {
      wrap.replaceChildren(QN.el('p', { cls: 'empty', text: T('peers.empty') }));
      return;
    }
    const head = QN.el('thead', {}, [QN.el('tr', {}, [
      QN.el('th', { text: T('peers.device') }), QN.el('th', { text: T('peers.address') }),
      QN.el('th', { text: T('peers.path') }), QN.el('th', { cls: 'num', text: T('peers.latency') }),
    ])]);
    const body = QN.el('tbody');
    for (const p of peers) {
      let tag;
      if (!p.online) tag = QN.el('span', { cls: 'tag', text: T('nt.peerOffline') });
      else if (p.path === 'direct') tag = QN.el('span', { cls: 'tag ok', text: T('nt.peerDirect') });
      else tag = QN.el('span', { cls: 'tag', text: T('nt.peerRelay') });
      body.appendChild(QN.el('tr', {}, [
        QN.el('td', { text: String(p.name || '') }), QN.el('td', { cls: 'mono', text: String(p.ip || '') }),
        QN.el('td', {}, [tag]), QN.el('td', { cls: 'num mono', text: R.peerLatency(p) }),
      ]));
    }
    wrap.replaceChildren(QN.el('table', { cls: 'tun-table peers-table' }, [head, body]));
  }

  function render() {
    build();
    const v = st.view;
    if (!v) return;
    // This app's connection has no private network: the page says why, as the
    // shares page does, and offers nothing to switch.
    const idle = QN.agentTexts.netIdle(v);
    const ok = !idle && R.usable(v);
    if (v.active) QN.setPill(QN.$('ntPill'), 'ok', T('nt.on'));
    else if (idle) QN.setPill(QN.$('ntPill'), '', T('nt.off'));
    else if (!ok) QN.setPill(QN.$('ntPill'), 'bad', T(v.need_elevation ? 'nt.noAccess' : 'nt.noService'));
    else QN.setPill(QN.$('ntPill'), '', T('nt.off'));
    if (!st.busy) {
      const disabled = !ok || (!v.active && v.ok && !v.server_tun);
      setToggle(T(v.active ? 'nt.btnOff' : 'nt.btnOn'), !v.active, disabled, !disabled);
    }
    const details = v.active || (ok && !!v.ip);
    QN.show(QN.$('ntDetails'), details);
    if (details) {
      const val = (s) => (typeof s === 'string' && s ? s : '—');
      QN.setText(QN.$('ntIP'), val(v.ip));
      QN.setText(QN.$('ntPool'), val(v.pool));
      QN.setText(QN.$('ntIface'), val(v.interface));
      QN.setText(QN.$('ntDNS'), R.dnsCell(v, T, QN.NET_DNS_ZONE));
    }
    QN.setPill(QN.$('bgPill'), v.service_found ? 'ok' : '', T(v.service_found ? 'bg.installed' : 'bg.missing'));
    peersTable(Array.isArray(v.peers) ? v.peers.filter(QN.isObj) : []);
    const err = idle ? T(idle.key, idle.params) : R.netErrorLine(v, T);
    QN.setText(QN.$('ntError'), err);
    QN.show(QN.$('ntError'), !!err);
    const detail = idle ? idle.detail : '';
    QN.setText(QN.$('ntDetail'), detail);
    QN.show(QN.$('ntDetail'), !!detail);
    const hint = typeof v.hint === 'string' ? v.hint : '';
    QN.setText(QN.$('ntHint'), hint);
    QN.show(QN.$('ntHint'), !!hint);
  }

  async function refresh() {
    if (st.busy || !QN.bridge.has('NetTunStatus')) return;
    try {
      const v = await QN.bridge.call('NetTunStatus');
      if (!QN.isObj(v) || st.busy) return;
      st.view = v;
      render();
    } catch (e) { /* a failed poll changes nothing */ }
  }

  async function toggle() {
    const v = st.view;
    if (!v || st.busy) return;
    st.busy = true;
    setToggle(T(v.active ? 'nt.closing' : 'nt.opening'), !v.active, true, true);
    try {
      const next = await QN.bridge.call(v.active ? 'NetTunDown' : 'NetTunUp');
      if (QN.isObj(next)) st.view = next;
    } catch (e) {
      st.view = { ...v, error: QN.bridge.errText(e) };
    }
    st.busy = false;
    render();
  }

  const poll = QN.netPoller(QN.TIMINGS.netPollMs, () => QN.S.mainVisible, () => refresh());
  function start() { if (poll.start()) refresh(); }
  const stop = () => poll.stop();

  function reset() {
    build();
    stop();
    st.view = null;
    st.busy = false;
    QN.setPill(QN.$('ntPill'), '', T('nt.off'));
    QN.setPill(QN.$('bgPill'), '', '—');
    for (const id of ['ntDetails', 'ntError', 'ntDetail', 'ntHint']) QN.show(QN.$(id), false);
    peersTable([]);
    setToggle(T('nt.btnOn'), true, true, false);
  }

  // A language change: draw again and ask for a fresh view.
  function relang() {
    build();
    if (st.view) {
      render();
      refresh();
    } else if (!poll.running()) {
      QN.setPill(QN.$('ntPill'), '', T('nt.off'));
    }
  }

  QN.netPage = { start, stop, reset, relang, refresh, state: st };
})(globalThis.QN);
