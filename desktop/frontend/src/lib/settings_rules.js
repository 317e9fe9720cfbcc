/* The settings page's decisions that do not touch the page: the deploy row
 * and the update progress. */
(function (QN) {
  // state: the last deploy state or null; probe: the last Docker probe result
  // ({docker, detail}) or null; probing: a probe is running.
  // Returns the pill (class and text), the message and whether the restart
  // button shows.
  function deployRow(state, probe, probing, t) {
    const s = state !== null && typeof state === 'object' ? state : null;
    if (!s) {
      return { pill: { cls: '', text: probe ? '—' : t('set.dockerChecking') }, message: '', restart: false };
    }
    const enabled = s.enabled === true;
    let pill;
    if (probing || !probe) {
      pill = { cls: '', text: t('set.dockerChecking') };
    } else if (probe.docker === 'ok') {
      const detail = typeof probe.detail === 'string' && probe.detail ? ` ${probe.detail}` : '';
      pill = { cls: 'ok', text: t('set.dockerOk') + detail };
    } else {
      const key = probe.docker === 'off' ? 'set.dockerOff' : probe.docker === 'denied' ? 'set.dockerDenied' : 'set.dockerError';
      pill = { cls: enabled ? 'bad' : '', text: t(key) };
    }
    const parts = [];
    const sessions = typeof s.sessions === 'number' ? s.sessions : 0;
    if (s.service === true) parts.push(t('set.deployService'));
    else if (s.secure === true && enabled) parts.push(t('set.deploySecure'));
    else if (s.pending === true) {
      parts.push(t('set.deployPending'));
      if (sessions > 0) parts.push(t('set.deploySessions'));
    } else if (!enabled) parts.push(t('set.deployOff'));
    else if (probe && !probing && probe.docker !== 'ok') parts.push(t('set.deployNoDocker'));
    else parts.push(t('set.deployActive'));
    if (probe && !probing) {
      if (probe.docker === 'off') parts.push(t('set.dockerOffMsg'));
      else if (probe.docker === 'denied') parts.push(t('set.dockerDeniedMsg'));
      else if (probe.docker !== 'ok') {
        parts.push(t('set.dockerErrorMsg', { detail: typeof probe.detail === 'string' ? probe.detail : '' }));
      }
    }
    return { pill, message: parts.join(' '), restart: s.pending === true };
  }

  // Floored and capped at 100; a total of zero (size not known yet) is 0 %.
  function progressPct(done, total) {
    const d = Number(done);
    const tot = Number(total);
    if (!Number.isFinite(d) || !Number.isFinite(tot) || tot <= 0 || d <= 0) return 0;
    return Math.min(100, Math.floor((d * 100) / tot));
  }

  Object.assign(QN, { deployRow, progressPct });
})((globalThis.QN = globalThis.QN || {}));
if (typeof module === 'object' && module.exports) module.exports = globalThis.QN;
