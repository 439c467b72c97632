#!/usr/bin/env python3
"""zrvupdate against broken or hostile device servers on the loopback.

Each case serves one misbehaviour on 127.0.0.1 (every connection the tool makes gets it), runs the
real zrvupdate on it with --timeout 5, and checks that the run ends within a generous liveness
limit, that its peak memory (the child's ru_maxrss) stays under a fixed figure, and that its output
says why it ended.

    hostile_server.py BUILD_DIR [CASE...]      the cases, or only those named
    hostile_server.py --serve MODE             serves MODE; prints the port, runs until killed
"""
import json
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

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


MODES = {
    "storm": storm,
    "flood": flood,
    "deaf": deaf,
    "drip": lambda conn: drip(conn, False),
    "drip-confirmed": lambda conn: drip(conn, True),
}


def serve_connection(mode, conn):
    try:
        MODES[mode](conn)
    except OSError:
        pass  # the tool closed the connection: what it does next is its own
    finally:
        conn.close()


def start_server(mode):
    """A listening socket on the loopback whose every connection gets mode; its port."""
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
            threading.Thread(target=serve_connection, args=(mode, conn), daemon=True).start()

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


def run_case(build, mode, exit_status, expected, work):
    tool = os.path.join(build, "zrvupdate")
    listener, port = start_server(mode)
    out_path = os.path.join(work, mode + ".out")
    start = time.monotonic()
    with open(out_path, "wb") as out:
        child = subprocess.Popen(
            [tool, "--yes", "--json", "--port", "rfc2217://127.0.0.1:%d" % port, "--timeout", "5",
             os.path.join(work, "payload.qor")],
            stdout=out, stderr=subprocess.STDOUT, cwd=work)
        if not sanitized(tool):  # set at once: growing to it takes the tool seconds
            resource.prlimit(child.pid, resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
        killer = threading.Timer(RUN_LIMIT_SECONDS, child.kill)
        killer.start()
        _, status, usage = os.wait4(child.pid, 0)
        killer.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - start
    listener.close()
    output = open(out_path, errors="replace").read()
    log_path = os.path.join(work, "test.log")
    log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
    problems = []
    if elapsed >= RUN_LIMIT_SECONDS:
        problems.append("still running after %d s (killed)" % RUN_LIMIT_SECONDS)
    if usage.ru_maxrss > PEAK_LIMIT_KB:
        problems.append("peak memory %d KB, over %d KB" % (usage.ru_maxrss, PEAK_LIMIT_KB))
    if child.returncode != exit_status:
        problems.append("exit status %d, not %d" % (child.returncode, exit_status))
    results = [json.loads(line) for line in output.splitlines() if line.startswith('{"event":"result"')]
    cause = results[-1]["cause"] if results else ""
    if not results:
        problems.append("no result event in the output")
    elif not re.search(expected, cause):
        problems.append("the result's cause [%s] does not say /%s/" % (cause, expected))
    elif exit_status == 4 and "rfc2217://127.0.0.1:%d" % port not in cause:
        problems.append("the result's cause [%s] does not name the port" % cause)
    print("%-15s %5.1f s  peak %6d KB  exit %d  %s" % (mode, elapsed, usage.ru_maxrss, child.returncode,
                                                       "ok" if not problems else "FAILED"))
    for p in problems:
        print("    " + p)
    if problems:
        print("    output (last 2000 characters):\n" + output[-2000:])
        print("    log (last 2000 characters):\n" + log[-2000:])
    try:
        os.remove(log_path)  # each case reads only its own log
    except FileNotFoundError:
        pass
    return not problems


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        _, port = start_server(sys.argv[2])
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
    if not all(results):
        sys.exit("FAIL: the tool did not end a hostile device server's connection as it should")
    print("hostile device servers: all checks passed")


if __name__ == "__main__":
    main()
