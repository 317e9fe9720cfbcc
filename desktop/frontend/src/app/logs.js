/* The logs page: live table of the request log, filters, pause, clear and
 * the CSV export. Arrivals cost an insertion; drawing happens at most once
 * per display frame and only while the page is current and live. */
(function (QN) {
  const S = QN.S;
  const T = (k, p) => QN.tr(k, p);

  function filters() {
    return {
      method: QN.$('logMethod').value,
      status: QN.$('logStatus').value,
      search: QN.$('logSearch').value,
      minMs: QN.$('logMinMs').value,
    };
  }

  function renderCount() {
    QN.setText(QN.$('logCount').querySelector('.txt'), T('log.count', { n: QN.number(S.log.count, window.QI18n.getLang()) }));
  }

  function draw() {
    S.redrawPending = false;
    const rows = QN.select(S.log.records, filters(), QN.DRAW);
    const frag = document.createDocumentFragment();
    for (const r of rows) {
      const c = QN.rowCells(r);
      frag.appendChild(QN.el('tr', {}, [
        QN.el('td', { cls: 'mono', text: c.time }),
        QN.el('td', { cls: `mono method ${c.methodClass}`, text: c.method }),
        QN.el('td', { cls: 'mono path', text: c.path, attrs: { title: c.path } }),
        QN.el('td', { cls: `mono status ${c.statusClass}`, text: c.status }),
        QN.el('td', { cls: 'mono num', text: c.duration }),
      ]));
    }
    QN.$('logBody').replaceChildren(frag);
    QN.show(QN.$('logEmpty'), rows.length === 0);
    renderCount();
    renderNotice();
  }

  function onRecord(rec) {
    S.log.add(rec);
    if (S.page === 'logs' && S.mainVisible) {
      if (S.live) {
        if (!S.redrawPending) {
          S.redrawPending = true;
          requestAnimationFrame(draw);
        }
      } else {
        renderCount();
      }
    } else if (S.page === 'overview') {
      QN.overview.refreshPerMinute();
    }
  }

  function renderLiveButton() {
    const b = QN.$('logLive');
    b.replaceChildren(QN.icon(S.live ? 'pause' : 'play'), QN.el('span', { text: T(S.live ? 'log.pause' : 'log.resume') }));
    b.classList.toggle('warn', !S.live);
    b.setAttribute('aria-pressed', S.live ? 'false' : 'true');
  }

  function exportCsv() {
    notice = null;
    renderNotice();
    const text = QN.csvText(QN.select(S.log.records, filters()), T('log.csvHeader'));
    const url = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
    const a = QN.el('a', { attrs: { href: url, download: T('log.csvFile') } });
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }

  // The host says where an export went (or why it did not get there). The
  // line is kept as a key and its values, so a language switch redraws it.
  let notice = null;

  function renderNotice() {
    const line = QN.$('logSaved');
    if (!notice) {
      QN.show(line, false);
      return;
    }
    line.classList.toggle('error', notice.error);
    QN.setText(line, T(notice.key, notice.params));
    QN.show(line, true);
  }

  function onSaved(p) {
    const path = QN.isObj(p) && typeof p.path === 'string' ? p.path : '';
    if (!path) return;
    notice = { key: 'log.csvSaved', params: { path }, error: false };
    renderNotice();
  }

  function onSaveFailed(p) {
    const error = QN.isObj(p) && typeof p.error === 'string' ? p.error : '';
    notice = { key: 'log.csvFailed', params: { error }, error: true };
    renderNotice();
  }

  function clear() {
    S.log.clear();
    draw();
  }

  // Nothing of the last account's log stays on screen.
  function resetForSignOut() {
    notice = null;
    clear();
  }

  function init() {
    for (const id of ['logSearch', 'logMinMs']) QN.$(id).addEventListener('input', draw);
    for (const id of ['logMethod', 'logStatus']) QN.$(id).addEventListener('change', draw);
    QN.$('logLive').addEventListener('click', () => {
      S.live = !S.live;
      renderLiveButton();
      if (S.live) draw();
    });
    QN.$('logClear').addEventListener('click', clear);
    QN.$('logCsv').addEventListener('click', exportCsv);
  }

  QN.logs = { init, draw, onRecord, renderLiveButton, exportCsv, clear, resetForSignOut, filters, onSaved, onSaveFailed };
})(globalThis.QN);
