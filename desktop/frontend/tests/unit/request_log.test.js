const test = require('node:test');
const assert = require('node:assert/strict');
const { QN } = require('./load.js');

const rec = (i, extra) => ({ ts: `2026-03-01T10:00:00+03:00`, time: '10:00:00', method: 'GET', path: `/p${i}`, status: 200, duration_ms: i, ...extra });

test('the log keeps the newest 3000 while the count keeps going', () => {
  const log = new QN.RequestLog();
  for (let i = 1; i <= 3001; i++) log.add(rec(i));
  assert.equal(log.count, 3001);
  assert.equal(log.records.length, 3000);
  assert.equal(log.records[0].path, '/p3001');
  assert.equal(log.records[2999].path, '/p2');
  log.clear();
  assert.equal(log.count, 0);
  assert.equal(log.records.length, 0);
});

test('records keep only known fields, typed, with long texts cut', () => {
  const log = new QN.RequestLog();
  log.add({ path: 'x'.repeat(100 * 1024), status: '404', duration_ms: 'slow', method: { a: 1 }, extra: 'y' });
  log.add(null);
  log.add('garbage');
  const [, , big] = log.records;
  assert.equal(big.path.length, 8192);
  assert.deepEqual([big.status, big.duration_ms, big.method, big.extra], [404, 0, '', undefined]);
  assert.deepEqual(log.records[0], { ts: '', time: '', method: '', path: '', status: 0, duration_ms: 0 });
});

test('filters: method, first digit of the status, path substring, minimum duration', () => {
  const recs = [
    rec(1, { method: 'POST', status: 404, path: '/api/Users', duration_ms: 5 }),
    rec(2, { method: 'GET', status: 499, path: '/api/users', duration_ms: 50 }),
    rec(3, { method: 'GET', status: 500, path: '/health', duration_ms: 500 }),
    rec(4, { method: 'GET', status: 0, path: '/zero', duration_ms: 0 }),
  ].map(QN.normalise);
  const pick = (f) => QN.select(recs, { method: '', status: '', search: '', minMs: '', ...f }).map((r) => r.path);
  const cases = [
    [{}, ['/api/Users', '/api/users', '/health', '/zero']],
    [{ status: '4' }, ['/api/Users', '/api/users']],
    [{ status: '2' }, []],
    [{ method: 'GET' }, ['/api/users', '/health', '/zero']],
    [{ search: 'users' }, ['/api/users']],
    [{ minMs: '50' }, ['/api/users', '/health']],
    [{ minMs: '0' }, ['/api/Users', '/api/users', '/health', '/zero']],
    [{ method: 'GET', status: '5', minMs: '100' }, ['/health']],
  ];
  for (const [f, paths] of cases) assert.deepEqual(pick(f), paths, JSON.stringify(f));
  assert.equal(QN.select(recs, {}, 2).length, 2);
});

test('drawn cells use defaults for missing fields and colour by range', () => {
  const c = QN.rowCells(QN.normalise({ time: '11:22:33' }));
  assert.deepEqual([c.time, c.method, c.path, c.status, c.statusClass, c.duration], ['11:22:33', 'GET', '/', '200', 'ok', '0 ms']);
  const cls = [199, 300, 404, 503].map((s) => QN.rowCells(QN.normalise({ status: s })).statusClass);
  assert.deepEqual(cls, ['ok', 'info', 'warn', 'bad']);
  assert.equal(QN.rowCells(QN.normalise({ ts: '2026-03-01T08:09:10-05:00' })).time, '08:09:10');
});

test('CSV quoting guards formulas and doubles quotes', () => {
  const cases = [
    ['/plain', '"/plain"'], ['=1+1', `"'=1+1"`], ['+x', `"'+x"`], ['-x', `"'-x"`], ['@x', `"'@x"`],
    ['\tx', `"'\tx"`], ['\rx', `"'\rx"`], ['/a"b', '"/a""b"'], ['="q"', `"'=""q"""`], ['', '""'],
  ];
  for (const [v, out] of cases) assert.equal(QN.csvQuote(v), out, JSON.stringify(v));
});

test('CSV text: header, one line per record, no line feed after the last; empty is header and line feed', () => {
  const header = 'time,method,path,status,duration_ms';
  assert.equal(QN.csvText([], header), `${header}\n`);
  const recs = [QN.normalise({ ts: '2026-03-01T10:00:00Z', method: 'GET', path: '=cmd', status: 200, duration_ms: 7 }),
    QN.normalise({ time: '09:00:00', method: 'POST', path: '/a"b', status: 500, duration_ms: 12 })];
  assert.equal(QN.csvText(recs, header),
    `${header}\n"2026-03-01T10:00:00Z","GET","'=cmd",200,7\n"09:00:00","POST","/a""b",500,12`);
});

test('requests of the last minute stop at the first old or unreadable stamp', () => {
  const now = Date.parse('2026-03-01T10:00:00Z');
  const at = (s) => QN.normalise({ ts: new Date(now - s * 1000).toISOString() });
  assert.equal(QN.lastMinute([at(1), at(30), at(60), at(61), at(2)], now), 3);
  assert.equal(QN.lastMinute([at(1), QN.normalise({ time: '10:00:00' }), at(2)], now), 1);
  assert.equal(QN.lastMinute([], now), 0);
});

test('requests of the last minute count only the current connection', () => {
  const now = Date.parse('2026-03-01T10:00:00Z');
  // Stamps as the host writes them: whole seconds.
  const at = (s) => QN.normalise({ ts: new Date(now - s * 1000).toISOString().replace(/\.\d+Z$/, 'Z') });
  const log = [at(1), at(5), at(10.4), at(20), at(40)];
  for (const [name, upSecondsAgo, want] of [
    ['came up before the minute', 120, 5],
    ['came up between requests', 15, 3],
    ['a request in the same second as the start counts', 10.2, 3],
    ['came up after every request', 0, 0],
    ['no start known', NaN, 5],
  ]) {
    assert.equal(QN.lastMinute(log, now, now - upSecondsAgo * 1000), want, name);
  }
});
