#!/usr/bin/env python3
"""The serial relay of the browser tests.

Serves a folder over HTTP on 127.0.0.1, as any static file server would host the upgrade page,
and a WebSocket endpoint (/serial) through which the test's navigator.serial stand-in reaches a
real serial device: the tool side of a simulated clock's pseudo-terminal. Each WebSocket is one
open of the port, as a browser's serial backend does it: the device is opened, set up as asked
(raw, speed, data bits, parity, stop bits) and its input flushed; bytes go both ways; a break is
set and cleared with TIOCSBRK/TIOCCBRK; closing the WebSocket closes the device. When the device
goes away (hang-up, EIO) the stand-in is told so that it can error its stream.

Messages on the WebSocket: binary frames carry the line's bytes; text frames carry JSON:
  stand-in -> relay: {"op": "open", "baudRate", "dataBits", "parity", "stopBits"},
                     {"op": "signals", "break": bool}
  relay -> stand-in: {"op": "opened"}, {"op": "signals-done"},
                     {"op": "error", "message"}, {"op": "lost", "message"}

The first line on standard output is the page's base address; one line per event follows
("open 115200 8 none 1", "break on", "lost: ...", "close"). SIGUSR1 takes the site off the
network: from then on every file is refused ("refused GET /PATH (offline)"), while the serial
WebSocket stays, so that a test can show that a loaded page needs nothing more from its
server. --header adds a header to every file served (a Content-Security-Policy, as a server
would send it). A line "pty PATH" on standard input (with --exit-with-stdin) moves the port to
another device for the opens that follow ("pty PATH"): the adapter plugged into another clock.
"""
import argparse
import asyncio
import base64
import fcntl
import hashlib
import json
import mimetypes
import os
import signal
import struct
import sys
import termios
import urllib.parse

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
         ".wasm": "application/wasm", ".json": "application/json", ".png": "image/png",
         ".svg": "image/svg+xml", ".zrv": "application/octet-stream"}
# Python's termios module lacks the break ioctls; these are Linux's numbers.
TIOCSBRK = getattr(termios, "TIOCSBRK", 0x5427)
TIOCCBRK = getattr(termios, "TIOCCBRK", 0x5428)
SPEEDS = {rate: getattr(termios, "B%d" % rate) for rate in
          (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600)
          if hasattr(termios, "B%d" % rate)}


def event(text):
    print(text, flush=True)


