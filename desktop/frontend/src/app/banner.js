/* The banner strip: a list of notices of which only the first is shown. */
(function (QN) {
  const list = [];

  // b: {id, text: () => string, style: 'plain'|'update', icon, actionKey, action}
  function add(b) {
    remove(b.id, true);
    list.push(b);
    render();
  }

  function remove(id, quiet) {
    const i = list.findIndex((b) => b.id === id);
    if (i >= 0) list.splice(i, 1);
    if (!quiet) render();
  }

  function clear() { list.length = 0; render(); }

  function render() {
    const box = QN.$('banner');
    const b = list[0];
    QN.show(box, !!b);
    if (!b) return;
    box.className = `banner${b.style === 'update' ? ' update' : ''}`;
    QN.$('bannerIcon').replaceChildren(QN.icon(b.icon || 'alert'));
    QN.setText(QN.$('bannerText'), b.text());
    const act = QN.$('bannerAction');
    QN.show(act, !!b.actionKey);
    if (b.actionKey) QN.setText(act, QN.tr(b.actionKey));
  }

  function init() {
    QN.$('bannerDismiss').addEventListener('click', () => { if (list[0]) remove(list[0].id); });
    QN.$('bannerAction').addEventListener('click', () => { if (list[0] && list[0].action) list[0].action(); });
  }

  QN.banner = { add, remove, clear, render, init, list };
})(globalThis.QN);
