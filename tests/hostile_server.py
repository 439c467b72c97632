#!/usr/bin/env python3
"""zrvupdate against broken or hostile device servers on the loopback.

Each case serves one misbehaviour on 127.0.0.1 (every connection the tool makes gets it), runs the
real zrvupdate on it with --timeout 5, and checks that the run ends within a generous liveness
limit, that its peak memory (the child's ru_maxrss) stays under a fixed figure, and that its output
says why it ended. The line cases put a relay in front of a simulated clock (zrvsim) that sets the
line other than asked, and check too that the clock was sent no boot request and no record.

    hostile_server.py BUILD_DIR [CASE...]      the cases, or only those named
    hostile_server.py --serve MODE             serves MODE; prints the port, runs until killed
"""
import json
import os
import re
import resource
import select
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM_PORT = 44
ACCEPT_COM_PORT = bytes([IAC, DO, COM_PORT])
SET_BAUD = bytes([IAC, SB, COM_PORT, 1])  # the start of the tool's line settings

# Only liveness: a run that is given --timeout 5 ends long before this, or it hangs.
RUN_LIMIT_SECONDS = 60
# The tool's peak at work is a few MB; the faults these cases catch took hundreds of MB to GBs.
PEAK_LIMIT_KB = 64 * 1024
# Address space of the child, so that a run that does grow without end fails quickly rather than
# taking the machine's memory (not applied to a sanitized build, which reserves terabytes).
ADDRESS_SPACE_LIMIT = 2 * 1024 ** 3


def confirm_speed(speed):
    return bytes([IAC, SB, COM_PORT, 101]) + speed.to_bytes(4, "big") + bytes([IAC, SE])


def read_until(conn, needle, limit_seconds=10):
    """Reads until needle has come (True) or the connection ends or the limit passes (False)."""
    got = b""
    end = time.monotonic() + limit_seconds
    while needle not in got:
        left = end - time.monotonic()
        if left <= 0:
            return False
        conn.settimeout(left)
        try:
            chunk = conn.recv(4096)
        except (socket.timeout, OSError):
            return False
        if not chunk:
            return False
        got += chunk
    conn.settimeout(None)
    return True


def drain(conn, stop):
    """Reads and drops what the tool sends until it closes (a server that does read)."""
    try:
        while not stop.is_set() and conn.recv(4096):
            pass
    except OSError:
        pass
    stop.set()


def storm(conn):
    """Offers option 5 without end and never reads: every offer asks for a refusal."""
    conn.sendall(ACCEPT_COM_PORT)
    offers = bytes([IAC, WILL, 5]) * 1365
    while True:
        conn.sendall(offers)


def flood(conn):
    """Takes the line settings, then sends data as fast as it can and never confirms them."""
    conn.sendall(ACCEPT_COM_PORT)
    if not read_until(conn, SET_BAUD):
        return
    stop = threading.Event()
    threading.Thread(target=drain, args=(conn, stop), daemon=True).start()
    data = b"\x00U" * 32768
    while not stop.is_set():
        conn.sendall(data)


def deaf(conn):
    """Agrees and confirms the speed without reading anything, then never reads what comes."""
    conn.sendall(ACCEPT_COM_PORT + confirm_speed(9600))
    while True:
        time.sleep(60)


def drip(conn, confirms):
    """One byte every 100 ms without end; the line settings confirmed first or never."""
    conn.sendall(ACCEPT_COM_PORT)
    if confirms:
        if not read_until(conn, SET_BAUD):
            return
        conn.sendall(confirm_speed(9600))
    stop = threading.Event()
    threading.Thread(target=drain, args=(conn, stop), daemon=True).start()
    while not stop.is_set():
        conn.sendall(b"?")
        time.sleep(0.1)


# Speeds a line can run at, as termios names them (the relay sets its device to what it confirms).
LINE_SPEEDS = {9600: termios.B9600, 19200: termios.B19200, 38400: termios.B38400, 57600: termios.B57600,
               115200: termios.B115200}


def set_line_speed(fd, speed):
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = LINE_SPEEDS[speed]
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class TelnetSide:
    """The client's bytes as a device server takes them: data for the line, COM-PORT commands
    answered; out of binary mode (NVT) a CR NUL from the client is a CR alone."""

    def __init__(self, binary):
        self.binary = binary
        self.mode = "data"
        self.sub = b""
        self.after_cr = False

    def take(self, chunk, on_command):
        data = bytearray()
        for b in chunk:
            if self.mode == "data":
                if b == IAC:
                    self.mode = "iac"
                elif not (b == 0 and self.after_cr and not self.binary):
                    data.append(b)
                self.after_cr = b == 0x0D
            elif self.mode == "iac":
                self.mode = {IAC: "data", SB: "sub"}.get(b, "option" if b in (WILL, WONT, DO, DONT) else "data")
                if b == IAC:
                    data.append(IAC)
                self.sub = b""
            elif self.mode == "option":
                self.mode = "data"
            elif self.mode == "sub":
                if b == IAC:
                    self.mode = "subiac"
                else:
                    self.sub += bytes([b])
            else:  # subiac
                if b == SE:
                    on_command(self.sub)
                    self.mode = "data"
                else:
                    self.sub += bytes([b])
                    self.mode = "sub"
        return bytes(data)


