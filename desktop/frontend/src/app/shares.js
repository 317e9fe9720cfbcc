/* The shares page: own shares with their form, the shares offered to this
 * device, and the local access listeners. App does every check and gives
 * every error text; the page sends what was typed. Names, owners, devices
 * and errors from the host always go in as text. */
(function (QN) {
  const T = (k, p) => QN.tr(k, p);
  const R = QN.netRules;
  QN.TIMINGS.sharesPollMs = 3000;

  const st = { view: null, drawn: '', busy: false, again: false, persist: false, built: false };

  const TEMPLATE = `
    <div id="nsStatus" class="frame ns-status" hidden>
      <span id="nsStatusPill" class="pill"><span class="dot"></span><span class="txt"></span></span>
      <span id="nsStatusText"></span>
      <button id="nsConnect" class="btn primary small" data-i18n="conn.connect" hidden></button>
    </div>
    <div class="frame" id="nsMine">
      <div class="frame-head"><h3 class="frame-title"><i data-icon="share"></i><span data-i18n="ns.mineTitle"></span></h3><span id="nsMineCount" class="hint"></span></div>
      <p class="hint" data-i18n="ns.mineDesc"></p>
      <div class="ns-form fields">
        <label class="field"><span data-i18n="ns.fPort"></span><input id="nsPort" class="input mono ns-w110" type="text" inputmode="numeric" maxlength="5" placeholder="5432"></label>
        <label class="field"><span data-i18n="ns.fProto"></span><select id="nsProto" class="input ns-w96"><option value="tcp">TCP</option><option value="udp">UDP</option></select></label>
        <label class="field"><span data-i18n="ns.fName"></span><input id="nsName" class="input ns-w170" type="text" data-i18n-ph="ns.fNamePh"></label>
        <label class="field"><span data-i18n="ns.fExpires"></span><input id="nsExpires" class="input ns-w130" type="text" list="nsExpiresList" data-i18n-ph="ns.fExpiresPh"></label>
        <datalist id="nsExpiresList"><option value="1h"><option value="4h"><option value="24h"><option value="168h"></datalist>
      </div>
      <label class="field ns-wide"><span data-i18n="ns.fTo"></span><input id="nsTo" class="input" type="text" data-i18n-ph="ns.fToPh"></label>
      <div id="nsChips" class="chips"></div>
      <p class="hint" data-i18n="ns.fToHint"></p>
      <div class="ns-form ns-between">
        <label class="check"><input id="nsPersist" type="checkbox"><span data-i18n="ns.persist"></span></label>
        <button id="nsCreate" class="btn primary"><i data-icon="share"></i><span data-i18n="ns.create"></span></button>
      </div>
      <p id="nsPersistHint" class="hint"></p>
      <p id="nsCreateError" class="error-line" role="alert" hidden></p>
      <div id="nsMineTable"></div>
      <p id="nsMineEmpty" class="empty" data-i18n="ns.mineEmpty" hidden></p>
      <p id="nsWarn" class="error-line" hidden></p>
    </div>
    <div class="frame" id="nsTheirs">
      <div class="frame-head"><h3 class="frame-title"><i data-icon="download"></i><span data-i18n="ns.theirsTitle"></span></h3><span id="nsTheirsCount" class="hint"></span></div>
      <div id="nsTheirsTable"></div>
      <p id="nsTheirsEmpty" class="empty" hidden></p>
      <p class="hint" data-i18n="ns.bindDesc"></p>
      <div class="ns-form fields">
        <label class="field ns-grow"><span data-i18n="ns.fTarget"></span><input id="nsTarget" class="input" type="text" placeholder="db"></label>
        <label class="field"><span data-i18n="ns.fLocal"></span><input id="nsLocal" class="input mono ns-w110" type="text" inputmode="numeric" maxlength="5" data-i18n-ph="ns.fLocalPh"></label>
        <button id="nsBind" class="btn primary"><i data-icon="download"></i><span data-i18n="ns.bind"></span></button>
      </div>
      <p id="nsBindError" class="error-line" role="alert" hidden></p>
      <div class="label-sm" data-i18n="ns.bindsTitle"></div>
      <div id="nsBindsTable"></div>
      <p id="nsBindsEmpty" class="empty" data-i18n="ns.bindsEmpty"></p>
      <p class="hint" data-i18n="ns.bindNote"></p>
    </div>`;

  const list = (v) => (Array.isArray(v) ? v.filter(QN.isObj) : []);
  const s = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

  function line(id, text) {
    QN.setText(QN.$(id), text);
    QN.show(QN.$(id), !!text);
  }

  function build() {
    if (st.built) return;
    const root = QN.$('sharesRoot');
    if (!root) return;
    root.innerHTML = TEMPLATE;
    QN.fillIcons(root);
    window.QI18n.apply(root);
    QN.$('nsCreate').addEventListener('click', create);
    QN.$('nsBind').addEventListener('click', open);
    QN.$('nsConnect').addEventListener('click', () => QN.$('connBtn').click());
    QN.$('nsPersist').addEventListener('change', (e) => {
      if (st.view && st.view.persist_forced) return;
      st.persist = e.target.checked;
      persistHint();
    });
    for (const id of ['nsPort', 'nsName', 'nsTo', 'nsExpires']) {
      QN.$(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') create(); });
    }
    for (const id of ['nsTarget', 'nsLocal']) {
      QN.$(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
    }
    st.built = true;
  }

  function persistHint() {
    const forced = !!(st.view && st.view.persist_forced);
    const hint = QN.$('nsPersistHint');
    QN.setText(hint, T(forced ? 'ns.persistForced' : 'ns.tempHint'));
    QN.show(hint, forced || !QN.$('nsPersist').checked);
  }

  function pathCell(path) {
    const tag = R.pathTag(path);
    return tag ? QN.el('span', { cls: `tag ${tag.cls}`, text: T(tag.key) }) : QN.el('span', { text: '—' });
  }

  function protoTag(proto) {
    return QN.el('span', { cls: 'tag warn', text: (s(proto) || 'tcp').toUpperCase() });
  }

  function endText(unix) {
    return unix ? R.dateText(unix, window.QI18n.getLang()) : '';
  }

  function table(heads, rows) {
    const head = QN.el('thead', {}, [QN.el('tr', {}, heads.map((h) => (typeof h === 'string'
      ? QN.el('th', { text: h }) : QN.el('th', {}, [QN.el('span', { cls: 'sr-only', text: h.hidden })]))))]);
    return QN.el('table', { cls: 'tun-table ns-table' }, [head, QN.el('tbody', {}, rows)]);
  }

  function mineRows(shares) {
    return shares.map((sh) => {
      const name = [QN.el('span', { text: s(sh.name) })];
      if (sh.life === 'persistent' || sh.life === 'temporary') {
        name.push(QN.el('span', { cls: 'tag small', text: T(sh.life === 'persistent' ? 'ns.persistent' : 'ns.temporary') }));
      }
      const toText = Array.isArray(sh.to) && sh.to.length ? sh.to.map(s).join(', ') : T('ns.peersN', { n: Number(sh.peers) || 0 });
      const del = QN.el('button', {
        cls: 'btn icon-only small ns-delete',
        attrs: { title: T('ns.delete'), 'aria-label': T('ns.deleteAria', { name: s(sh.name) }) },
      }, [QN.icon('bin')]);
      del.addEventListener('click', () => remove(s(sh.id)));
      return QN.el('tr', {}, [
        QN.el('td', {}, name),
        QN.el('td', { cls: 'mono' }, [protoTag(sh.proto), QN.el('span', { text: ` ${s(sh.port)}` })]),
        QN.el('td', { text: toText, attrs: { title: toText } }),
        QN.el('td', { text: sh.expires_unix ? endText(sh.expires_unix) : T('ns.noExpiry') }),
        QN.el('td', {}, [pathCell(sh.path)]),
        QN.el('td', { cls: 'actions' }, [del]),
      ]);
    });
  }

  function theirsRows(access) {
    return access.map((a) => {
      const name = [QN.el('span', { text: s(a.name) })];
      for (const b of Array.isArray(a.bound) ? a.bound : []) name.push(QN.el('span', { cls: 'tag ok', text: `→ ${s(b)}` }));
      const owner = QN.el('span', { cls: `pill${a.online ? ' ok' : ''}` }, [QN.el('span', { cls: 'dot' }), QN.el('span', { cls: 'txt', text: s(a.owner) })]);
      const path = a.online ? [pathCell(a.path)] : [QN.el('span', { text: '—' })];
      if (a.online && Number(a.rtt_ms)) path.push(QN.el('span', { cls: 'mono subdued', text: ` ${Number(a.rtt_ms)} ms` }));
      const pick = QN.el('button', {
        cls: 'btn small ns-pick', text: T('ns.pick'), attrs: { 'aria-label': T('ns.pickAria', { name: s(a.name) }) },
      });
      pick.addEventListener('click', () => {
        QN.$('nsTarget').value = s(a.name);
        QN.$('nsLocal').value = '';
        QN.$('nsLocal').setAttribute('placeholder', s(a.port));
        QN.$('nsLocal').focus();
      });
      return QN.el('tr', {}, [
        QN.el('td', {}, name), QN.el('td', {}, [owner]),
        QN.el('td', { cls: 'mono' }, [protoTag(a.proto), QN.el('span', { text: ` ${s(a.port)}` })]),
        QN.el('td', {}, path), QN.el('td', { text: a.expires_unix ? endText(a.expires_unix) : '—' }),
        QN.el('td', { cls: 'actions' }, [pick]),
      ]);
    });
  }

  function bindRows(binds) {
    return binds.map((b) => {
      const local = [QN.el('span', { cls: 'mono', text: s(b.local) })];
      if (b.error) local.push(QN.el('div', { cls: 'error-line ns-bind-error', text: s(b.error) }));
      const copyBtn = QN.el('button', {
        cls: 'btn icon-only small copy-btn', attrs: { title: T('tunnels.copy'), 'aria-label': T('tunnels.copy') },
      }, [QN.icon('copy')]);
      copyBtn.addEventListener('click', () => QN.tunnels.copy(copyBtn, s(b.local)));
      const close = QN.el('button', { cls: 'btn small ns-close', text: T('ns.close') });
      close.addEventListener('click', () => closeAccess(s(b.local)));
      return QN.el('tr', {}, [
        QN.el('td', { text: s(b.target) }), QN.el('td', {}, local), QN.el('td', { cls: 'actions' }, [copyBtn, close]),
      ]);
    });
  }

  function render(force) {
    build();
    const v = st.view;
    if (!v) return;
    const live = QN.isLive(QN.S.status);
    const key = JSON.stringify(v) + (live ? '|live' : '|off');
    if (key === st.drawn && !force) return;
    st.drawn = key;
    const off = !v.ok;

    QN.show(QN.$('nsStatus'), off);
    if (off) {
      const pill = R.shareReasonPill(v);
      QN.setPill(QN.$('nsStatusPill'), pill.cls, T(pill.key));
      QN.setText(QN.$('nsStatusText'), R.shareReasonText(v, T));
      QN.show(QN.$('nsConnect'), v.reason === 'connect' && !live);
    }
    QN.$('nsCreate').disabled = off;
    QN.$('nsBind').disabled = off;

    const box = QN.$('nsPersist');
    box.disabled = !!v.persist_forced;
    box.checked = v.persist_forced ? true : st.persist;
    persistHint();

    const chips = ['group:everyone', ...(Array.isArray(v.devices) ? v.devices : []).map((d) => `device:${s(d)}`)];
    QN.$('nsChips').replaceChildren(...chips.map((c) => {
      const chip = QN.el('button', { cls: 'chip', text: c, attrs: { type: 'button' } });
      chip.addEventListener('click', () => {
        const field = QN.$('nsTo');
        field.value = R.mergeRecipient(field.value, c);
        field.focus();
      });
      return chip;
    }));

    const shares = list(v.shares);
    QN.setText(QN.$('nsMineCount'), v.mode === 'service' ? T('ns.viaService') : shares.length ? T('ns.count', { n: shares.length }) : '');
    QN.$('nsMineTable').replaceChildren(...(shares.length
      ? [table([T('ns.colName'), T('ns.colPort'), T('ns.colTo'), T('ns.colExpires'), T('peers.path'), { hidden: T('tunnels.colActions') }], mineRows(shares))] : []));
    QN.show(QN.$('nsMineEmpty'), !shares.length && !off);
    const warn = (Array.isArray(v.warn) ? v.warn : []).map(s);
    line('nsWarn', warn.length ? T('ns.warnRestore', { list: warn.join('; ') }) : '');

    const access = list(v.access);
    QN.setText(QN.$('nsTheirsCount'), access.length ? T('ns.count', { n: access.length }) : '');
    QN.$('nsTheirsTable').replaceChildren(...(access.length
      ? [table([T('ns.colShare'), T('ns.colOwner'), T('ns.colPort'), T('peers.path'), T('ns.colExpires'), { hidden: T('ns.pick') }], theirsRows(access))] : []));
    QN.setText(QN.$('nsTheirsEmpty'), T(v.can_list ? 'ns.theirsEmpty' : 'ns.theirsNoList'));
    QN.show(QN.$('nsTheirsEmpty'), !access.length && !off);

    const binds = list(v.binds);
    QN.$('nsBindsTable').replaceChildren(...(binds.length
      ? [table([T('ns.colShare'), T('ns.colLocal'), { hidden: T('tunnels.colActions') }], bindRows(binds))] : []));
    QN.show(QN.$('nsBindsEmpty'), !binds.length);
  }

  async function refresh() {
    if (st.busy) {
      st.again = true;
      return;
    }
    st.busy = true;
    try {
      const v = await QN.bridge.call('NetShareState');
      if (QN.isObj(v)) {
        st.view = v;
        render(false);
      }
    } catch (e) { /* a failed poll changes nothing */ }
    st.busy = false;
    if (st.again) {
      st.again = false;
      refresh();
    }
  }

  const enableAgain = (id) => { QN.$(id).disabled = !(st.view && st.view.ok); };
  const result = (r) => (QN.isObj(r) ? r : { ok: false, error: '' });

  async function create() {
    line('nsCreateError', '');
    QN.$('nsCreate').disabled = true;
    const req = {
      port: R.sharePortOf(QN.$('nsPort').value), proto: QN.$('nsProto').value, name: QN.$('nsName').value,
      to: QN.$('nsTo').value, expires: QN.$('nsExpires').value, persist: QN.$('nsPersist').checked,
    };
    const r = result(await QN.bridge.callOr((e) => ({ ok: false, error: QN.bridge.errText(e) }), 'NetShareCreate', req));
    enableAgain('nsCreate');
    if (!r.ok) {
      line('nsCreateError', s(r.error));
      return;
    }
    QN.$('nsPort').value = '';
    QN.$('nsName').value = '';
    QN.announce(T('ns.created', { name: s(r.share && r.share.name) }));
    refresh();
  }

  async function remove(id) {
    line('nsCreateError', '');
    const r = result(await QN.bridge.callOr((e) => ({ ok: false, error: QN.bridge.errText(e) }), 'NetShareDelete', id));
    if (!r.ok) {
      line('nsCreateError', s(r.error));
      return;
    }
    QN.announce(T('ns.deleted', { name: s(r.share && r.share.name) }));
    refresh();
  }

  async function open() {
    const target = QN.$('nsTarget').value.trim();
    const port = R.localPortOf(QN.$('nsLocal').value);
    line('nsBindError', '');
    QN.$('nsBind').disabled = true;
    const r = result(await QN.bridge.callOr((e) => ({ ok: false, error: QN.bridge.errText(e) }), 'NetAccessOpen', target, port));
    enableAgain('nsBind');
    if (!r.ok) {
      line('nsBindError', s(r.error));
      return;
    }
    QN.$('nsTarget').value = '';
    QN.$('nsLocal').value = '';
    QN.$('nsLocal').setAttribute('placeholder', T('ns.fLocalPh'));
    QN.announce(T('ns.bound', { target, local: s(r.local) }));
    refresh();
  }

  async function closeAccess(local) {
    line('nsBindError', '');
    const r = result(await QN.bridge.callOr((e) => ({ ok: false, error: QN.bridge.errText(e) }), 'NetAccessClose', local));
    if (!r.ok) {
      line('nsBindError', s(r.error));
      return;
    }
    refresh();
  }

  function current() { return QN.S.page === 'shares' && QN.S.mainVisible; }

  const poll = QN.netPoller(QN.TIMINGS.sharesPollMs, current, () => refresh());
  const start = () => { poll.start(); };
  const stop = () => poll.stop();

  function reset() {
    build();
    stop();
    st.view = null;
    st.drawn = '';
    st.busy = false;
    st.again = false;
    for (const id of ['nsCreateError', 'nsBindError', 'nsStatus', 'nsWarn']) QN.show(QN.$(id), false);
    for (const id of ['nsPort', 'nsName', 'nsTo', 'nsExpires', 'nsTarget', 'nsLocal']) QN.$(id).value = '';
  }

  QN.sharesPage = {
    start, stop, reset, refresh, render,
    enter() { refresh(); },
    statusChanged() { if (QN.S.page === 'shares') refresh(); },
    state: st,
  };
})(globalThis.QN);
