/* Tunnel entries: the rows every tunnel list shows, built from the agent's
 * status or from a local service's report. */
(function (QN) {
  const str = (v) => (v === null || v === undefined || typeof v === 'object' ? '' : String(v));

  // First match wins: an explicit tcp/udp scheme, an http(s) scheme, a bare
  // host:port (a raw TCP address), else a host name served over HTTPS.
  function fromAddress(raw) {
    const text = str(raw).trim();
    let m = /^(tcp|udp):\/\//i.exec(text);
    if (m) return { url: text, label: text.slice(m[0].length), protocol: m[1].toUpperCase(), openable: false };
    m = /^https?:\/\//i.exec(text);
    if (m) return { url: text, label: text.slice(m[0].length), protocol: 'HTTP', openable: true };
    if (/:[0-9]{1,5}$/.test(text)) return { url: `tcp://${text}`, label: text, protocol: 'TCP', openable: false };
    return { url: `https://${text}`, label: text, protocol: 'HTTP', openable: true };
  }

  const list = (v) => (Array.isArray(v) ? v : []);
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  function fromStatus(status) {
    const out = [];
    for (const tun of list(isObj(status) ? status.tunnels : null)) {
      if (!isObj(tun)) continue;
      for (const host of list(tun.hostnames)) {
        out.push({ ...fromAddress(host), target: str(tun.target) });
      }
    }
    return out;
  }

  const STAT_KEYS = ['requests', 'errors', 'p50_ms', 'p95_ms', 'bytes_in', 'bytes_out'];
  function fromService(svc) {
    const out = [];
    for (const tun of list(isObj(svc) ? svc.tunnels : null)) {
      if (!isObj(tun)) continue;
      const base = fromAddress(str(tun.url) || str(tun.name));
      const protocol = (str(tun.protocol) || base.protocol || 'HTTP').toUpperCase();
      const entry = { ...base, protocol, openable: base.openable && protocol === 'HTTP', target: str(tun.target) };
      if (tun.requests !== undefined && tun.requests !== null) {
        entry.stats = {};
        for (const k of STAT_KEYS) entry.stats[k] = QN.num(tun[k]);
      }
      out.push(entry);
    }
    return out;
  }

  Object.assign(QN, { fromAddress, fromStatus, fromService });
})((globalThis.QN = globalThis.QN || {}));
if (typeof module === 'object' && module.exports) module.exports = globalThis.QN;
