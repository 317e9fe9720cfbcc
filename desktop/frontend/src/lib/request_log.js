/* The request log: the newest 3000 records with an uncapped counter, the
 * filters, the rows to draw, the CSV export and the last minute's count.
 * Records come from the host and may carry anything: every field is read
 * through a default, and the texts kept are cut so 3000 records stay small. */
(function (QN) {
  const KEEP = 3000;
  const DRAW = 800;
  // A longer path is cut when it is kept; the log is a live view, not an archive.
  const MAX_TEXT = 8192;

  const str = (v) => (v === null || v === undefined || typeof v === 'object' ? '' : String(v));
  const int = (v) => {
    const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
    return Number.isFinite(n) ? Math.trunc(n) : 0;
  };

  // One kept record: only the six known fields, as strings and integers.
  function normalise(raw) {
    const r = raw !== null && typeof raw === 'object' ? raw : {};
    return {
      ts: str(r.ts).slice(0, 64),
      time: str(r.time).slice(0, 32),
      method: str(r.method).slice(0, 32),
      path: str(r.path).slice(0, MAX_TEXT),
      status: int(r.status),
      duration_ms: int(r.duration_ms),
    };
  }

  class RequestLog {
    constructor() { this.clear(); }
    clear() { this.records = []; this.count = 0; }
    // Newest first. Dropping from the end keeps the cost of an arrival O(1)
    // amortised for the page; unshift on 3000 entries is cheap at frame rate.
    add(raw) {
      this.count++;
      this.records.unshift(normalise(raw));
      if (this.records.length > KEEP) this.records.length = KEEP;
    }
  }

  // Filter fields as the page holds them: method ("" or a method), status (""
  // or one digit), search (a substring of the path, case-sensitive), minMs.
  function passes(rec, f) {
    if (f.method && f.method !== rec.method) return false;
    if (f.status && String(rec.status).charAt(0) !== f.status) return false;
    if (f.search && !rec.path.includes(f.search)) return false;
    const min = Number(f.minMs);
    if (f.minMs !== '' && f.minMs !== undefined && Number.isFinite(min) && min > 0 && rec.duration_ms < min) return false;
    return true;
  }

  function select(records, f, limit) {
    const out = [];
    for (const r of records) {
      if (limit !== undefined && out.length >= limit) break;
      if (passes(r, f)) out.push(r);
    }
    return out;
  }

  function statusClass(s) {
    if (s >= 500) return 'bad';
    if (s >= 400) return 'warn';
    if (s >= 300) return 'info';
    return 'ok';
  }
  const METHOD_CLASS = { GET: 'info', POST: 'ok', DELETE: 'bad', PUT: 'warn', PATCH: 'warn' };

  // The texts and colours of one drawn row, with the defaults for missing fields.
  function rowCells(rec) {
    const method = rec.method || 'GET';
    const status = rec.status || 200;
    return {
      time: rec.ts ? rec.ts.slice(11, 19) : rec.time,
      method, methodClass: METHOD_CLASS[method] || '',
      path: rec.path || '/',
      status: String(status), statusClass: statusClass(status),
      duration: `${rec.duration_ms} ms`,
    };
  }

  // A spreadsheet would run a cell starting with one of these as a formula.
  const FORMULA_START = /^[=+\-@\t\r]/;
  function csvQuote(v) {
    let s = str(v);
    if (FORMULA_START.test(s)) s = `'${s}`;
    return `"${s.replace(/"/g, '""')}"`;
  }

  function csvText(records, header) {
    const lines = [header];
    for (const r of records) {
      lines.push([csvQuote(r.ts || r.time), csvQuote(r.method), csvQuote(r.path), r.status, r.duration_ms].join(','));
    }
    // The header always ends in a line feed, even when no line follows it.
    return records.length ? lines.join('\n') : `${header}\n`;
  }

  // Newest first; stops at the first record older than a minute or without a
  // readable stamp, so the cost is bounded by the last minute's traffic. With
  // `fromMs` (when the connection came up) it also stops at the records of an
  // earlier connection, whose requests the figures beside it no longer count.
  // Stamps have whole seconds: the second the connection came up counts.
  function lastMinute(records, nowMs, fromMs) {
    const from = Number.isFinite(fromMs) ? Math.floor(fromMs / 1000) * 1000 : -Infinity;
    let n = 0;
    for (const r of records) {
      const at = Date.parse(r.ts);
      if (!Number.isFinite(at) || nowMs - at > 60000 || at < from) break;
      n++;
    }
    return n;
  }

  Object.assign(QN, { KEEP, DRAW, RequestLog, normalise, passes, select, rowCells, csvQuote, csvText, lastMinute });
})((globalThis.QN = globalThis.QN || {}));
if (typeof module === 'object' && module.exports) module.exports = globalThis.QN;
