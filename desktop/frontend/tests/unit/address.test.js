const test = require('node:test');
const assert = require('node:assert/strict');
const { QN } = require('./load.js');

test('address rules, first match wins', () => {
  const cases = [
    // text, url, label, protocol, openable
    ['tcp://db.quarno.io:5432', 'tcp://db.quarno.io:5432', 'db.quarno.io:5432', 'TCP', false],
    ['UDP://dns.quarno.io:53', 'UDP://dns.quarno.io:53', 'dns.quarno.io:53', 'UDP', false],
    ['https://app.quarno.io', 'https://app.quarno.io', 'app.quarno.io', 'HTTP', true],
    ['HTTP://app.quarno.io/x', 'HTTP://app.quarno.io/x', 'app.quarno.io/x', 'HTTP', true],
    ['  host.example:8080  ', 'tcp://host.example:8080', 'host.example:8080', 'TCP', false],
    ['host.example:123456', 'https://host.example:123456', 'host.example:123456', 'HTTP', true],
    ['app.quarno.io', 'https://app.quarno.io', 'app.quarno.io', 'HTTP', true],
    ['https://h.example:8443', 'https://h.example:8443', 'h.example:8443', 'HTTP', true],
  ];
  for (const [text, url, label, protocol, openable] of cases) {
    assert.deepEqual(QN.fromAddress(text), { url, label, protocol, openable }, text);
  }
});

test('status tunnels give one entry per host name with the tunnel target', () => {
  const st = { tunnels: [{ hostnames: ['a.quarno.io', 'b.example:22'], target: 'http://localhost:3000' }, { hostnames: [] }, null, 'x'] };
  const e = QN.fromStatus(st);
  assert.equal(e.length, 2);
  assert.deepEqual(e.map((x) => [x.label, x.protocol, x.target]), [['a.quarno.io', 'HTTP', 'http://localhost:3000'], ['b.example:22', 'TCP', 'http://localhost:3000']]);
  for (const bad of [null, {}, { tunnels: 'no' }, { tunnels: [{ hostnames: 'a' }] }]) assert.deepEqual(QN.fromStatus(bad), []);
});

test('service tunnels: protocol from the report, open only for HTTP, statistics when counted', () => {
  const svc = {
    tunnels: [
      { name: 'db.lan:5432', target: 'localhost:5432' },
      { url: 'https://web.quarno.io', name: 'web', protocol: 'grpc', requests: 4, errors: 1, p95_ms: 9 },
      { url: 'https://api.quarno.io', requests: 0 },
    ],
  };
  const [db, grpc, api] = QN.fromService(svc);
  assert.deepEqual([db.url, db.protocol, db.openable, db.stats], ['tcp://db.lan:5432', 'TCP', false, undefined]);
  assert.deepEqual([grpc.label, grpc.protocol, grpc.openable], ['web.quarno.io', 'GRPC', false]);
  assert.deepEqual(grpc.stats, { requests: 4, errors: 1, p50_ms: 0, p95_ms: 9, bytes_in: 0, bytes_out: 0 });
  assert.deepEqual([api.protocol, api.openable, api.stats.requests], ['HTTP', true, 0]);
});
