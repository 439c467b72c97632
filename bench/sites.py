#!/usr/bin/env python3
"""Benchmark rows for many sites: what a wide-area round trip costs a GPS upgrade through a device
server, and what it costs the rollout playbook that runs the tool on the site host instead.

    sites.py BUILD [wan|ssh|sites]...
    sites.py BUILD waves N

BUILD holds zrvupdate, zrvpack and tools/zrvsim/zrvsim. Rows (all without an argument):
  wan    one clock's GPS upgrade (201 blocks, 115200 bit/s, 1 ms adapter latency) through ser2net
         (RFC 2217 on the loopback) straight, and through a proxy that holds each direction 25 ms
         (a wide-area round trip of 50 ms): the times and their ratio; median of three runs.
  ssh    four clocks of one site upgraded by deploy/ansible/rollout.yml over SSH, straight and with
         the SSH connection through the same 25 ms proxy: the playbook's wall time and the
         site-local run's (zrvupdate --all on the site host), and the site-local ratio.
  sites  four sites of four clocks each in one wave against one site alone: the playbook's wall
         time and the slowest site-local run.
  waves  one wave of N sites of two clocks each against one site alone, with the settings the
         playbooks ship (deploy/ansible/ansible.cfg): the playbook's wall times, the seconds of
         Ansible's own work a site (the playbook's time beside the site-local run) and the
         controller's CPU time; its own last line is "wave of N sites / one site: R".
Every site host is an sshd of its own on its own loopback address (127.0.0.11 ...), with its own
keys and folder; every process the benchmark starts ends with it. The last line is for scripts:
wan_ratio=... ssh_local_ratio=... ssh_playbook_ratio=... sites_ratio=... sites_local_ratio=...
"""
import asyncio
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY = os.path.join(HERE, "..", "deploy", "ansible")
TESTS = os.path.join(HERE, "..", "tests")
DELAY = 0.025  # each direction: a 50 ms round trip

processes = []


def start(args, **kw):
    p = subprocess.Popen(args, stdout=kw.pop("stdout", subprocess.DEVNULL), stderr=kw.pop("stderr", subprocess.DEVNULL),
                         **kw)
    processes.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if p in processes:
        processes.remove(p)


