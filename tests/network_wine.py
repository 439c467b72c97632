#!/usr/bin/env python3
"""The Winsock network port under Wine against a real device server: ser2net on 127.0.0.1 in
front of the simulated clock (zrvsim of the native build) on a pseudo-terminal. A combined
upgrade goes through RFC 2217 (the speed switch reaches the line, the records and GPS blocks
arrive byte for byte), the server answers the probe, and a refused connect and one to a server
that takes no connections end with the system's reason, the latter at the connect bound."""
import os, shutil, socket, subprocess, sys, tempfile

SKIP = 77
peer = os.path.abspath(sys.argv[1])
zrvsim = os.path.join(os.path.abspath(sys.argv[2]), "tools", "zrvsim", "zrvsim")
for tool in ("wine", "wineserver", "ser2net"):
    if shutil.which(tool) is None:
        print("SKIP: %s is not installed" % tool)
        sys.exit(SKIP)
if not os.access(zrvsim, os.X_OK):
    print("SKIP: no simulator at %s (build the native tree first)" % zrvsim)
    sys.exit(SKIP)

prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.dirname(peer), "wineprefix")
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
if not os.path.exists(os.path.join(prefix, "system.reg")):
    subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
work = tempfile.mkdtemp(prefix="zrv-net-wine-")
# Only guards against a hang: a passing run ends well within them.
RUN_GUARD = 240
START_GUARD = 20
started = []  # the processes to stop at the end


def fail(msg, output=""):
    print("FAIL:", msg)
    if output:
        print(output)
    stop_all()
    sys.exit(1)


def stop_all():
    for proc in reversed(started):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    started.clear()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sim(*options):
    out = open(os.path.join(work, "sim.out"), "w+")
    proc = subprocess.Popen([zrvsim, *options], stdout=out, stderr=subprocess.STDOUT, cwd=work)
    started.append(proc)
    for _ in range(START_GUARD * 10):
        out.seek(0)
        first = out.readline()
        if first.endswith("\n"):
            return first.strip()
        if proc.poll() is not None:
            break
        subprocess.run(["sleep", "0.1"])
    out.seek(0)
    fail("the simulator did not start", out.read())


def start_ser2net(tty, port):
    config = os.path.join(work, "ser2net.yaml")
    with open(config, "w") as f:
        f.write("connection: &clock\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                "  connector: serialdev,%s,9600n81,local\n  options:\n    kickolduser: true\n" % (port, tty))
    log = open(os.path.join(work, "ser2net.log"), "w+")
    proc = subprocess.Popen(["ser2net", "-n", "-c", config, "-P", os.path.join(work, "ser2net.pid")],
                            stdout=log, stderr=subprocess.STDOUT)
    started.append(proc)
    for _ in range(START_GUARD * 10):
        try:
            # The connection is let go at once; kickolduser hands the line to the next one.
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None:
                break
            subprocess.run(["sleep", "0.1"])
    log.seek(0)
    fail("ser2net did not start listening on %d" % port, log.read())


def run_peer(*args):
    try:
        done = subprocess.run(["wine", peer, *args], env=env, cwd=work, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=RUN_GUARD)
    except subprocess.TimeoutExpired as e:
        fail("the peer did not end within %d s: %s" % (RUN_GUARD, " ".join(args)),
             (e.output or b"").decode(errors="replace"))
    return done.returncode, done.stdout.decode(errors="replace").replace("\r\n", "\n")


def expect_line(output, line, what):
    if line not in output.split("\n"):
        fail("%s: no line %r" % (what, line), output)


def read(path):
    with open(path, "rb") as f:
        return f.read()


try:
    # A combined upgrade through ser2net: the speed switches reach the line, and what the clock
    # and its receiver stored equals what was sent.
    tty = start_sim("--reboot-seconds", "1", "--records", "got-records.bin", "--gps-image", "got-gps.bin",
                    "--summary", "sum.txt")
    port = free_port()
    start_ser2net(tty, port)
    name = "rfc2217://127.0.0.1:%d" % port
    rc, out = run_peer("upgrade", name, "sent-records.bin", "sent-gps.bin")
    expect_line(out, "result: GPS Upgrade Finished.", "upgrade through ser2net")
    if rc != 0:
        fail("upgrade through ser2net: exit code %d" % rc, out)
    if not any(("Comm device %s parameters: 115200,N,8,1" % name) in line for line in out.split("\n")):
        fail("the switch to 115200 bit/s was not confirmed", out)
    # The probe of the same server, while it still runs.
    rc, probed = run_peer("probe", "127.0.0.1:%d" % port)
    expect_line(probed, "probe: rfc2217=yes", "probe of ser2net")
    stop_all()
    summary = open(os.path.join(work, "sum.txt")).read().split("\n")
    if "speeds=9600,115200" not in summary:
        fail("the speed changes did not reach the line: %r" % [l for l in summary if l.startswith("speeds")])
    if read(os.path.join(work, "got-records.bin")) != read(os.path.join(work, "sent-records.bin")):
        fail("the records differ through ser2net")
    if read(os.path.join(work, "got-gps.bin")) != read(os.path.join(work, "sent-gps.bin")):
        fail("the GPS blocks differ through ser2net")

    # A port nothing listens on refuses: the port's name and the system's reason.
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        number = closed.getsockname()[1]
        rc, out = run_peer("open", "rfc2217://127.0.0.1:%d" % number, "5")
        expect_line(out, "not opened: rfc2217://127.0.0.1:%d: Connection refused" % number, "refused connect")
        rc, out = run_peer("probe", "127.0.0.1:%d" % number)
        expect_line(out, "probe: unreachable (Connection refused)", "probe of a closed port")

    # A server whose accept queue is full (backlog 0, one connection in it) drops the handshake:
    # the connect ends at its bound, and says so.
    with socket.socket() as full, socket.socket() as filler:
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        filler.connect(full.getsockname())
        number = full.getsockname()[1]
        rc, out = run_peer("open", "tcp://127.0.0.1:%d" % number, "1")
        expect_line(out, "not opened: tcp://127.0.0.1:%d: Connection timed out (no connection within 1 s)" % number,
                    "connect to a server that takes no connections")
    print("network_wine: all checks held")
finally:
    stop_all()
    if not os.environ.get("KEEP"):
        shutil.rmtree(work, ignore_errors=True)
