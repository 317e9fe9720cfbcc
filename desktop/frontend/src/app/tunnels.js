/* Tunnel rows (overview, tunnels page, flyout) with their copy and open
 * buttons, and the tunnels page's table. */
(function (QN) {
  const T = (k, p) => QN.tr(k, p);

  function tag(protocol) {
    const cls = protocol === 'HTTP' ? 'info' : protocol === 'TCP' || protocol === 'UDP' ? 'warn' : '';
    return QN.el('span', { cls: `tag ${cls}`, text: protocol });
  }

  async function copy(btn, url) {
    let ok = false;
    try {
      const err = await QN.bridge.call('CopyClipboard', url);
      ok = !err;
    } catch (e) {
      try {
        await navigator.clipboard.writeText(url);
        ok = true;
      } catch (e2) {
        ok = false;
      }
    }
    if (!ok) return;
    btn.classList.add('copied');
    btn.setAttribute('title', T('tunnels.copied'));
    QN.announce(T('tunnels.copied'));
    setTimeout(() => {
      btn.classList.remove('copied');
      btn.setAttribute('title', T('tunnels.copy'));
    }, QN.TIMINGS.copiedMs);
  }

  function actions(entry) {
    const copyBtn = QN.el('button', {
      cls: 'btn icon-only small copy-btn',
      attrs: { title: T('tunnels.copy'), 'aria-label': T('tunnels.copyAria', { url: entry.url }) },
    }, [QN.icon('copy')]);
    copyBtn.addEventListener('click', () => copy(copyBtn, entry.url));
    let openBtn;
    if (entry.openable) {
      openBtn = QN.el('button', {
        cls: 'btn icon-only small open-btn',
        attrs: { title: T('tunnels.open'), 'aria-label': T('tunnels.openAria', { url: entry.url }) },
      }, [QN.icon('open')]);
      openBtn.addEventListener('click', () => QN.bridge.call('OpenBrowser', entry.url).catch(() => {}));
    } else {
      openBtn = QN.el('span', { cls: 'btn-space', attrs: { 'aria-hidden': 'true' } });
    }
    return QN.el('span', { cls: 'row-buttons' }, [copyBtn, openBtn]);
  }

  // One compact row: tag, label, "→ target" and the buttons.
  function row(entry, withTarget) {
    const label = QN.el('span', { cls: 'tun-label mono', text: entry.label, attrs: { title: entry.label } });
    const parts = [tag(entry.protocol), label];
    if (withTarget) {
      parts.push(QN.el('span', { cls: 'tun-target mono', text: `→ ${entry.target || T('tunnels.localService')}` }));
    }
    parts.push(actions(entry));
    return QN.el('div', { cls: 'tun-row' }, parts);
  }

  // The empty text of every tunnel list: the service's own in service mode,
  // else the dictionary's markup text.
  function emptyText(flyout) {
    const p = QN.el('p', { cls: 'empty' });
    if (QN.S.serviceMode) p.textContent = T('svc.noTunnels');
    else if (flyout) p.textContent = T('fly.noTunnels');
    else p.innerHTML = T('tunnels.empty');
    return p;
  }

  function renderPage() {
    const S = QN.S;
    const n = S.entries.length;
    QN.setText(QN.$('tunCount'), n ? T('tunnels.countOpen', { n: QN.number(n, window.QI18n.getLang()) }) : '');
    const wrap = QN.$('tunTableWrap');
    if (!n) {
      wrap.replaceChildren(emptyText(false));
      return;
    }
    const lang = window.QI18n.getLang();
    const withStats = S.entries.some((e) => e.stats);
    const head = [T('tunnels.colAddress'), T('tunnels.colType'), T('tunnels.colTarget')];
    if (withStats) head.push(T('traffic.requests'), T('traffic.errors'), T('traffic.p95'));
    const thead = QN.el('thead', {}, [QN.el('tr', {}, [
      ...head.map((h, i) => QN.el('th', { cls: i > 2 ? 'num' : '', text: h })),
      QN.el('th', {}, [QN.el('span', { cls: 'sr-only', text: T('tunnels.colActions') })]),
    ])]);
    const body = QN.el('tbody');
    for (const e of S.entries) {
      const cells = [
        QN.el('td', { cls: 'mono addr', text: e.label }),
        QN.el('td', {}, [tag(e.protocol)]),
        QN.el('td', { cls: 'mono subdued', text: e.target || T('tunnels.localService') }),
      ];
      if (withStats) {
        const s = e.stats;
        cells.push(QN.el('td', { cls: 'num mono', text: s ? QN.number(s.requests, lang) : '—' }));
        cells.push(QN.el('td', { cls: 'num mono', text: s ? QN.number(s.errors, lang) : '—' }));
        cells.push(QN.el('td', { cls: 'num mono', text: s ? `${Math.round(s.p95_ms)} ms` : '—' }));
      }
      cells.push(QN.el('td', { cls: 'actions' }, [actions(e)]));
      body.appendChild(QN.el('tr', {}, cells));
    }
    const region = QN.el('div', { cls: 'table-region', attrs: { tabindex: '0', role: 'region', 'aria-label': T('tunnels.list') } },
      [QN.el('table', { cls: 'tun-table' }, [thead, body])]);
    wrap.replaceChildren(region);
  }

  QN.tunnels = { tag, row, actions, emptyText, renderPage, copy };
})(globalThis.QN);