def stop_all():
    for p in list(processes):
        stop(p)


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_listening(host, port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection((host, port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class DelayProxy:
    """Listens on host:port and forwards every connection to target, holding each direction's
    bytes for DELAY (a delay line: bytes keep their order and are not held back by each other)."""

    def __init__(self, host, target):
        self.host, self.port, self.target = host, free_port(host), target
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(asyncio.start_server(self._serve, self.host, self.port))
        self.ready.set()
        self.loop.run_forever()

    async def _pipe(self, reader, writer):
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                if data is None:
                    break
                wait = due - self.loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
            writer.close()

        sender = asyncio.ensure_future(deliver())
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                queue.put_nowait((self.loop.time() + DELAY, data))
        except OSError:
            pass
        queue.put_nowait((0, None))
        try:
            await sender
        except OSError:
            pass

    async def _serve(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(*self.target)
        except OSError:
            writer.close()
            return
        await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))

    async def _shutdown(self):
        self.server.close()
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def close(self):
        asyncio.run_coroutine_threadsafe(self._shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class Bench:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.zrvupdate = os.path.join(self.build, "zrvupdate")
        self.zrvsim = os.path.join(self.build, "tools", "zrvsim", "zrvsim")
        self.zrvpack = os.path.join(self.build, "zrvpack")
        self.work = tempfile.mkdtemp(prefix="zrv-sites-bench-")
        self.sims = 0
        os.chdir(self.work)
        self._payloads()

    def _payloads(self):
        # A GPS image of 200 blocks (S-records), and the clock archive of the demo's records.
        records = []
        for a in range(0x2000, 0x2000 + 200 * 128, 32):
            data = bytes(((a + i) * 7) & 0xFF for i in range(32))
            body = bytes([2 + len(data) + 1, a >> 8, a & 0xFF]) + data
            records.append("S1" + body.hex().upper() + "%02X" % (~sum(body) & 0xFF))
        with open("gps.rom", "w") as f:
            f.write("\n".join(records) + "\n")
        subprocess.run([self.zrvpack, "--gps", "gps.rom", "--gps-version", "1.60", "-o", "gps.qor"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([self.zrvpack, "--demo", "-o", "demo.qor"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([sys.executable, os.path.join(TESTS, "archive_tool.py"), "split", "demo.qor", "demo"], check=True)
        subprocess.run([sys.executable, os.path.join(TESTS, "archive_tool.py"), "make", "clock.qor",
                        "14:F2.30:demo-14.bin"], check=True)

    def sim(self, *options):
        """A paced simulated clock (115200 bit/s, 1 ms latency); its pseudo-terminal and summary."""
        self.sims += 1
        summary = os.path.join(self.work, "sim%d.sum" % self.sims)
        p = start([self.zrvsim, "--pace", "--latency", "1", "--summary", summary] + list(options),
                  stdout=subprocess.PIPE)
        tty = p.stdout.readline().decode().strip()
        if not tty:
            raise RuntimeError("zrvsim did not start")
        return p, tty, summary

    def ser2net(self, ttys):
        ports = [free_port() for _ in ttys]
        config = os.path.join(self.work, "ser2net-%d.yaml" % ports[0])
        with open(config, "w") as f:
            for i, (tty, port) in enumerate(zip(ttys, ports)):
                f.write("connection: &clock%d\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                        "  connector: serialdev,%s,9600n81,local\n  options:\n    chardelay: false\n\n" % (i, port, tty))
        p = start(["ser2net", "-n", "-c", config])
        if not wait_listening("127.0.0.1", ports[-1]):
            raise RuntimeError("ser2net did not start")
        return p, ports

    def close(self):
        stop_all()
        shutil.rmtree(self.work, ignore_errors=True)


def summary_value(path, key):
    with open(path) as f:
        values = dict(item.split("=", 1) for item in f.read().split())
    return float(values[key])


def wan_row(bench):
    """One clock's GPS upgrade through ser2net, straight and through the delay."""
    times = {"straight": [], "delayed": []}
    for _ in range(3):
        for way in ("straight", "delayed"):
            sim, tty, summary = bench.sim()
            server, (port,) = bench.ser2net([tty])
            proxy = DelayProxy("127.0.0.1", ("127.0.0.1", port)) if way == "delayed" else None
            target = proxy.port if proxy else port
            begun = time.monotonic()
            run = subprocess.run([bench.zrvupdate, "--yes", "--port", "rfc2217://127.0.0.1:%d" % target, "gps.qor"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            wall = time.monotonic() - begun
            if proxy:
                proxy.close()
            stop(server)
            stop(sim)
            if run.returncode != 0:
                print("  wan %s: zrvupdate ended with %d" % (way, run.returncode))
                return 0
            times[way].append((summary_value(summary, "transfer_seconds"), wall))
    straight = statistics.median(t for t, _ in times["straight"])
    delayed = statistics.median(t for t, _ in times["delayed"])
    print("\nwan: one clock's GPS upgrade (201 blocks, 115200 bit/s, 1 ms latency) through ser2net (RFC 2217),\n"
          "straight and through a proxy holding each direction %d ms; median of 3 runs" % (DELAY * 1000))
    print("  transfer straight %.2f s   through the delay %.2f s   delayed/straight %.2f" %
          (straight, delayed, delayed / straight))
    print("  whole run (connect, identify, transfer) straight %.2f s   through the delay %.2f s" %
          (statistics.median(w for _, w in times["straight"]), statistics.median(w for _, w in times["delayed"])))
    return delayed / straight


def controller_memory():
    """The proportional set size (shared pages split among their users) of this machine's
    ansible-playbook processes and ssh clients, in bytes: what the controller's memory holds for a
    run."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
            if comm not in ("ansible-playboo", "ssh"):
                continue
            with open("/proc/%s/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            continue
    return total


class PeakMemory:
    """Samples controller_memory twice a second from a thread of its own; peak holds the most."""

    def __init__(self):
        self.peak, self.running = 0, True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.peak = max(self.peak, controller_memory())
            time.sleep(0.5)

    def stop(self):
        self.running = False
        self.thread.join(5)
        return self.peak


def site_address(n):
    """Site n's loopback address: 127.0.0.1N for the first 99 (as the tests use), then 127.0.X.Y."""
    return "127.0.0.1%d" % n if n < 100 else "127.0.%d.%d" % (1 + n // 200, 10 + n % 200)


class Sites:
    """Site hosts on this machine: an sshd each on 127.0.0.1N, its own keys and folder, and a
    zrvupdate wrapper that records how long each site-local upgrade run took."""

    def __init__(self, bench, count):
        self.bench, self.count = bench, count
        self.port = free_port("127.0.0.11")
        self.root = tempfile.mkdtemp(prefix="sites-", dir=bench.work)
        os.makedirs(os.path.join(self.root, "cp"), exist_ok=True)
        self.known_hosts = os.path.join(self.root, "known_hosts")
        self.proxy = None
        with open(self.known_hosts, "w") as known:
            for n in range(1, count + 1):
                d = self.site(n)
                for sub in ("home", "tmp"):
                    os.makedirs(os.path.join(d, sub), exist_ok=True)
                subprocess.run(["bash", os.path.join(TESTS, "site_hosts.sh"), d, site_address(n), str(self.port)],
                               check=True)
                host_key = open(os.path.join(d, "ssh", "host_key.pub")).read().split()[:2]
                known.write("site%d %s\n" % (n, " ".join(host_key)))
                start(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(d, "ssh", "sshd_config")])
                wrapper = os.path.join(d, "zrvupdate")
                with open(wrapper, "w") as f:
                    f.write('#!/bin/bash\nbegun=$(date +%%s.%%N)\n"%s" "$@"\nrc=$?\n'
                            'case " $* " in *" --all "*) echo "$(date +%%s.%%N) $begun" >>"%s/runs" ;; esac\nexit $rc\n'
                            % (bench.zrvupdate, d))
                os.chmod(wrapper, 0o755)
            for n in range(1, count + 1):
                if not wait_listening(site_address(n), self.port):
                    raise RuntimeError("the sshd of site %d did not start" % n)
        cfg = os.path.join(self.root, "ansible.cfg")
        with open(cfg, "w") as f:
            f.write("[defaults]\n")
        self.env = dict(os.environ, ANSIBLE_CONFIG=cfg, ANSIBLE_HOME=os.path.join(self.root, "ansible"),
                        ANSIBLE_LOCAL_TEMP=os.path.join(self.root, "ansible", "tmp"), ANSIBLE_NOCOLOR="1",
                        ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_FORKS="8", ANSIBLE_PIPELINING="1",
                        ANSIBLE_SSH_ARGS="-o ControlMaster=auto -o ControlPersist=120s",
                        ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(self.root, "cp"),
                        ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3", ANSIBLE_DEPRECATION_WARNINGS="0")

    def shipped_settings(self):
        """Ansible with the playbooks' own ansible.cfg; only its folders (and the interpreter) are the
        benchmark's."""
        self.env = dict(os.environ, ANSIBLE_CONFIG=os.path.join(DEPLOY, "ansible.cfg"),
                        ANSIBLE_HOME=os.path.join(self.root, "ansible"),
                        ANSIBLE_LOCAL_TEMP=os.path.join(self.root, "ansible", "tmp"), ANSIBLE_NOCOLOR="1",
                        ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(self.root, "cp"),
                        ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3", ANSIBLE_DEPRECATION_WARNINGS="0")

    def site(self, n):
        return os.path.join(self.root, "site%d" % n)

    def hosts(self, ports, through_proxy=False):
        lines = ["all:", "  hosts:"]
        for n in range(1, self.count + 1):
            d = self.site(n)
            host, port = (site_address(n), self.port)
            if through_proxy:
                host, port = self.proxy.host, self.proxy.port
            lines += ["    site%d:" % n, "      ansible_host: %s" % host, "      ansible_port: %d" % port,
                      "      ansible_user: root", "      ansible_ssh_private_key_file: %s/ssh/client_key" % d,
                      "      ansible_ssh_common_args: -o UserKnownHostsFile=%s -o HostKeyAlias=site%d "
                      "-o StrictHostKeyChecking=yes -o IdentitiesOnly=yes" % (self.known_hosts, n),
                      "      ansible_remote_tmp: %s/tmp" % d, "      zrv_home: %s/home" % d,
                      "      zrv_tool: %s/zrvupdate" % d, "      zrv_timeout: 5", "      zrv_canary: 0",
                      "      zrv_ports:"] + ["        - %s" % p for p in ports.get(n, [])]
        path = os.path.join(self.root, "hosts.yml")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def rollout(self, hosts, *args):
        """The rollout playbook in one wave; its wall time, the site-local runs' times and the
        controller's CPU time (ansible-playbook and its ssh clients)."""
        for n in range(1, self.count + 1):
            if os.path.exists(os.path.join(self.site(n), "runs")):
                os.remove(os.path.join(self.site(n), "runs"))
        begun = time.monotonic()
        memory = PeakMemory()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        run = subprocess.run(["ansible-playbook", "-i", hosts, os.path.join(DEPLOY, "rollout.yml"),
                              "-e", "zrv_payload=%s" % os.path.join(self.bench.work, "clock.qor"),
                              "-e", "zrv_reports=%s" % os.path.join(self.root, "reports"),
                              "-e", '{"zrv_serial": ["100%"]}'] + list(args),
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
        wall = time.monotonic() - begun
        self.memory = memory.stop()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        local = []
        for n in range(1, self.count + 1):
            path = os.path.join(self.site(n), "runs")
            if os.path.exists(path):
                for line in open(path):
                    end, start_ = map(float, line.split())
                    local.append(end - start_)
        if run.returncode != 0:
            print(run.stdout.decode()[-3000:])
            raise RuntimeError("the rollout failed")
        return wall, local

    def clocks(self, sites, per_site):
        ports = {}
        for n in sites:
            ports[n] = [self.bench.sim("--reboot-seconds", "1", "--version-after-reboot", "F2.30")[1]
                        for _ in range(per_site)]
        return ports

    def close(self):
        for name in os.listdir(os.path.join(self.root, "cp")):
            subprocess.run(["ssh", "-o", "ControlPath=" + os.path.join(self.root, "cp", name), "-O", "exit", "site"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.proxy:
            self.proxy.close()


def clear_sims(bench):
    for p in list(processes):
        if os.path.basename(p.args[0]) == "zrvsim":
            stop(p)


def ssh_row(bench):
    """One site's four clocks by the rollout over SSH, straight and through the delay."""
    sites = Sites(bench, 1)
    try:
        sites.proxy = DelayProxy("127.0.0.21", ("127.0.0.11", sites.port))
        results = {}
        for way in ("straight", "delayed"):
            ports = sites.clocks([1], 4)
            results[way] = sites.rollout(sites.hosts(ports, way == "delayed"))
            clear_sims(bench)
    finally:
        sites.close()
        stop_all()
    (sw, sl), (dw, dl) = results["straight"], results["delayed"]
    print("\nssh: one site's 4 clocks (46 records each, 115200 bit/s, 1 ms latency) upgraded by rollout.yml over SSH,\n"
          "straight and with the SSH connection through the %d ms proxy (each direction)" % (DELAY * 1000))
    print("  playbook straight %.1f s   through the delay %.1f s   ratio %.2f" % (sw, dw, dw / sw))
    print("  site-local run (zrvupdate --all) straight %.1f s   through the delay %.1f s   ratio %.3f" %
          (max(sl), max(dl), max(dl) / max(sl)))
    return max(dl) / max(sl), dw / sw


def sites_row(bench):
    """Four sites of four clocks in one wave against one site alone."""
    sites = Sites(bench, 4)
    try:
        ports = sites.clocks([1], 4)
        one_wall, one_local = sites.rollout(sites.hosts(ports), "--limit", "site1")
        one_cpu = sites.cpu
        clear_sims(bench)
        ports = sites.clocks([1, 2, 3, 4], 4)
        all_wall, all_local = sites.rollout(sites.hosts(ports))
        all_cpu = sites.cpu
        clear_sims(bench)
    finally:
        sites.close()
        stop_all()
    print("\nsites: 4 clocks a site (46 records each, 115200 bit/s, 1 ms latency) upgraded by rollout.yml in one wave,\n"
          "four sites against one site alone (forks 8)")
    print("  one site: playbook %.1f s, site-local run %.1f s   four sites: playbook %.1f s, slowest site-local run %.1f s"
          % (one_wall, max(one_local), all_wall, max(all_local)))
    print("  controller CPU (ansible-playbook and ssh): one site %.1f s, four sites %.1f s" % (one_cpu, all_cpu))
    print("  four sites / one site: playbook %.2f, slowest site-local run %.3f" %
          (all_wall / one_wall, max(all_local) / max(one_local)))
    return all_wall / one_wall, max(all_local) / max(one_local)


def waves_row(bench, count):
    """One wave of count sites (two clocks each) against one site alone, with the shipped settings."""
    sites = Sites(bench, count)
    sites.shipped_settings()
    try:
        ports = sites.clocks([1], 2)
        one_wall, one_local = sites.rollout(sites.hosts(ports), "--limit", "site1")
        one_cpu, one_memory = sites.cpu, sites.memory
        clear_sims(bench)
        ports = sites.clocks(range(1, count + 1), 2)
        all_wall, all_local = sites.rollout(sites.hosts(ports))
        all_cpu, all_memory = sites.cpu, sites.memory
        clear_sims(bench)
    finally:
        sites.close()
        stop_all()
    print("\nwaves: 2 clocks a site (46 records each, 115200 bit/s, 1 ms latency) upgraded by rollout.yml in one wave\n"
          "with deploy/ansible/ansible.cfg, %d sites against one site alone (%d CPUs)" % (count, os.cpu_count()))
    print("  one site: playbook %.1f s, site-local run %.1f s, Ansible's own work %.1f s; controller CPU %.1f s,"
          " memory %.0f MB" % (one_wall, max(one_local), one_wall - max(one_local), one_cpu, one_memory / 1e6))
    print("  %d sites: playbook %.1f s, slowest site-local run %.1f s; controller CPU %.1f s (%.2f s a site),"
          " memory %.0f MB (%.1f MB a site)" % (count, all_wall, max(all_local), all_cpu, all_cpu / count,
                                               all_memory / 1e6, all_memory / 1e6 / count))
    return all_wall / one_wall


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    rows = sys.argv[2:] or ["wan", "ssh", "sites"]
    if rows[0] == "waves":
        if len(rows) != 2 or not rows[1].isdigit() or int(rows[1]) < 1:
            sys.exit("usage: sites.py BUILD waves N (N sites, at least 1)")
        rows = rows[:1]
    for tool in ("ser2net", "ansible-playbook", "/usr/sbin/sshd"):
        if not shutil.which(tool):
            sys.exit("%s is not installed: no sites rows" % tool)
    bench = Bench(sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    figures = {}
    try:
        if rows == ["waves"]:
            count = int(sys.argv[3])
            ratio = waves_row(bench, count)
            print("\nwave of %d sites / one site: %.2f" % (count, ratio))
            return
        if "wan" in rows:
            figures["wan_ratio"] = wan_row(bench)
        if "ssh" in rows:
            figures["ssh_local_ratio"], figures["ssh_playbook_ratio"] = ssh_row(bench)
        if "sites" in rows:
            figures["sites_ratio"], figures["sites_local_ratio"] = sites_row(bench)
    finally:
        bench.close()
    print("\n" + " ".join("%s=%.3f" % item for item in figures.items()))


if __name__ == "__main__":
    main()
