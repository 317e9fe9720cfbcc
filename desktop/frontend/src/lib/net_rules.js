/* The network and shares pages' rules that need no page: what the fields
 * send, how recipient chips merge, and which text or tag a view's values
 * give. `t` is the dictionary lookup (key, params) => text. */
(function (QN) {
  const str = (v) => (typeof v === 'string' ? v : '');

  // The share form's port: one to five digits, else 0 (App refuses it with its own text).
  function sharePortOf(text) {
    const s = str(text).trim();
    return /^[0-9]{1,5}$/.test(s) ? parseInt(s, 10) : 0;
  }

  // The access form's local port: empty is 0 (automatic), one to five digits
  // their value, anything else -1 (App answers with its invalid-port text).
  function localPortOf(text) {
    const s = str(text).trim();
    if (s === '') return 0;
    return /^[0-9]{1,5}$/.test(s) ? parseInt(s, 10) : -1;
  }

  // Adds a recipient chip's text to the field unless present; the field is
  // split at spaces, commas and semicolons and joined again with ", ".
  function mergeRecipient(field, chip) {
    const parts = str(field).split(/[\s,;]+/).filter((p) => p !== '');
    if (!parts.includes(chip)) parts.push(chip);
    return parts.join(', ');
  }

  // The tag of a path kind: dictionary key and look, or null for "—".
  function pathTag(path) {
    if (path === 'direct') return { key: 'nt.peerDirect', cls: 'ok' };
    if (path === 'relay') return { key: 'nt.peerRelay', cls: '' };
    if (path === 'mixed') return { key: 'ns.pathMixed', cls: 'warn' };
    return null;
  }

  const REASONS = {
    preparing: 'ns.reason.preparing', nonet: 'ns.reason.nonet', denied: 'ns.reason.denied',
    old: 'ns.reason.old', error: 'ns.reason.error',
  };

  // The shares page's status line for a view that is not ok.
  function shareReasonText(view, t) {
    const reason = str(view && view.reason);
    let text = t(Object.prototype.hasOwnProperty.call(REASONS, reason) ? REASONS[reason] : 'ns.reason.connect');
    const detail = str(view && view.detail);
    if ((reason === 'error' || reason === 'denied') && detail) text += ` (${detail})`;
    return text;
  }

  // The status pill's look: amber while preparing, neutral without an agent, red otherwise.
  function shareReasonPill(view) {
    const reason = str(view && view.reason);
    if (reason === 'preparing') return { cls: 'warn', key: 'ns.preparing' };
    if (reason === 'connect' || !Object.prototype.hasOwnProperty.call(REASONS, reason)) return { cls: '', key: 'ns.unavailable' };
    return { cls: 'bad', key: 'ns.unavailable' };
  }

  const usable = (v) => !!((v.service_found || v.embedded) && !v.need_elevation);

  // The network page's error line: the view's error, unless the layer is
  // idle for want of the server's offer; then why.
  function netErrorLine(v, t) {
    if (v.ok && !v.active && !v.server_tun && (v.service_found || v.embedded)) {
      const reason = str(v.reason);
      if (v.embedded && !v.connected) return t('nt.errNotConnected', { reason: reason ? ` (${reason})` : '' });
      if (!v.embedded && !v.connected && reason) return t('nt.errSvcNotConnected', { reason });
      if (v.connected) return t('nt.errNotOffered');
      return t('nt.errNotOfferedOrWaiting');
    }
    return str(v.error);
  }

  function dnsCell(v, t, zone) {
    if (!v.active) return '—';
    if (v.dns_ok) return `*.${zone} (${str(v.dns_method) || 'ok'})`;
    const note = str(v.dns_note);
    return t('nt.dnsNotRegistered') + (note ? `: ${note}` : '');
  }

  // A peer's latency: only for a direct, online peer with a measurement.
  function peerLatency(p) {
    const ms = Number(p && p.rtt_ms);
    return p && p.online && p.path === 'direct' && ms ? `${ms} ms` : '—';
  }

  const pad = (n) => String(n).padStart(2, '0');

  // A Unix time in the language's short date and time, or in ISO order in
  // UTC when the language's formatting fails.
  function dateText(unix, lang) {
    const d = new Date(Number(unix) * 1000);
    try {
      return new Intl.DateTimeFormat(lang, { dateStyle: 'short', timeStyle: 'short' }).format(d);
    } catch (e) {
      if (Number.isNaN(d.getTime())) return '—';
      return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
    }
  }

  Object.assign(QN, {
    netRules: { sharePortOf, localPortOf, mergeRecipient, pathTag, shareReasonText, shareReasonPill, usable, netErrorLine, dnsCell, peerLatency, dateText },
  });
})((globalThis.QN = globalThis.QN || {}));
if (typeof module === 'object' && module.exports) module.exports = globalThis.QN;
