/* Small page helpers and the icon set. Text from outside always goes in as
 * text (textContent); markup is written only by the dictionary for its own
 * markup keys. */
(function (QN) {
  const $ = (id) => document.getElementById(id);

  function show(el, on) { if (el) el.hidden = !on; }

  function setText(el, s) { if (el && el.textContent !== s) el.textContent = s; }

  // el('span', {cls: 'x', text: 'y', attrs: {title: 'z'}}, [children])
  function el(tag, opts, children) {
    const n = document.createElement(tag);
    const o = opts || {};
    if (o.cls) n.className = o.cls;
    if (o.text !== undefined) n.textContent = o.text;
    if (o.attrs) for (const [k, v] of Object.entries(o.attrs)) n.setAttribute(k, v);
    if (o.on) for (const [k, v] of Object.entries(o.on)) n.addEventListener(k, v);
    for (const c of children || []) if (c) n.appendChild(c);
    return n;
  }

  const ICONS = {
    house: 'M3 11 12 4l9 7M5 10v10h5v-6h4v6h5V10',
    arch: 'M4 20V11a8 8 0 0 1 16 0v9M8 20v-8a4 4 0 0 1 8 0v8',
    globe: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9M12 3C9.5 5.5 8.2 8.5 8.2 12s1.3 6.5 3.8 9',
    nodes: 'M6 6a2.5 2.5 0 1 0 0 .1M18 6a2.5 2.5 0 1 0 0 .1M12 18a2.5 2.5 0 1 0 0 .1M8 7.5l3 8M16 7.5l-3 8M8.5 6h7',
    lines: 'M4 6h16M4 10h16M4 14h10M4 18h13',
    gear: 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM19 12l2-1-1-3-2 .3-1.4-1.4L17 5l-3-1-1 2h-2l-1-2-3 1 .4 2L6 8.4 4 8l-1 3 2 1v0l-2 1 1 3 2-.3 1.4 1.4L7 19l3 1 1-2h2l1 2 3-1-.4-2 1.4-1.4 2 .4 1-3-2-1z',
    copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
    open: 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
    power: 'M12 3v8M6.3 7a8 8 0 1 0 11.4 0',
    share: 'M12 15V3M7 8l5-5 5 5M5 13v7h14v-7',
    download: 'M12 3v12M7 10l5 5 5-5M5 19h14',
    shield: 'M12 3 4 6v6c0 4.5 3.4 8.3 8 9 4.6-.7 8-4.5 8-9V6zM8.5 12l2.5 2.5 4.5-5',
    server: 'M4 4h16v6H4zM4 14h16v6H4zM8 7h.01M8 17h.01',
    chip: 'M7 7h10v10H7zM10 3v4M14 3v4M10 17v4M14 17v4M3 10h4M3 14h4M17 10h4M17 14h4',
    folder: 'M3 6h6l2 2h10v11H3z',
    search: 'M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM21 21l-5-5',
    pause: 'M8 5v14M16 5v14',
    play: 'M7 4l13 8-13 8z',
    terminal: 'M4 5h16v14H4zM7 9l3 3-3 3M12 15h5',
    screen: 'M3 4h18v12H3zM8 20h8M12 16v4',
    signout: 'M10 4H4v16h6M16 8l4 4-4 4M9 12h11',
    bin: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13',
    alert: 'M12 3 2 20h20zM12 10v4M12 17h.01',
    min: 'M5 12h14',
    max: 'M5 5h14v14H5z',
    restore: 'M8 8h11v11H8zM5 16V5h11',
    close: 'M6 6l12 12M18 6 6 18',
  };

  function icon(name) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    svg.dataset.icon = name;
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', ICONS[name] || '');
    svg.appendChild(p);
    return svg;
  }

  function fillIcons(root) {
    for (const holder of (root || document).querySelectorAll('i[data-icon]')) {
      holder.replaceWith(icon(holder.dataset.icon));
    }
  }

  // A pill: span.pill with span.dot and span.txt; cls is '', ok, warn or bad.
  function setPill(pill, cls, text) {
    if (!pill) return;
    pill.className = `pill${cls ? ` ${cls}` : ''}`;
    setText(pill.querySelector('.txt'), text);
    if (pill.hasAttribute('title') || pill.id === 'sidePill') pill.setAttribute('title', text);
  }

  function announce(text) {
    const live = $('announce');
    if (!live) return;
    live.textContent = '';
    // A fresh node so a repeated announcement is read again.
    live.appendChild(document.createTextNode(text));
  }

  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  Object.assign(QN, { $, show, setText, el, icon, fillIcons, setPill, announce, isObj });
})(globalThis.QN);
