// The page's side of the engine's seams, built into zrvupdate.js ahead of the module: the serial
// port on the browser's serial API (navigator.serial), the engine's wait and its thread-message
// queue. The module calls these through its EM_JS functions (comm_device_web.cpp,
// thread_mailbox_web.cpp); the page (app.js) grants ports, posts the buttons' messages and
// receives the engine's window messages through ZrvWeb.page.
//
// Wait handles: 1 the port has received bytes (or its line is gone), 2 the write in flight has
// completed (or failed), 3 the break has lasted its length.
var ZrvWeb = (function () {
  'use strict';

  // ErrorKind's numbers (base/status.h), from zrv_enums.js, which the page loads first.
  var Kind = ZrvEnums.ErrorKind;
  var parities = ['none', 'even', 'odd'];

  var self = {
    ports: new Map(),  // the page's name of a granted port -> SerialPort
    line: null,        // the open port: see openLine
    messages: [],      // thread messages for the engine
    waiters: [],
    lastError: '',
    // The page's handlers of the engine's window messages, events and start-up's end.
    page: { message: function () {}, event: function () {}, startupEnded: function () {} },
  };

  // Timers that keep time in a background tab: the browser holds back the timers of a page that
  // is not in front (to once a second and less), which would stretch the engine's 20 ms pacing
  // and its phase waits; a worker's timers are not held back (timer_worker.js, beside the page).
  // Where the worker cannot start (no workers, its file missing), the page's own timers, for
  // the timers it held too.
  var timerWorker = null;  // null: not started yet; false: none
  var timers = new Map();  // id -> {callback, due, handle: the page's own timer, or null}
  var nextTimer = 1;
  function fireTimer(id) {
    var t = timers.get(id);
    timers.delete(id);
    if (t) t.callback();
  }
  function pageTimer(id, t) {
    t.handle = setTimeout(function () { fireTimer(id); }, Math.max(0, t.due - performance.now()));
  }
  function withoutWorker(why) {
    if (timerWorker) {
      console.log('timers: the page\'s own (' + why + ')');
      timerWorker.terminate();
    }
    timerWorker = false;
    timers.forEach(function (t, id) { if (t.handle === null) pageTimer(id, t); });
  }
  function startTimer(milliseconds, callback) {
    if (timerWorker === null) {
      try {
        timerWorker = new Worker('timer_worker.js');
        timerWorker.onmessage = function (e) { fireTimer(e.data); };
        timerWorker.onerror = function (e) {
          if (e && e.preventDefault) e.preventDefault();
          withoutWorker('the timer worker did not start');
        };
      } catch (e) {
        timerWorker = false;
      }
    }
    var id = nextTimer++;
    var t = { callback: callback, due: performance.now() + milliseconds, handle: null };
    timers.set(id, t);
    if (timerWorker) timerWorker.postMessage({ id: id, ms: milliseconds });
    else pageTimer(id, t);
    return function () {
      if (t.handle !== null) clearTimeout(t.handle);
      timers.delete(id);
    };
  }

  function wake() {
    var waiting = self.waiters;
    self.waiters = [];
    waiting.forEach(function (resolve) { resolve(); });
  }

  function errorText(e) {
    if (e === undefined || e === null) return 'unknown error';
    var text = e.message || String(e);
    return text.replace(/\.$/, '');
  }

  function errorKind(e) {
    switch (e && e.name) {
      case 'InvalidStateError': return Kind.Busy;
      case 'NotFoundError': return Kind.NotFound;
      case 'SecurityError': case 'NotAllowedError': return Kind.AccessDenied;
      case 'TypeError': return Kind.Unsupported;
      default: return Kind.Io;
    }
  }

  function failure(kind, text) {
    self.lastError = text;
    return kind + '|' + text;
  }

  // The page's name of a port: its USB ids ("USB 0403:6001"), else "Serial port".
  function baseName(port) {
    var info = typeof port.getInfo === 'function' ? port.getInfo() : {};
    var hex = function (n) { return n.toString(16).padStart(4, '0'); };
    return info && info.usbVendorId !== undefined
      ? 'USB ' + hex(info.usbVendorId) + ':' + hex(info.usbProductId || 0) : 'Serial port';
  }

  var unplugged = new WeakSet();  // granted ports whose device went away

  // A port the user granted, or one granted before that came back: its name on the page
  // ("USB 0403:6001", "#2" behind a second one of the same kind), the same name each time the
  // same port is granted. An adapter plugged in again comes back as a new port object: it takes
  // the name of the port of its kind that went away, so that the engine's scan, which knows it
  // by that name, opens it again.
  self.grant = function (port) {
    unplugged.delete(port);
    var name = self.nameOf(port);
    if (name) return name;
    var base = baseName(port);
    var entries = Array.from(self.ports.entries());
    for (var i = 0; i < entries.length; ++i) {
      var known = entries[i][1];
      if ((unplugged.has(known) || known.connected === false) && baseName(known) === base) {
        name = entries[i][0];
        self.ports.set(name, port);
        watch(port);
        return name;
      }
    }
    name = base;
    for (var n = 2; self.ports.has(name); ++n) name = base + ' #' + n;
    self.ports.set(name, port);
    watch(port);
    return name;
  };

  // The page's name of a granted port, or '' for a port it does not know.
  self.nameOf = function (port) {
    var entries = Array.from(self.ports.entries());
    for (var i = 0; i < entries.length; ++i) if (entries[i][1] === port) return entries[i][0];
    return '';
  };

  function watch(port) {
    if (typeof port.addEventListener === 'function') port.addEventListener('disconnect', function () { lost(port); });
  }

  // The device behind port went away: the open line ends with that cause.
  function lost(port) {
    unplugged.add(port);
    var l = self.line;
    if (!l || l.port !== port || l.closing) return;
    if (l.error === null) l.error = 'the device was disconnected';
    wake();
  }
  if (typeof navigator !== 'undefined' && navigator.serial && typeof navigator.serial.addEventListener === 'function')
    navigator.serial.addEventListener('disconnect', function (e) { lost(e.target); });

  // Reads until the line closes or is gone. A stream that errors while the port keeps a readable
  // side (a parity or framing error, a break received) is read again from its new stream.
  function readAll(l) {
    return (async function () {
      while (!l.closing) {
        if (!l.port.readable) {
          if (l.error === null) l.error = 'the device is gone';
          break;
        }
        var reader = l.port.readable.getReader();
        l.reader = reader;
        try {
          for (;;) {
            var chunk = await reader.read();
            if (chunk.done) {
              if (!l.closing && l.error === null) l.error = 'the line hung up';
              break;
            }
            if (chunk.value && chunk.value.length > 0) {
              l.rx.push(chunk.value);
              wake();
            }
          }
        } catch (e) {
          if (!l.closing && !l.port.readable && l.error === null) l.error = errorText(e);
          else if (!l.closing) console.log('serial: ' + errorText(e) + '; reading on');
        } finally {
          try { reader.releaseLock(); } catch (e) { /* already released */ }
          l.reader = null;
        }
        if (l.error !== null) break;
      }
      wake();
    })();
  }

  function options(speed, parity, dataBits, stopBits) {
    return { baudRate: speed, dataBits: dataBits, parity: parities[parity] || 'none', stopBits: stopBits,
             bufferSize: 4096, flowControl: 'none' };
  }

  self.open = async function (name, speed, parity, dataBits, stopBits) {
    if (self.line) await self.close();
    var port = self.ports.get(name);
    if (!port) return failure(Kind.NotFound, 'no such port (the page was not granted it)');
    try {
      await port.open(options(speed, parity, dataBits, stopBits));
    } catch (e) {
      return failure(errorKind(e), 'cannot open at ' + speed + ' bit/s: ' + errorText(e));
    }
    var l = { port: port, name: name, rx: [], error: null, closing: false, reader: null, writer: null,
              writing: null, lastWrite: Promise.resolve(), stopBreakTimer: function () {}, breakElapsed: true,
              reading: null, signals: {} };
    try {
      l.writer = port.writable.getWriter();
    } catch (e) {
      try { await port.close(); } catch (e2) { /* the first failure is the one told */ }
      return failure(Kind.Io, 'cannot write to the port: ' + errorText(e));
    }
    self.line = l;
    l.reading = readAll(l);
    return '';
  };

  // The browser sets a port's line only when it opens it: a new line closes the port (after the
  // bytes still queued have gone out at the old line) and opens it again. The open asserts DTR
  // and RTS, as opening a serial port does: those the engine had set otherwise are set again, so
  // that the line switches speed and nothing else.
  self.reopen = async function (speed, parity, dataBits, stopBits) {
    var l = self.line;
    if (!l) return failure(Kind.Io, 'the port is not open');
    if (l.error !== null) return failure(Kind.LineLost, l.error);
    await self.close();
    var opened = await self.open(l.name, speed, parity, dataBits, stopBits);
    if (opened !== '' || Object.keys(l.signals).length === 0) return opened;
    try {
      await self.setSignals(l.signals);
    } catch (e) {
      return failure(self.line && self.line.error !== null ? Kind.LineLost : Kind.Io,
                     'cannot set ' + signalNames(l.signals) + ' again at ' + speed + ' bit/s: ' + errorText(e));
    }
    return '';
  };

  self.close = async function () {
    var l = self.line;
    if (!l) return;
    self.line = null;
    l.stopBreakTimer();
    await l.lastWrite;
    l.closing = true;
    try { if (l.reader) await l.reader.cancel(); } catch (e) { /* a lost line has nothing to cancel */ }
    await l.reading;
    try { l.writer.releaseLock(); } catch (e) { /* released */ }
    try {
      await l.port.close();
    } catch (e) {
      console.log('serial: closing ' + l.name + ': ' + errorText(e));
    }
    wake();
  };

  self.isOpen = function () { return self.line !== null; };

  self.take = function (buffer, size) {
    var l = self.line;
    if (!l) {
      self.lastError = 'the port is not open';
      return -1;
    }
    var n = 0;
    while (n < size && l.rx.length > 0) {
      var chunk = l.rx[0];
      var k = Math.min(size - n, chunk.length);
      HEAPU8.set(chunk.subarray(0, k), buffer + n);
      n += k;
      if (k === chunk.length) l.rx.shift();
      else l.rx[0] = chunk.subarray(k);
    }
    if (n === 0 && l.error !== null) {
      self.lastError = l.error;
      return -1;
    }
    return n;
  };

  self.lineError = function () { return self.lastError; };

  self.writeStart = function (bytes, count) {
    var l = self.line;
    if (!l) {
      self.lastError = 'the port is not open';
      return -1;
    }
    if (l.error !== null) {
      self.lastError = l.error;
      return -1;
    }
    var w = { state: 0, error: '' };
    l.writing = w;
    l.lastWrite = l.writer.write(HEAPU8.slice(bytes, bytes + count)).then(function () {
      w.state = 1;
      wake();
    }, function (e) {
      w.state = -1;
      w.error = errorText(e);
      wake();
    });
    return 0;
  };

  self.writeState = function () {
    var l = self.line;
    if (!l) {
      self.lastError = 'the port is not open';
      return -1;
    }
    if (!l.writing) return 1;
    if (l.writing.state < 0) self.lastError = l.writing.error;
    return l.writing.state;
  };

  self.setBreak = async function (on, milliseconds) {
    var l = self.line;
    if (!l) return failure(Kind.Io, 'the port is not open');
    try {
      await l.port.setSignals({ break: on });
    } catch (e) {
      return failure(l.error !== null ? Kind.LineLost : Kind.Io, errorText(e));
    }
    l.stopBreakTimer();
    if (on) {
      l.breakElapsed = false;
      l.stopBreakTimer = startTimer(milliseconds, function () {
        l.breakElapsed = true;
        wake();
      });
    }
    return '';
  };

  self.breakElapsed = function () { return !self.line || self.line.breakElapsed; };
  self.cancelBreak = function () {
    if (!self.line) return;
    self.line.stopBreakTimer();
    self.line.breakElapsed = true;
  };

  // Sets DTR or RTS (dataTerminalReady, requestToSend) on the open line, and keeps them for a
  // new line (see reopen). Throws what the port threw.
  self.setSignals = async function (signals) {
    var l = self.line;
    if (!l) throw new Error('the port is not open');
    await l.port.setSignals(signals);
    ['dataTerminalReady', 'requestToSend'].forEach(function (k) {
      if (k in signals) l.signals[k] = Boolean(signals[k]);
    });
  };

  function signalNames(signals) {
    return Object.keys(signals).map(function (k) { return k === 'requestToSend' ? 'RTS' : 'DTR'; }).join(' and ');
  }

  self.setRts = async function (on) {
    try {
      await self.setSignals({ requestToSend: on });
      return true;
    } catch (e) {
      return false;
    }
  };

  function signalled(handle) {
    var l = self.line;
    switch (handle) {
      case 1: return !l || l.rx.length > 0 || l.error !== null;
      case 2: return !l || !l.writing || l.writing.state !== 0;
      case 3: return !l || l.breakElapsed;
      default: return false;
    }
  }

  // Which of the two watched handles is signalled (0, 1), else 2 for a waiting thread message,
  // else -1; as the engine's wait on the other systems, the lowest signalled handle wins.
  self.ready = function (h0, e0, h1, e1) {
    if (e0 && signalled(h0)) return 0;
    if (e1 && signalled(h1)) return 1;
    if (self.messages.length > 0) return 2;
    return -1;
  };

  self.waitFor = async function (h0, e0, h1, e1, milliseconds) {
    var deadline = performance.now() + milliseconds;
    for (;;) {
      var r = self.ready(h0, e0, h1, e1);
      if (r >= 0) return r;
      var left = deadline - performance.now();
      if (left <= 0) return 3;
      await new Promise(function (resolve) {
        var stop = startTimer(left, function () {
          self.waiters = self.waiters.filter(function (w) { return w !== done; });
          resolve();
        });
        function done() {
          stop();
          resolve();
        }
        self.waiters.push(done);
      });
    }
  };

  self.post = function (message) {
    self.messages.push(message);
    wake();
  };
  self.takeMessage = function () { return self.messages.length > 0 ? self.messages.shift() : -1; };

  self.message = function (kind, text, value) { self.page.message(kind, text, value); };
  self.event = function (e) { self.page.event(e); };
  self.startupEnded = function (end, subject, reason, payload) { self.page.startupEnded(end, subject, reason, payload); };

  return self;
})();