def relay(conn, device, confirms, binary):
    """A device server in front of DEVICE (a simulated clock's line). It answers every line setting
    and sets the line as asked, except that a speed in confirms (asked -> answered) is answered as
    given and the line then runs at the speed answered (unchanged when no line runs at it). Unless
    binary it refuses binary mode, and carries the data as Telnet's NVT does (a CR alone as CR NUL)."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    set_line_speed(fd, 9600)
    agree = [DO, COM_PORT, WILL, 3, DO, 3] + ([WILL, 0, DO, 0] if binary else [WONT, 0, DONT, 0])
    conn.sendall(bytes(sum(([IAC, agree[i], agree[i + 1]] for i in range(0, len(agree), 2)), [])))
    side = TelnetSide(binary)

    def on_command(sub):
        if len(sub) < 2 or sub[0] != COM_PORT:
            return
        value = sub[2:]
        if sub[1] == 1 and len(value) == 4:
            speed = confirms.get(int.from_bytes(value, "big"), int.from_bytes(value, "big"))
            if speed in LINE_SPEEDS:
                set_line_speed(fd, speed)
            value = speed.to_bytes(4, "big")
        conn.sendall(bytes([IAC, SB, COM_PORT, sub[1] + 100]) + value.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE]))

    try:
        while True:
            ready, _, _ = select.select([conn, fd], [], [])
            if conn in ready:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                os.write(fd, side.take(chunk, on_command))
            if fd in ready:
                data = os.read(fd, 4096).replace(b"\xff", b"\xff\xff")
                if not binary:
                    data = data.replace(b"\r", b"\r\0").replace(b"\r\0\n", b"\r\n")
                conn.sendall(data)
    finally:
        os.close(fd)


MODES = {
    "storm": storm,
    "flood": flood,
    "deaf": deaf,
    "drip": lambda conn: drip(conn, False),
    "drip-confirmed": lambda conn: drip(conn, True),
}


def serve_connection(handler, conn):
    try:
        handler(conn)
    except OSError:
        pass  # the tool closed the connection: what it does next is its own
    finally:
        conn.close()


def start_server(handler):
    """A listening socket on the loopback whose every connection gets handler; its port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Small buffers on the server's side, so that what it does not read backs up at the tool soon.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve_connection, args=(handler, conn), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return listener, listener.getsockname()[1]


