// The page: the progress window of the desktop tool (title, status, progress, the one button), its
// settings dialog as a panel, the upgrade file built in (payload.zrv beside the page) or chosen,
// and the log as test.log. The engine runs in zrvupdate.wasm; the serial port and the engine's
// wait are in web_serial.js (ZrvWeb), built into zrvupdate.js.
'use strict';

// Everything of the page's own stays in this closure: zrvupdate.js defines globals of its own.
const zrvPage = (() => {

  // The window messages, events, outcomes, start-up ends and thread messages of the engine, as the
  // C++ build numbers them (zrv_enums.js is generated from its headers, and the build checks every
  // name used here against them).
  const Ui = ZrvEnums.UiMessage;
  const EventKind = ZrvEnums.EventKind;
  const Transfer = ZrvEnums.Transfer;
  const Outcome = ZrvEnums.Outcome;
  const StartupEnd = ZrvEnums.StartupEnd;
  const Msg = ZrvEnums.ThreadMessage;

  // USB serial adapters of the common kinds, by their USB vendor: FTDI, Prolific, Silicon Labs,
  // WCH, Microchip, and the CDC-ACM adapters of STMicroelectronics. "Show all" lists every port.
  const adapterFilters = [0x0403, 0x067b, 0x10c4, 0x1a86, 0x04d8, 0x0483].map((id) => ({ usbVendorId: id }));

  // Until a port is chosen the engine has nothing to search: the page asks for the port instead of
  // showing the engine's status, and its button (which opens the browser's port chooser) says so.
  const choosePrompt = 'Choose the serial port the clock is on.';
  const chooseLabel = 'Choose port';
  const noSerialPrompt = 'This browser cannot open serial ports (see below).';
  // The engine's button label while it scans: pressing it opens the settings panel, whose own
  // heading then steps aside, so that the page has one Settings control.
  const settingsLabel = 'Settings';

  const el = (id) => document.getElementById(id);
  const page = {
    started: false,   // start-up is done and the engine runs
    running: false,   // zrv_run has not returned yet
    portName: '',     // the port the user chose last
    payloadPath: '',  // in the module's file system
    payloadName: '',  // as the user knows it
    gpsLabel: '',     // the version of the payload's GPS image
    engineStatus: '', // the engine's status line and button label, shown once a port is chosen
    engineButton: '',
    found: null,      // the Identified event of the clock the upgrade runs on
    clockSent: false, // a clock transfer started in this run
  };

  function setText(id, text) {
    el(id).textContent = text;
  }

  function showStatus() {
    const asking = page.started && !page.portName && !document.body.dataset.outcome;
    setText('status', asking ? (navigator.serial ? choosePrompt : noSerialPrompt) : page.engineStatus);
  }

  function showButton() {
    const label = page.started && !page.portName ? chooseLabel : page.engineButton;
    setText('upgrade', label);
    el('settings').classList.toggle('by-button', label === settingsLabel);
  }

  // The bar and the count follow the transfer's blocks as the engine counts them (the terminal's
  // count): blocks done of the payload's blocks, all of them at the end.
  function showProgress(e) {
    const total = Math.max(e.blocksTotal, 1);
    const done = Math.min(e.blocksDone, e.blocksTotal);
    el('progress').max = total;
    el('progress').value = done;
    const what = e.transfer === Transfer.Gps ? 'GPS blocks' : 'clock records';
    setText('count', e.blocksTotal > 0 ? done + '/' + e.blocksTotal + ' ' + what : '');
  }

  function foundText(e) {
    return 'Found ' + [e.clockVersion && 'clock ' + e.clockVersion, e.gpsVersion && 'GPS ' + e.gpsVersion]
      .filter(Boolean).join(', ') + ' on ' + e.port + '.';
  }

  // What the clock runs once the upgrade has ended: the version it answered after its reboot
  // when the engine asked it; else what is known to be true of it.
  function endedText(e) {
    const port = e.port || (page.found && page.found.port) || page.portName;
    const before = page.found ? page.found.clockVersion : '';
    const gpsImage = page.gpsLabel ? 'GPS ' + page.gpsLabel : 'its new firmware';
    const gpsTook = e.outcome === Outcome.GpsFinished;
    const clockOn = 'The clock on ' + port;
    if (e.outcome === Outcome.ClockNotConfirmed) return notConfirmedText(e, clockOn, before);
    let clock;
    if (e.verifiedVersion) clock = clockOn + ' now runs ' + e.verifiedVersion;
    else if (page.clockSent && e.outcome === Outcome.ClockFinished) clock = clockOn + ' took its new firmware';
    else if (page.clockSent && before) clock = 'Before this upgrade the clock on ' + port + ' ran ' + before;
    else if (before) clock = clockOn + ' runs ' + before;
    else return gpsTook ? 'The GPS receiver of the clock on ' + port + ' took ' + gpsImage + '.' : '';
    return clock + (gpsTook ? '; its GPS receiver took ' + gpsImage : '') + '.';
  }

  // The clock came back from its reboot on another version than it was sent (the cause names
  // both), or did not answer: what it runs, and that a receiver image in the payload was not sent
  // (the engine ends before its receiver's upgrade starts).
  function notConfirmedText(e, clockOn, before) {
    let clock;
    if (!e.verifiedVersion) clock = clockOn + ' did not answer after its restart';
    else if (e.verifiedVersion === before) clock = clockOn + ' still runs ' + before + ' after its restart';
    else clock = clockOn + ' runs ' + e.verifiedVersion + ' after its restart';
    return clock + (page.gpsLabel ? '; its GPS receiver was not upgraded' : '') + '.';
  }

  function logLine(text) {
    console.log(text);
  }

  // The engine's window messages, as the progress window handles them.
  function onMessage(kind, text, value) {
    switch (kind) {
      case Ui.TitleText: setText('title', text); break;
      case Ui.StatusText: page.engineStatus = text; showStatus(); break;
      case Ui.ButtonText: page.engineButton = text; showButton(); break;
      case Ui.ButtonEnabled: el('upgrade').disabled = !value; break;
      case Ui.OpenSettings: openSettings(); break;
      default: break;
    }
  }

  function onEvent(e) {
    switch (e.kind) {
      case EventKind.PortOpened: logLine('port opened: ' + e.port); break;
      case EventKind.PortNotOpened: logLine('port not opened: ' + e.port); break;
      case EventKind.Identified:
        page.found = e;
        setText('clock', foundText(e));
        break;
      case EventKind.TransferStarted:
        if (e.transfer === Transfer.Clock) page.clockSent = true;
        showProgress(e);
        break;
      case EventKind.Progress: showProgress(e); break;
      case EventKind.Ended:
        if (e.outcome === Outcome.Closed) break;
        setText('cause', e.cause);
        setText('clock', endedText(e));
        document.body.dataset.outcome = ZrvOutcomes[e.outcome].done ? 'finished' : 'failed';
        el('payload-file').disabled = true;
        break;
      default: break;
    }
  }

  // Start-up's end: Ready with what the payload holds (the archive's caption, its parts with their
  // versions, the GPS image's version), or why it ended early (what it concerns, as the module
  // names it, and the reason).
  function onStartupEnded(end, subject, reason, payload) {
    if (end === StartupEnd.Ready) {
      page.started = true;
      document.body.dataset.payload = 'loaded';
      page.gpsLabel = payload.gpsLabel;
      setText('caption', 'Upgrade data: ' +
        (payload.caption ? payload.caption + (payload.contents ? ' (' + payload.contents + ')' : '') : payload.contents));
      el('upgrade').disabled = false;
      el('settings-ok').disabled = false;
      showStatus();
      showButton();
      return;
    }
    // The file does not load: start-up ends with the reason (naming the file as the user knows
    // it); another file may be chosen.
    document.body.dataset.payload = 'failed';
    setText('status', 'Unable to load upgrade from file.');
    const named = page.payloadPath && subject === page.payloadPath ? page.payloadName : subject;
    setText('cause', named && reason ? named + ': ' + reason : named || reason);
    setText('caption', 'No upgrade file is loaded: choose one below.');
    document.body.dataset.outcome = 'failed';
  }

  // A port the page may use (chosen now, granted on an earlier visit, or plugged in again):
  // the engine's scan visits it from now on. Its page name.
  function offerPort(port) {
    const name = ZrvWeb.grant(port);
    Module._zrv_add_port(withText(name));
    page.portName = name;
    setText('port-name', name);
    showStatus();
    showButton();
    return name;
  }

  // Asks the user for a port (the browser's chooser: only from a click). The port's page name, or
  // '' when none was chosen.
  async function choosePort() {
    if (!navigator.serial) return '';
    let port;
    try {
      port = await navigator.serial.requestPort(el('show-all').checked ? {} : { filters: adapterFilters });
    } catch (e) {
      logLine('no port chosen: ' + e.message);  // the chooser was cancelled
      return '';
    }
    return offerPort(port);
  }

  // An adapter the page was granted, plugged in (again): offered to the scan without asking, as
  // the ports granted on an earlier visit are. One unplugged is a line that went away: the
  // engine ends an upgrade that ran on it (web_serial.js); the panel says it is gone.
  function watchPorts() {
    navigator.serial.addEventListener('connect', (e) => {
      const name = offerPort(e.target);
      logLine('port plugged in: ' + name);
    });
    navigator.serial.addEventListener('disconnect', (e) => {
      const name = ZrvWeb.nameOf(e.target);
      if (!name) return;
      logLine('port unplugged: ' + name);
      if (name === page.portName) setText('port-name', name + ' (unplugged)');
    });
  }

  // A text in the module's memory for one call (freed at the next).
  let lastText = 0;
  function withText(text) {
    if (lastText) Module._free(lastText);
    lastText = Module.allocateUTF8(text);
    return lastText;
  }

  async function onButton() {
    if (!page.started) return;
    // Until a port is granted, the button asks for one: the engine's scan then finds the clock on it.
    if (!page.portName) {
      await choosePort();
      return;
    }
    ZrvWeb.post(Msg.MsgButtonPressed);
  }

  function openSettings() {
    el('settings').open = true;
    el('speed').focus();
  }

  async function onSettingsOk() {
    if (!page.started) return;
    if (!page.portName && !(await choosePort())) return;
    Module._zrv_apply_settings(withText(page.portName), Number(el('speed').value), Number(el('parity').value));
    el('settings').open = false;
    ZrvWeb.post(Msg.MsgSettingsApplied);
  }

  function setLine() {
    Module._zrv_set_line(Number(el('speed').value), Number(el('parity').value));
  }

  function onSettingsCancel() {
    // Nothing is posted: a paused engine stays paused, as with the dialog's Cancel.
    el('settings').open = false;
  }

  // Runs start-up with the payload at path in the module's file system, then the engine.
  async function runEngine(path) {
    if (page.running) return;
    page.running = true;
    let result;
    try {
      result = await Module.ccall('zrv_run', 'number', ['string'], [path], { async: true });
    } catch (e) {
      result = -1;
      console.error('the engine stopped: ' + (e && e.stack || e));
      setText('cause', 'The page stopped: ' + (e && e.message || e));
      document.body.dataset.outcome = 'failed';
    }
    page.running = false;
    if (page.started) {
      page.started = false;
      el('upgrade').disabled = true;
      el('settings-ok').disabled = true;
      logLine('the engine has ended (' + result + ')');
    }
  }

  // The payload in the module's file system, where start-up loads it by name. The loaders know a
  // payload's type by its extension; the page's archive (.zrv) is an upgrade archive (.qor).
  function writePayload(name, bytes) {
    try { Module.FS.mkdir('/payload'); } catch (e) { /* there already */ }
    const path = '/payload/' + name.replace(/[\/\\]/g, '_').replace(/\.zrv$/i, '.qor');
    Module.FS.writeFile(path, bytes);
    page.payloadPath = path;
    page.payloadName = name;
    return path;
  }

  // Why a payload of size bytes is refused unread (the engine's bound, in its words); '' when it
  // may be read.
  function payloadRefused(size) {
    return Module.ccall('zrv_payload_refused', 'string', ['number'], [size]);
  }

  async function onPayloadFile() {
    const file = el('payload-file').files[0];
    if (!file) return;
    if (page.started || page.running) {
      setText('cause', 'The upgrade file cannot change now: reload the page to choose another.');
      return;
    }
    // A file larger than a clock takes is refused by its size at once, before any of it is read.
    const refused = payloadRefused(file.size);
    if (refused) {
      onStartupEnded(StartupEnd.PayloadNotLoaded, file.name, refused, null);
      return;
    }
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (e) {
      onStartupEnded(StartupEnd.PayloadNotLoaded, file.name, 'cannot be read (' + e.message + ')', null);
      return;
    }
    setText('cause', '');
    document.body.dataset.outcome = '';
    runEngine(writePayload(file.name, bytes));
  }

  function downloadLog(event) {
    let text = '';
    try { text = Module.FS.readFile('test.log', { encoding: 'utf8' }); } catch (e) { text = ''; }
    const link = el('log-download');
    if (link.href.startsWith('blob:')) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  }

  // The built-in payload: the vendor's archive beside the page.
  async function loadBuiltIn() {
    let response;
    try {
      response = await fetch('payload.zrv', { cache: 'no-cache' });
    } catch (e) {
      response = null;
    }
    if (!response || !response.ok) {
      setText('caption', 'No upgrade file comes with this page: choose one below.');
      return;
    }
    // The server's length, when it tells one, refuses a payload too large before it downloads.
    const refused = response.headers.has('Content-Length') && payloadRefused(Number(response.headers.get('Content-Length')));
    if (refused) {
      onStartupEnded(StartupEnd.PayloadNotLoaded, 'payload.zrv', refused, null);
      return;
    }
    const bytes = new Uint8Array(await response.arrayBuffer());
    runEngine(writePayload('payload.zrv', bytes));
  }

  // The page's offline copy (sw.js): kept once the worker runs, so that the page opens and
  // upgrades without a network. A newer build found on the server waits until the page is
  // opened again, or until "Reload" (the engine ends as when the page is left).
  function keepOffline() {
    if (!('serviceWorker' in navigator)) return;  // not a secure context, or no workers
    let reloadAsked = false;
    const offerUpdate = (registration) => {
      if (!registration.waiting || !navigator.serviceWorker.controller) return;
      el('update').hidden = false;
      document.body.dataset.update = 'waiting';
    };
    el('update-reload').addEventListener('click', async () => {
      const registration = await navigator.serviceWorker.getRegistration();
      if (!registration || !registration.waiting) return;
      reloadAsked = true;
      registration.waiting.postMessage('skip-waiting');
    });
    navigator.serviceWorker.addEventListener('controllerchange', () => {
      if (reloadAsked) location.reload();
    });
    navigator.serviceWorker.register('sw.js').then((registration) => {
      offerUpdate(registration);
      registration.addEventListener('updatefound', () => {
        const worker = registration.installing;
        if (!worker) return;
        worker.addEventListener('statechange', () => {
          if (worker.state === 'installed') offerUpdate(registration);
        });
      });
      return navigator.serviceWorker.ready;
    }).then(() => {
      setText('offline', 'This page works offline on this computer.');
      document.body.dataset.offline = 'ready';
    }, (e) => logLine('no offline copy: ' + e.message));
  }

  async function start() {
    ZrvWeb.page = { message: onMessage, event: onEvent, startupEnded: onStartupEnded };
    el('upgrade').addEventListener('click', onButton);
    el('settings-ok').addEventListener('click', onSettingsOk);
    el('settings-cancel').addEventListener('click', onSettingsCancel);
    // The file chooser offers every type the tool takes (zrv_enums.js lists them from its type
    // table) and the page's own name for an upgrade archive (.zrv).
    el('payload-file').accept = ['zrv', ...ZrvPayloadTypes].map((e) => '.' + e).join(',');
    el('payload-file').addEventListener('change', onPayloadFile);
    el('log-download').addEventListener('click', downloadLog);
    // The panel's line is the one the scan opens ports with; its OK applies it to the chosen port
    // at once and starts the upgrade there, as the settings dialog's OK does.
    el('speed').addEventListener('change', setLine);
    el('parity').addEventListener('change', setLine);
    if (!navigator.serial) el('support').hidden = false;
    // Ports granted on an earlier visit are scanned without asking again.
    if (navigator.serial) {
      watchPorts();
      for (const port of await navigator.serial.getPorts()) offerPort(port);
    }
    keepOffline();
    setLine();
    await loadBuiltIn();
  }

  window.addEventListener('beforeunload', () => ZrvWeb.post(Msg.MsgDialogClosed));
  window.addEventListener('unhandledrejection', (e) => console.error('page: ' + (e.reason && e.reason.stack || e.reason)));

  return { start };
})();

// The module's settings, read by zrvupdate.js as it loads.
var Module = {
  print: (text) => console.log(text),
  printErr: (text) => console.warn(text),
  onRuntimeInitialized: () => { zrvPage.start(); },
};
