/* The agent's own texts in the user's language. The agent writes Turkish (its
 * logs keep it so); where the page knows the situation it shows the
 * dictionary's headline for it and keeps the agent's text as the detail. A
 * status carries its state; the cause of a failed connection is only in its
 * text, where the agent quotes the service's HTTP answer: those codes choose
 * the headline. */
(function (QN) {
  const str = (v) => (typeof v === 'string' ? v.trim() : '');

  // First match wins.
  const CAUSES = [
    [/\b401\b|^token\b/i, 'conn.msgToken'],
    [/\(409\)|already connected/i, 'conn.msgKeyInUse'],
    [/\b426\b/, 'conn.msgTooOld'],
    [/\(429\)/, 'conn.msgRateLimited'],
  ];
  const BY_STATE = { fatal: 'conn.msgFatal', reconnecting: 'conn.msgReconnecting' };

  // The message under the hero for a status: { key, detail } for the states
  // that show one, else null.
  function statusMessage(state, message) {
    if (!Object.prototype.hasOwnProperty.call(BY_STATE, state)) return null;
    const detail = str(message);
    for (const [re, key] of CAUSES) if (re.test(detail)) return { key, detail };
    return { key: BY_STATE[state], detail };
  }

  const IDLE = { preparing: 'ns.reason.preparing', nonet: 'ns.reason.nonet' };

  // Why the network page has nothing to switch, in the words the shares page
  // uses for the same moment: { key, params, detail }, or null when the view
  // carries no such reason. The detail is the agent's text, or its error.
  function netIdle(view) {
    const code = str(view && view.reason_code);
    if (!code) return null;
    const detail = str(view.reason) || str(view.error);
    if (code === 'connect') return { key: 'nt.errNotConnected', params: { reason: '' }, detail };
    return { key: IDLE[code] || 'ns.reason.nonet', params: undefined, detail };
  }

  Object.assign(QN, { agentTexts: { statusMessage, netIdle } });
})((globalThis.QN = globalThis.QN || {}));
if (typeof module === 'object' && module.exports) module.exports = globalThis.QN;
