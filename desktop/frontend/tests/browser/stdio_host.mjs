// The page against the real application object: quarno-app-stdio as a child
// process stands in for the window shell. Every call of the page's host
// object crosses into the process as one line; every event line comes back
// to the page's listeners. The programs come from QN_APP_STDIO_PATH and
// QN_INSTALLED_AGENT_PATH (set by CTest); without them the tests skip.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const APP_STDIO = process.env.QN_APP_STDIO_PATH || '';
export const INSTALLED_AGENT = process.env.QN_INSTALLED_AGENT_PATH || '';

export function stdioProblem() {
  if (!APP_STDIO || !fs.existsSync(APP_STDIO)) return 'quarno-app-stdio is not built (QN_APP_STDIO_PATH)';
  if (!INSTALLED_AGENT || !fs.existsSync(INSTALLED_AGENT)) return 'quarno-installed-agent is not built (QN_INSTALLED_AGENT_PATH)';
  return '';
}

// A child whose standard output is read as JSON lines.
function child(program, args, env) {
  const proc = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  const listeners = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => {
    let v;
    try { v = JSON.parse(l); } catch (e) { return; }
    lines.push(v);
    for (const fn of listeners) fn(v);
    for (const w of [...waiters]) if (w.match(v)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(v); }
  });
  const next = (match, ms = 10000) => new Promise((resolve, reject) => {
    const found = lines.find(match);
    if (found) return resolve(found);
    const w = { match, resolve };
    waiters.push(w);
    setTimeout(() => { if (waiters.includes(w)) { waiters.splice(waiters.indexOf(w), 1); reject(new Error('no such line in time')); } }, ms);
  });
  return { proc, lines, next, listen: (fn) => listeners.push(fn), stop: () => proc.kill('SIGKILL') };
}

// A scratch home, the installed-agent stand-in on the user socket (or, with
// `system`, on the system service's), and the application object signed in
// (a stored token, no automatic connection).
export async function startStack({ system = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-stack-'));
  const userSock = path.join(dir, 'user.sock');
  const sysSock = path.join(dir, 'sys.sock');
  const sock = system ? sysSock : userSock;
  fs.writeFileSync(path.join(dir, 'table.json'), '{}');
  const agent = child(INSTALLED_AGENT, ['--socket', sock, '--table', path.join(dir, 'table.json')], { PATH: process.env.PATH });
  await agent.next((o) => o.listening);
  fs.mkdirSync(path.join(dir, 'home', '.config', 'quarno'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'home', '.config', 'quarno', 'config.json'),
    JSON.stringify({ token: 'qrn_live_stack', auto_connect: false, server_addr: '127.0.0.1:1', insecure: true }));
  const env = { HOME: path.join(dir, 'home'), XDG_CACHE_HOME: path.join(dir, 'cache'), LANG: 'C', PATH: process.env.PATH };
  const app = child(APP_STDIO, ['--user-ctl', userSock, '--system-ctl', sysSock, '--service-every-ms', '3600000'], env);
  let id = 0;
  const call = async (method, args) => {
    const n = ++id;
    app.proc.stdin.write(JSON.stringify({ id: n, method, args }) + '\n');
    const r = await app.next((o) => o.id === n);
    if ('error' in r) throw new Error(r.error);
    return r.result;
  };
  const ops = () => agent.lines.filter((o) => o.op && o.op !== 'status').map((o) => o.op);
  const stop = () => { app.stop(); agent.stop(); fs.rmSync(dir, { recursive: true, force: true }); };
  return { app, agent, call, ops, stop };
}

// Puts the stack behind the page's host object; call before the page loads.
export async function attach(ctx, stack) {
  await ctx.exposeBinding('__qnCall', (src, method, args) => stack.call(method, args));
  stack.app.listen((o) => {
    if (typeof o.event !== 'string') return;
    for (const page of ctx.pages()) page.evaluate(([n, d]) => window.__qnEmit && window.__qnEmit(n, d), [o.event, o.data]).catch(() => {});
  });
  await ctx.addInitScript(() => {
    const handlers = {};
    window.__qnEmit = (name, data) => { for (const fn of handlers[name] || []) fn(data); };
    window.quarnoHost = {
      // Every name is offered; the application object refuses the ones it lacks.
      app: new Proxy({}, { get: (_, name) => (...args) => window.__qnCall(String(name), args) }),
      events: {
        on(name, fn) { (handlers[name] = handlers[name] || []).push(fn); },
        off(name, fn) { handlers[name] = (handlers[name] || []).filter((f) => f !== fn); },
      },
    };
  });
}
