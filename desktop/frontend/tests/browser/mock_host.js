/* A stand-in for the desktop shell's host object, injected before the page's
 * own scripts. It records every call, answers from a table that tests may
 * change (window.__mock.results), checks argument types the way the real
 * bridge must (a wrong argument rejects the Promise), and lets tests push
 * events (window.__mock.emit). */
(function () {
  // Every bound operation with the JSON types of its arguments.
  const SIGNATURES = {
    CancelDeviceLogin: [], CancelUpdate: [], CheckForUpdate: [], CloseFlyout: ['boolean'], CloseMain: [],
    CloseSessions: [], Connect: [], CopyClipboard: ['string'], CopyDiagnostics: [], CurrentShare: [], Disconnect: [],
    FlyoutBlur: [], GetAutoConnect: [], GetAutostart: [], GetConfig: [], GetConfigNotice: [], GetDeployState: ['boolean'],
    GetHardwareMetrics: [], GetInstallInfo: [], GetLanguage: [], GetNotifications: [], GetServiceState: [], GetStatus: [],
    GetTraffic: [], GetUpdateInfo: [], GetVersion: [], HideWindow: [], InstallUpdate: [], IsAuthed: [], Logout: [],
    NetAccessClose: ['string'], NetAccessOpen: ['string', 'number'], NetShareCreate: ['object'], NetShareDelete: ['string'],
    NetShareState: [], NetTunDown: [], NetTunInstallService: [], NetTunRelaunchElevated: [], NetTunStatus: [], NetTunUp: [],
    OpenBrowser: ['string'], OpenFlyout: [], OpenLogFolder: [], OpenReleaseNotes: [], Platform: [], QuitApp: [],
    Reconnect: [], ReleaseTakeover: [], RepairService: [], ResizeWindow: ['number', 'number'], SaveAdvanced: ['string', 'string'],
    SaveConfig: ['object'], SetAutoConnect: ['boolean'], SetAutostart: ['boolean'], SetEnableDeploy: ['boolean'],
    SetLanguage: ['string'], SetNotifications: ['boolean'], SetTheme: ['string'], SetToken: ['string'],
    SharePort: ['number', 'boolean'], ShowWindow: [], StartDeviceLogin: [], StartSetup: [], StopSharing: [],
    TakeOver: [], ToggleFlyout: [], UpdateBehavior: ['boolean', 'boolean', 'boolean'],
  };

  const results = {
    IsAuthed: false,
    GetLanguage: { setting: '', effective: 'en' },
    GetVersion: '0.4.7',
    GetStatus: { state: 'stopped', message: 'not connected' },
    GetConfig: { server_addr: 'tunnel.quarno.io:443', recent_ports: [] },
    GetConfigNotice: '',
    GetServiceState: { found: false },
    GetNotifications: true,
    GetAutostart: false,
    GetDeployState: { enabled: false, pending: false, secure: false, service: false, sessions: 0, docker: 'ok', detail: '' },
    GetUpdateInfo: { current: '0.4.7', latest: '', available: false },
    CheckForUpdate: { current: '0.4.7', latest: '0.4.7', available: false },
    CurrentShare: '',
    StartDeviceLogin: '{"user_code":"ABCD-EFGH"}',
    CopyDiagnostics: 'diag',
  };
  Object.assign(results, window.__mockInit || {});

  const handlers = {};
  const calls = [];
  const typeOf = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

  function answer(name, args) {
    const r = results[name];
    if (typeof r === 'function') return r(...args);
    if (r && typeof r === 'object' && typeof r.__reject === 'string') throw new Error(r.__reject);
    return r === undefined ? '' : JSON.parse(JSON.stringify(r));
  }

  const app = {};
  for (const [name, sig] of Object.entries(SIGNATURES)) {
    app[name] = (...args) => {
      calls.push({ name, args });
      if (args.length !== sig.length || sig.some((t, i) => typeOf(args[i]) !== t)) {
        return Promise.reject(new Error(`${name}: bad arguments`));
      }
      // Values travel as JSON, as through the real bridge.
      try {
        return Promise.resolve(answer(name, JSON.parse(JSON.stringify(args))));
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }

  const win = { maximised: false, calls: [] };
  window.__mock = {
    results, calls, win, SIGNATURES,
    callsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    emit(name, payload) {
      // The payload crosses the bridge as data: a JSON text parsed on arrival.
      const data = payload === undefined ? undefined : JSON.parse(JSON.stringify(payload));
      for (const fn of handlers[name] || []) fn(data);
    },
    listeners: (name) => (handlers[name] || []).length,
  };
  window.quarnoHost = {
    app,
    events: {
      on(name, fn) { (handlers[name] = handlers[name] || []).push(fn); },
      off(name, fn) { handlers[name] = (handlers[name] || []).filter((f) => f !== fn); },
    },
    window: {
      minimise() { win.calls.push('minimise'); },
      toggleMaximise() { win.calls.push('toggleMaximise'); win.maximised = !win.maximised; },
      isMaximised() { return Promise.resolve(win.maximised); },
      quit() { win.calls.push('quit'); },
      startDrag(x, y) { win.calls.push('startDrag'); },
    },
  };
})();
