// A navigator.serial for the browser tests: headless Chromium lists no pseudo-terminals as serial
// ports, so this stand-in gives the page one port whose bytes travel over a WebSocket to the
// relay (relay.py), which owns the simulated clock's pseudo-terminal and sets it up as asked on
// each open. It has the surface of the Web Serial API that a page uses, and behaves as Chromium's
// does where a page could go wrong: requestPort only from a user gesture and only a port that
// matches a filter, open with validated options and only once, close refused while a stream is
// locked, a lost device errors the readable stream with a NetworkError and fires 'disconnect',
// an adapter plugged in again is a new port object that fires 'connect' (and is listed by
// getPorts without a new request, once granted), and an open asserts DTR and RTS.
// run-page installs it with page.evaluateOnNewDocument, before any script of the page runs:
//   (SOURCE)({relay: "ws://127.0.0.1:PORT/serial", usbVendorId, usbProductId, granted, plugged})
// granted: the page was granted the adapter on an earlier visit; plugged: false when the adapter
// is not plugged in as the page opens. window.__fakeSerial has what the page asked for (record)
// and the test's hands: unplug(), plugIn(), and signals() (DTR and RTS as the port has them).
function installFakeSerial(config) {
  'use strict';
  const record = [];  // what the page asked for, read back by run-page
  const note = (entry) => record.push(Object.assign({at: Date.now()}, entry));

  class SerialPort extends EventTarget {
    #state = 'closed';  // closed, opening, opened, closing
    #socket = null;
    #readable = null;
    #readController = null;
    #writable = null;
    #writeController = null;
    #connected = true;
    #replies = [];  // resolvers of requests waiting for the relay's answer, in order
    #signals = {dataTerminalReady: false, requestToSend: false};  // what the port drives
    ondisconnect = null;
    onconnect = null;

    constructor(connected) {
      super();
      this.#connected = connected;
    }

    get readable() { return this.#readable; }
    get writable() { return this.#writable; }
    get connected() { return this.#connected; }

    getInfo() { return Object.assign({}, info); }

    async open(options) {
      if (this.#state !== 'closed') throw new DOMException('The port is already open.', 'InvalidStateError');
      if (!options || typeof options !== 'object') throw new TypeError("Failed to execute 'open' on 'SerialPort': 1 argument required.");
      const baudRate = Number(options.baudRate);
      if (!Number.isInteger(baudRate) || baudRate <= 0) throw new TypeError('Requested baud rate must be greater than zero.');
      const settings = {
        baudRate,
        dataBits: options.dataBits ?? 8,
        parity: options.parity ?? 'none',
        stopBits: options.stopBits ?? 1,
        flowControl: options.flowControl ?? 'none',
      };
      if (settings.dataBits !== 7 && settings.dataBits !== 8) throw new TypeError('Requested number of data bits must be 7 or 8.');
      if (!['none', 'even', 'odd'].includes(settings.parity)) throw new TypeError(`The provided value '${settings.parity}' is not a valid enum value of type ParityType.`);
      if (settings.stopBits !== 1 && settings.stopBits !== 2) throw new TypeError('Requested number of stop bits must be 1 or 2.');
      const bufferSize = options.bufferSize ?? 255;
      if (!(bufferSize > 0)) throw new TypeError('Requested buffer size must be greater than zero.');
      if (bufferSize > 16 * 1024 * 1024) throw new TypeError('Requested buffer size is too large.');
      if (!this.#connected) throw new DOMException('Failed to open serial port.', 'NetworkError');
      note(Object.assign({op: 'open'}, settings));
      this.#state = 'opening';
      const socket = new WebSocket(config.relay);
      socket.binaryType = 'arraybuffer';
      this.#socket = socket;
      try {
        await new Promise((resolve, reject) => {
          socket.onopen = resolve;
          socket.onerror = () => reject(new DOMException('Failed to open serial port.', 'NetworkError'));
        });
        socket.onerror = null;
        socket.onmessage = (e) => this.#onMessage(e);
        socket.onclose = () => this.#onSocketClosed();
        const reply = this.#request(Object.assign({op: 'open'}, settings));
        await reply;
      } catch (e) {
        this.#state = 'closed';
        this.#socket = null;
        socket.close();
        throw e instanceof DOMException ? e : new DOMException(String(e.message || e), 'NetworkError');
      }
      this.#state = 'opened';
      this.#signals = {dataTerminalReady: true, requestToSend: true};  // as opening a serial port does
      this.#makeStreams();
    }

    async setSignals(signals) {
      if (this.#state !== 'opened') throw new DOMException('The port is closed.', 'InvalidStateError');
      if (!signals || !['dataTerminalReady', 'requestToSend', 'break'].some((k) => k in signals)) {
        throw new TypeError('Signals dictionary must contain at least one member.');
      }
      note(Object.assign({op: 'setSignals'}, signals));
      if (!this.#socket) throw new DOMException('The device has been lost.', 'NetworkError');
      const request = {op: 'signals'};
      if ('break' in signals) request.break = Boolean(signals.break);
      await this.#request(request);
      for (const k of ['dataTerminalReady', 'requestToSend']) if (k in signals) this.#signals[k] = Boolean(signals[k]);
    }

    // DTR and RTS as the port drives them now (both off while it is closed).
    static outputSignals(port) {
      return port.#state === 'opened' ? Object.assign({}, port.#signals) : {dataTerminalReady: false, requestToSend: false};
    }

    static unplug(port, reason) { port.#lose(reason); }
    static announce(port) { port.#fire('connect'); }

    async getSignals() {
      if (this.#state !== 'opened') throw new DOMException('The port is closed.', 'InvalidStateError');
      return {dataCarrierDetect: true, clearToSend: true, ringIndicator: false, dataSetReady: true};
    }

    async close() {
      if (this.#state !== 'opened') throw new DOMException('The port is already closed.', 'InvalidStateError');
      if (this.#readable && this.#readable.locked) throw new TypeError('Cannot cancel a locked stream');
      if (this.#writable && this.#writable.locked) throw new TypeError('Cannot close a locked stream');
      note({op: 'close'});
      this.#state = 'closing';
      this.#signals = {dataTerminalReady: false, requestToSend: false};
      const closing = [];
      if (this.#readable) closing.push(this.#readable.cancel().catch(() => {}));
      if (this.#writable) closing.push(this.#writable.abort().catch(() => {}));
      await Promise.all(closing);
      this.#readable = null;
      this.#writable = null;
      const socket = this.#socket;
      this.#socket = null;
      if (socket && socket.readyState !== WebSocket.CLOSED) {
        await new Promise((resolve) => { socket.onclose = resolve; socket.close(); });
      }
      this.#state = 'closed';
    }

    async forget() {
      note({op: 'forget'});
      if (this.#state === 'opened') await this.close().catch(() => {});
      permitted = false;
    }

    #request(message) {
      return new Promise((resolve, reject) => {
        this.#replies.push({resolve, reject});
        this.#socket.send(JSON.stringify(message));
      });
    }

    #makeStreams() {
      const port = this;
      this.#readable = new ReadableStream({
        start(controller) { port.#readController = controller; },
        cancel() { port.#readController = null; },
      });
      this.#writable = new WritableStream({
        start(controller) { port.#writeController = controller; },
        write(chunk) {
          if (!(chunk instanceof ArrayBuffer || ArrayBuffer.isView(chunk))) {
            throw new TypeError("Failed to execute 'write' on 'UnderlyingSinkBase': Can only write an ArrayBuffer or ArrayBufferView.");
          }
          if (!port.#socket || port.#socket.readyState !== WebSocket.OPEN) {
            throw new DOMException('The device has been lost.', 'NetworkError');
          }
          const bytes = chunk instanceof ArrayBuffer ? new Uint8Array(chunk)
            : new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength);
          port.#socket.send(bytes.slice());
        },
      });
    }

    #onMessage(e) {
      if (typeof e.data !== 'string') {
        if (this.#readController) this.#readController.enqueue(new Uint8Array(e.data));
        return;
      }
      const message = JSON.parse(e.data);
      if (message.op === 'lost') {
        this.#lose(message.message);
        return;
      }
      const waiting = this.#replies.shift();
      if (!waiting) return;
      if (message.op === 'error') waiting.reject(new DOMException(message.message, 'NetworkError'));
      else waiting.resolve(message);
    }

    #onSocketClosed() {
      // The relay went away without a word: the device is as lost as when it says so.
      if (this.#state === 'opened' && this.#socket) this.#lose('the relay closed the connection');
    }

    // The device is gone: the streams error as Chromium's do on a fatal error (the page sees a
    // NetworkError on its pending read and on its next write, and the port's readable and
    // writable are null from then on), waiting requests fail, and 'disconnect' fires at the port
    // and bubbles to navigator.serial. The port object stays disconnected: the adapter plugged
    // in again is another one.
    #lose(reason) {
      note({op: 'lost', reason});
      const lostError = new DOMException('The device has been lost.', 'NetworkError');
      if (this.#readController) {
        this.#readController.error(lostError);
        this.#readController = null;
      }
      if (this.#writeController) {
        this.#writeController.error(lostError);
        this.#writeController = null;
      }
      this.#readable = null;
      this.#writable = null;
      for (const waiting of this.#replies.splice(0)) waiting.reject(lostError);
      const socket = this.#socket;
      this.#socket = null;
      if (socket) socket.close();
      if (!this.#connected) return;
      this.#connected = false;
      if (plugged === this) plugged = null;
      // Only a page that was granted the port hears of it.
      if (permitted) this.#fire('disconnect');
    }

    // Fires 'connect' or 'disconnect' at the port; it bubbles to navigator.serial. An
    // EventTarget made in script has no parent to bubble to: the event reaches navigator.serial
    // as a second dispatch whose target is still the port.
    #fire(type) {
      const event = new Event(type, {bubbles: true});
      this.dispatchEvent(event);
      if (typeof this['on' + type] === 'function') this['on' + type](event);
      const forSerial = new Event(type, {bubbles: true});
      Object.defineProperty(forSerial, 'target', {get: () => this});
      serial.dispatchEvent(forSerial);
      if (typeof serial['on' + type] === 'function') serial['on' + type](forSerial);
    }
  }

  // The adapter: its port object while it is plugged in (null while it is not), and whether the
  // page was granted it (which outlasts unplugging it, as for a USB adapter with a serial number).
  let plugged = config.plugged === false ? null : new SerialPort(true);
  let permitted = Boolean(config.granted);
  const info = {usbVendorId: config.usbVendorId, usbProductId: config.usbProductId};

  function matches(filter) {
    return (filter.usbVendorId === undefined || filter.usbVendorId === info.usbVendorId) &&
      (filter.usbProductId === undefined || filter.usbProductId === info.usbProductId);
  }

  class Serial extends EventTarget {
    onconnect = null;
    ondisconnect = null;

    async getPorts() { return plugged && permitted ? [plugged] : []; }

    async requestPort(options = {}) {
      const filters = options.filters;
      note({op: 'requestPort', filters: filters === undefined ? null : JSON.parse(JSON.stringify(filters)),
        userActivation: navigator.userActivation.isActive});
      if (!navigator.userActivation.isActive) {
        throw new DOMException('Must be handling a user gesture to show a permission request.', 'SecurityError');
      }
      if (filters !== undefined) {
        if (!Array.isArray(filters)) throw new TypeError("Failed to execute 'requestPort' on 'Serial': The provided value cannot be converted to a sequence.");
        for (const f of filters) {
          if (f.usbProductId !== undefined && f.usbVendorId === undefined) {
            throw new TypeError("Failed to execute 'requestPort' on 'Serial': A filter containing a usbProductId must also specify a usbVendorId.");
          }
          if (f.usbVendorId === undefined && f.bluetoothServiceClassId === undefined) {
            throw new TypeError("Failed to execute 'requestPort' on 'Serial': A filter must provide a property to filter by.");
          }
        }
      }
      // The chooser lists the ports the filters let through; the user picks the first. An empty
      // list (or none given) shows every port, as "show all" does.
      if (filters && filters.length && !filters.some(matches)) {
        throw new DOMException('No port selected by the user.', 'NotFoundError');
      }
      if (!plugged) throw new DOMException('No port selected by the user.', 'NotFoundError');
      permitted = true;
      return plugged;
    }
  }

  const serial = new Serial();
  Object.defineProperty(Navigator.prototype, 'serial', {get: () => serial, configurable: true});
  Object.defineProperty(window, '__fakeSerial', {value: Object.freeze({
    record,
    // The adapter pulled out: as a device lost (the relay's line closes).
    unplug() {
      note({op: 'unplug'});
      if (plugged) SerialPort.unplug(plugged, 'unplugged');
    },
    // The adapter plugged in (again): a new port object, announced with 'connect' to a page that
    // was granted it.
    plugIn() {
      note({op: 'plugIn'});
      if (plugged) return;
      plugged = new SerialPort(true);
      if (permitted) SerialPort.announce(plugged);
    },
    signals() { return plugged ? SerialPort.outputSignals(plugged) : null; },
  }), configurable: false});
}