class WebSocket:
    """The server side of one WebSocket (RFC 6455), enough for a browser peer."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.closed = False

    async def receive(self):
        """The next message as (opcode, payload); (8, b"") once the peer closed."""
        message, first_opcode = b"", None
        while True:
            head = await self.reader.readexactly(2)
            fin, opcode = head[0] & 0x80, head[0] & 0x0F
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", await self.reader.readexactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", await self.reader.readexactly(8))[0]
            mask = await self.reader.readexactly(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytearray(await self.reader.readexactly(length))
            for i in range(length):
                data[i] ^= mask[i % 4]
            if opcode == 9:
                self.send(bytes(data), 10)
                continue
            if opcode == 10:
                continue
            if opcode == 8:
                return 8, b""
            if opcode != 0:
                first_opcode = opcode
            message += data
            if fin:
                return first_opcode, bytes(message)

    def send(self, payload, opcode):
        if self.closed:
            return
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        if n < 126:
            head = struct.pack(">BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
        self.writer.write(head + payload)

    def send_json(self, obj):
        self.send(json.dumps(obj), 1)

    def close(self):
        if not self.closed:
            self.send(b"", 8)
            self.closed = True
            self.writer.close()


def configure(fd, options):
    """Sets the line up as a serial backend does on open: raw, no flow control, the asked framing."""
    rate = int(options.get("baudRate", 0))
    if rate not in SPEEDS:
        raise ValueError("unsupported speed %r" % rate)
    data_bits = int(options.get("dataBits", 8))
    parity = options.get("parity", "none")
    stop_bits = int(options.get("stopBits", 1))
    if data_bits not in (7, 8) or parity not in ("none", "even", "odd") or stop_bits not in (1, 2):
        raise ValueError("unsupported framing %r" % options)
    iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(fd)
    iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR |
               termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF | termios.IXANY)
    oflag &= ~termios.OPOST
    lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    cflag &= ~(termios.CSIZE | termios.PARENB | termios.PARODD | termios.CSTOPB | termios.CRTSCTS)
    cflag |= termios.CREAD | termios.CLOCAL | (termios.CS8 if data_bits == 8 else termios.CS7)
    if parity != "none":
        cflag |= termios.PARENB | (termios.PARODD if parity == "odd" else 0)
    if stop_bits == 2:
        cflag |= termios.CSTOPB
    cc[termios.VMIN], cc[termios.VTIME] = 1, 0
    speed = SPEEDS[rate]
    termios.tcsetattr(fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, speed, speed, cc])
    # A device that nothing held open starts with empty queues; the simulator keeps the
    # pseudo-terminal open between the page's opens, so what it sent meanwhile is dropped here.
    termios.tcflush(fd, termios.TCIFLUSH)
    return "open %d %d %s %d" % (rate, data_bits, parity, stop_bits)


class SerialSession:
    """One open of the device, carried by one WebSocket."""

    def __init__(self, ws, path):
        self.ws, self.path = ws, path
        self.fd = -1
        self.pending = bytearray()  # bytes for the device that it did not take yet
        self.loop = asyncio.get_running_loop()

    def lost(self, message):
        event("lost: " + message)
        self.ws.send_json({"op": "lost", "message": message})
        self.release()
        self.ws.close()

    def release(self):
        if self.fd >= 0:
            self.loop.remove_reader(self.fd)
            self.loop.remove_writer(self.fd)
            os.close(self.fd)
            self.fd = -1

    def on_readable(self):
        try:
            data = os.read(self.fd, 4096)
        except BlockingIOError:
            return
        except OSError as e:
            self.lost("%s: %s" % (self.path, os.strerror(e.errno)))
            return
        if not data:
            self.lost("%s: hung up" % self.path)
            return
        self.ws.send(data, 2)

    def flush(self):
        while self.pending and self.fd >= 0:
            try:
                n = os.write(self.fd, self.pending)
            except BlockingIOError:
                break
            except OSError as e:
                self.lost("%s: %s" % (self.path, os.strerror(e.errno)))
                return
            del self.pending[:n]
        if self.fd < 0:
            return
        if self.pending:
            self.loop.add_writer(self.fd, self.flush)
        else:
            self.loop.remove_writer(self.fd)

    def open(self, options):
        try:
            self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
            described = configure(self.fd, options)
        except (OSError, ValueError, termios.error) as e:
            self.release()
            text = os.strerror(e.errno) if isinstance(e, OSError) else str(e)
            event("open failed: %s: %s" % (self.path, text))
            self.ws.send_json({"op": "error", "message": "Failed to open serial port (%s: %s)." % (self.path, text)})
            return False
        event(described)
        self.loop.add_reader(self.fd, self.on_readable)
        self.ws.send_json({"op": "opened"})
        return True

    def signals(self, request):
        if "break" in request:
            try:
                fcntl.ioctl(self.fd, TIOCSBRK if request["break"] else TIOCCBRK)
            except OSError as e:
                self.ws.send_json({"op": "error", "message": "Failed to set control signals (%s)." % os.strerror(e.errno)})
                return
            event("break " + ("on" if request["break"] else "off"))
        self.ws.send_json({"op": "signals-done"})

    async def run(self):
        try:
            while not self.ws.closed:
                opcode, payload = await self.ws.receive()
                if opcode == 8:
                    break
                if opcode == 2:
                    if self.fd >= 0:
                        self.pending += payload
                        self.flush()
                    continue
                request = json.loads(payload)
                if request.get("op") == "open" and self.fd < 0:
                    if not self.open(request):
                        break
                elif request.get("op") == "signals" and self.fd >= 0:
                    self.signals(request)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            if self.fd >= 0:
                event("close")
            self.release()
            self.ws.close()


offline = False
extra_headers = []  # ("Name", "value"), sent with every file


async def serve_file(site, target, writer):
    path = urllib.parse.unquote(urllib.parse.urlsplit(target).path)
    if offline:
        event("refused GET %s (offline)" % path)
        writer.close()
        return
    if path.endswith("/"):
        path += "index.html"
    full = os.path.realpath(os.path.join(site, path.lstrip("/")))
    if not full.startswith(site + os.sep) or not os.path.isfile(full):
        body = b"not found\n"
        writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    else:
        with open(full, "rb") as f:
            body = f.read()
        kind = TYPES.get(os.path.splitext(full)[1]) or mimetypes.guess_type(full)[0] or "application/octet-stream"
        extra = "".join("%s: %s\r\n" % header for header in extra_headers)
        writer.write(("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\nCache-Control: no-store\r\n"
                      "%sConnection: close\r\n\r\n" % (kind, len(body), extra)).encode() + body)
    await writer.drain()
    writer.close()


async def handle(reader, writer, site, device):
    try:
        request = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    method, target, _ = (request[0].split(" ") + ["", "", ""])[:3]
    headers = {}
    for line in request[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    if target == "/serial" and headers.get("upgrade", "").lower() == "websocket":
        accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest()).decode()
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        await SerialSession(WebSocket(reader, writer), device["path"]).run()
    elif method in ("GET", "HEAD"):
        await serve_file(site, target, writer)
    else:
        writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pty", required=True, help="the serial device (a simulated clock's pseudo-terminal)")
    parser.add_argument("--site", required=True, help="the folder to serve")
    parser.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="end when standard input ends (a pipe from the program that started the relay); "
                             "a line 'pty PATH' on it moves the port to another device")
    parser.add_argument("--header", action="append", default=[], metavar="'NAME: VALUE'",
                        help="a header to send with every file (repeatable)")
    args = parser.parse_args()
    site = os.path.realpath(args.site)
    for header in args.header:
        name, colon, value = header.partition(":")
        if not colon or not name.strip():
            parser.error("--header needs 'NAME: VALUE'")
        extra_headers.append((name.strip(), value.strip()))
    device = {"path": args.pty}
    server = await asyncio.start_server(lambda r, w: handle(r, w, site, device), "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]

    def go_offline():
        global offline
        offline = True
        event("offline")
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, go_offline)
    if args.exit_with_stdin:
        # The starter is gone (ended, or killed before it could end the relay): so is the relay.
        pending = bytearray()

        def on_stdin():
            data = os.read(sys.stdin.fileno(), 4096)
            if not data:
                os._exit(0)
            pending.extend(data)
            while b"\n" in pending:
                line, _, rest = bytes(pending).partition(b"\n")
                pending[:] = rest
                command, _, value = line.decode().strip().partition(" ")
                if command == "pty" and value:
                    device["path"] = value
                    event("pty " + value)
        asyncio.get_running_loop().add_reader(sys.stdin.fileno(), on_stdin)
    event("http://127.0.0.1:%d/" % port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)