def sanitized(program):
    with open(program, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


# Each case: the server's mode, the exit status and what the run's output must say about why it
# ended: the port did not open (4, the cause of the last attempt), or no clock answered on it
# within --timeout (5).
CASES = [
    ("storm", 4, r"the device server sent more than \d+ bytes of option replies without reading"),
    ("flood", 4, r"the device server sent more than \d+ bytes of data while the line settings were being confirmed"),
    ("deaf", 5, r"no clock answered"),
    ("drip", 4, r"the device server did not confirm the line settings within 2 s"),
    ("drip-confirmed", 5, r"no clock answered"),
]


# Device servers in front of a simulated clock that set the line other than the tool asked: a speed
# confirmed as another (the line then runs at that one, where a line can), or binary mode refused.
# Each: what the server confirms for a speed asked, whether it takes binary mode, the simulator's
# and the tool's options, the exit status and the cause (of the port's result in a fleet run). The clock is sent no boot request and no record. The first
# sets the line as asked: the same relay carries a whole upgrade.
LINE_CASES = [
    ("as-asked", {}, True, [], [], 0, r"^$"),
    ("speed-0", {115200: 0}, True, [], [], 1, r"the device server runs the line at 0 bit/s, not 115200"),
    ("speed-4294967295", {115200: 4294967295}, True, [], [], 1,
     r"the device server runs the line at 4294967295 bit/s, not 115200"),
    ("speed-9600", {115200: 9600}, True, [], [], 1, r"the device server runs the line at 9600 bit/s, not 115200"),
    ("binary-refused", {}, False, [], [], 4, r"the device server refused binary mode \(it answered WONT BINARY\)"),
    # The user's speed at the open: the port does not open.
    ("user-speed-0", {9600: 0}, True, [], [], 4, r"the device server runs the line at 0 bit/s, not 9600"),
    # A fleet asks a silent port for a boot loader at the transfer speed: the port's result says why not.
    ("silent-speed-0", {115200: 0}, True, ["--silent"], ["--all"], 5,
     r"no answer within 5 s \(port rfc2217://[^ ]+: the device server runs the line at 0 bit/s, not 115200\)"),
]
def run_tool(build, name, handler, work, options=()):
    """zrvupdate --yes --json on a server whose connections get handler: the exit status, the
    seconds it took, its resource usage, its output, the log and the port's name."""
    tool = os.path.join(build, "zrvupdate")
    listener, port = start_server(handler)
    out_path = os.path.join(work, name + ".out")
    start = time.monotonic()
    with open(out_path, "wb") as out:
        child = subprocess.Popen(
            [tool, "--yes", "--json", "--port", "rfc2217://127.0.0.1:%d" % port, "--timeout", "5", *options,
             os.path.join(work, "payload.qor")],
            stdout=out, stderr=subprocess.STDOUT, cwd=work)
        if not sanitized(tool):  # set at once: growing to it takes the tool seconds
            resource.prlimit(child.pid, resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
        killer = threading.Timer(RUN_LIMIT_SECONDS, child.kill)
        killer.start()
        _, status, usage = os.wait4(child.pid, 0)
        killer.cancel()
    elapsed = time.monotonic() - start
    listener.close()
    output = open(out_path, errors="replace").read()
    log_path = os.path.join(work, "test.log")
    log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
    try:
        os.remove(log_path)  # each case reads only its own log
    except FileNotFoundError:
        pass
    return os.waitstatus_to_exitcode(status), elapsed, usage, output, log, "rfc2217://127.0.0.1:%d" % port


def judge(name, run, exit_status, expected, more_problems=()):
    """Prints the case's line and its problems; True when there are none."""
    returncode, elapsed, usage, output, log, port = run
    problems = list(more_problems)
    if elapsed >= RUN_LIMIT_SECONDS:
        problems.append("still running after %d s (killed)" % RUN_LIMIT_SECONDS)
    if usage.ru_maxrss > PEAK_LIMIT_KB:
        problems.append("peak memory %d KB, over %d KB" % (usage.ru_maxrss, PEAK_LIMIT_KB))
    if returncode != exit_status:
        problems.append("exit status %d, not %d" % (returncode, exit_status))
    results = [json.loads(line) for line in output.splitlines() if line.startswith('{"event":"result"')]
    ports = [json.loads(line) for line in output.splitlines() if line.startswith('{"event":"port-result"')]
    cause = (ports or results)[-1].get("cause", "") if results else ""
    if not results:
        problems.append("no result event in the output")
    elif not re.search(expected, cause):
        problems.append("the result's cause [%s] does not say /%s/" % (cause, expected))
    elif exit_status == 4 and port not in cause:
        problems.append("the result's cause [%s] does not name the port" % cause)
    print("%-16s %5.1f s  peak %6d KB  exit %d  %s" % (name, elapsed, usage.ru_maxrss, returncode,
                                                       "ok" if not problems else "FAILED"))
    print("    cause: " + cause)
    for p in problems:
        print("    " + p)
    if problems:
        print("    output (last 2000 characters):\n" + output[-2000:])
        print("    log (last 2000 characters):\n" + log[-2000:])
    return not problems


def run_case(build, mode, exit_status, expected, work):
    return judge(mode, run_tool(build, mode, MODES[mode], work), exit_status, expected)


def sim_summary(path):
    with open(path) as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


def run_line_case(build, name, confirms, binary, sim_options, tool_options, exit_status, expected, work):
    summary_path = os.path.join(work, name + ".summary")
    sim = subprocess.Popen([os.path.join(build, "tools", "zrvsim", "zrvsim"), "--reboot-seconds", "1",
                            "--summary", summary_path] + sim_options, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=work)
    try:
        device = sim.stdout.readline().decode().strip()
        run = run_tool(build, name, lambda conn: relay(conn, device, confirms, binary), work, tool_options)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    summary = sim_summary(summary_path)
    problems = []
    sent = (summary.get("boot_requests"), summary.get("records"))
    if exit_status == 0 and sent[1] in ("0", None):
        problems.append("the clock got no record through a relay that sets the line as asked")
    if exit_status != 0 and sent != ("0", "0"):
        problems.append("the clock was sent %s boot requests and %s records after the line was set wrong" % sent)
    return judge(name, run, exit_status, expected, problems)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        _, port = start_server(MODES[sys.argv[2]])
        print(port, flush=True)
        while True:
            time.sleep(3600)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    wanted = sys.argv[2:]
    with tempfile.TemporaryDirectory() as work:
        payload = os.path.join(work, "payload.qor")
        subprocess.run([os.path.join(build, "zrvpack"), "--demo", "-o", payload], check=True,
                       stdout=subprocess.DEVNULL)
        results = [run_case(build, mode, exit_status, expected, work)
                   for mode, exit_status, expected in CASES if not wanted or mode in wanted]
        results += [run_line_case(build, name, *case, work) for name, *case in LINE_CASES if not wanted or name in wanted]
    if not all(results):
        sys.exit("FAIL: the tool did not end a hostile device server's connection as it should")
    print("hostile device servers: all checks passed")


if __name__ == "__main__":
    main()
