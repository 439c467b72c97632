"""A site's whole rollout step on the site host, as one command: under the inventory host's lock,
the site's ports file and trusted key written, the payload checked, the clocks asked (before), the
upgrade (zrvupdate --all --yes, within its time limit; not in check mode), the clocks asked again
(after), the three reports bundled into reports/run.json for the controller to fetch, and one line
of JSON on standard output saying how the run ended. Run by the role (tasks/upgrade.yml) with the
run's settings as JSON in the environment (ZRV_RUN); it needs nothing beside Python's standard
library, which Ansible's modules need on the site host anyway.

The exit status is 0 when every step ran (the clocks may still have failed: the JSON line says so)
and 1 when the run could not be made or was stopped (its "error" says why).
"""
import errno
import fcntl
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

# The query's exit statuses that are answers: every clock answered (0), no clock on any port (5),
# a port silent (7), a clock in its boot loader (8).
QUERY_ANSWERS = (0, 5, 7, 8)
# GNU timeout's exit status when the command ran out of its time.
TIMED_OUT = 124
# The most of a command's error output kept for a message (bytes).
MAX_STDERR = 4096
# The largest report bundled (bytes): the controller's merge takes no larger one (merge_reports.py);
# a larger file is bundled cut, and the merge says so.
MAX_REPORT_BYTES = 16 * 1024 * 1024


class RunError(Exception):
    """Why the site's run could not be made: the site fails with this text."""


def write_whole(path, text, mode=0o644):
    """PATH holds TEXT, written under a temporary name in its folder and renamed."""
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def read_text(path, limit):
    """The file's text (at most LIMIT bytes), None when it is not there."""
    try:
        with open(path, "rb") as f:
            return f.read(limit + 1).decode("utf-8", errors="replace")
    except FileNotFoundError:
        return None


def one_line(text):
    return " ".join((text or "").split())


class Lock:
    """The inventory host's lock (flock on run.lock; the holder's token in run.lock.owner), the
    one the role's lock tasks take: two runs of a site never mix its files."""

    def __init__(self, path, token, wait):
        self.owner, self.token = path + ".owner", token
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        end = time.monotonic() + wait
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EACCES):
                    raise RunError("cannot take the lock %s: %s" % (path, e.strerror)) from None
            if time.monotonic() >= end:
                holder = one_line(read_text(self.owner, 4096))
                os.close(self.fd)
                raise RunError("another run of this site holds %s (waited %d s): the run of %s"
                               % (path, wait, holder or "an unknown holder"))
            time.sleep(0.1)
        write_whole(self.owner, "%s\n(lock holder pid %d)\n" % (token, os.getpid()))

    def release(self):
        if one_line((read_text(self.owner, 4096) or "").split("\n")[0]) == one_line(self.token):
            try:
                os.unlink(self.owner)
            except FileNotFoundError:
                pass
        os.close(self.fd)


def sha1_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def events(stdout, name):
    """The tool's --json events of one kind, in order."""
    found = []
    for line in stdout.splitlines():
        if line.startswith("{"):
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict) and event.get("event") == name:
                found.append(event)
    return found


def run_tool(argv, cwd):
    done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    return (done.returncode, done.stdout.decode("utf-8", errors="replace"),
            done.stderr.decode("utf-8", errors="replace")[-MAX_STDERR:])


def query(run, name, payload):
    """zrvupdate --query into reports/NAME.json; the ports whose clock waits in its boot loader."""
    report = os.path.join(run["reports"], name + ".json")
    argv = ([run["bin"], "--query", "--ports-from", run["ports_file"], "--timeout", str(run["timeout"]),
             "--report", report]
            + (["--metrics", run["metrics_query"]] if run["metrics_query"] else [])
            + run["trust_args"] + ([payload] if payload else []))
    status, _, stderr = run_tool(argv, run["site_home"])
    if status not in QUERY_ANSWERS:
        raise RunError("the query (%s) ended with exit status %d: %s" % (name, status, one_line(stderr)))
    try:
        with open(report, encoding="utf-8") as f:
            ports = json.load(f)
    except (OSError, ValueError) as e:
        raise RunError("the query (%s) wrote no report %s: %s" % (name, report, e)) from None
    return [p["port"] + ": the clock waits in its boot loader" for p in ports
            if isinstance(p, dict) and p.get("state") == "boot-loader" and isinstance(p.get("port"), str)]


def upgrade(run, payload):
    """zrvupdate --all --yes within the site's time limit: (the run's result, the ports that are
    not done, whether a clock was sent something)."""
    argv = (["timeout", "--kill-after", str(run["stop_grace"]), str(run["time_limit"]), run["bin"],
             "--all", "--yes", "--json", "--ports-from", run["ports_file"], "--timeout", str(run["timeout"]),
             "--report", os.path.join(run["reports"], "upgrade.json")]
            + (["--canary", str(run["canary"])] if run["canary"] > 0 else [])
            + (["--jobs", str(run["jobs"])] if run["jobs"] > 0 else [])
            + (["--force"] if run["force"] else [])
            + (["--metrics", run["metrics_upgrade"]] if run["metrics_upgrade"] else [])
            + run["trust_args"] + [payload])
    status, stdout, stderr = run_tool(argv, run["site_home"])
    ports = events(stdout, "port-result")
    shortfalls = ["%s: %s" % (p.get("port"), p.get("cause") or "") for p in ports
                  if p.get("outcome") not in run["outcomes_done"]]
    changed = any(p.get("outcome") not in run["outcomes_nothing_sent"] for p in ports)
    if status == TIMED_OUT:
        result = {"outcome": "failed", "exit": status, "cause": run["overrun"]}
    else:
        result = (events(stdout, "result") or [{"outcome": "failed", "exit": status, "cause": one_line(stderr)}])[0]
        result.setdefault("exit", status)
    return result, shortfalls, changed, status


def bundle(run, names):
    """reports/run.json: the text of each report this run wrote, by its file name."""
    texts = {}
    for name in names:
        text = read_text(os.path.join(run["reports"], name), MAX_REPORT_BYTES)
        if text is not None:
            texts[name] = text
    write_whole(os.path.join(run["reports"], "run.json"), json.dumps(texts) + "\n")


def settings():
    """The run's settings (ZRV_RUN); Ansible hands numbers and yes/no over as texts."""
    run = json.loads(os.environ["ZRV_RUN"])
    for name in ("timeout", "canary", "jobs", "lock_wait", "time_limit", "stop_grace"):
        run[name] = int(run[name])
    for name in ("force", "check"):
        run[name] = run[name] is True or str(run[name]).lower() in ("true", "yes", "1")
    return run


def main():
    run = settings()
    # "bundled": reports/run.json is this run's (an earlier run's is left when this one could not
    # take the lock, and must not be taken for this run's).
    summary = {"error": None, "result": None, "failure": None, "changed": False, "bundled": False}
    made = []
    lock = None
    try:
        lock = Lock(run["lock_file"], run["token"], run["lock_wait"])
        try:
            os.unlink(os.path.join(run["reports"], "run.json"))
        except FileNotFoundError:
            pass
        ports = run["ports"]
        if not ports:
            raise RunError("the site names no port")
        write_whole(run["ports_file"], "".join(p + "\n" for p in ports))
        if run["trust_pem"]:
            write_whole(run["trust_file"], run["trust_pem"])
        payload = run["payload"]
        if payload and run["payload_sha1"]:
            try:
                found = sha1_of(payload)
            except OSError as e:
                raise RunError("the payload %s on the site cannot be read: %s" % (payload, e.strerror)) from None
            if found != run["payload_sha1"]:
                raise RunError("the payload %s on the site is not the one this run copied (another run of "
                               "the site replaced it)" % payload)
        query(run, "before", payload)
        made.append("before.json")
        upgraded = None
        if not run["check"]:
            upgraded = result, shortfalls, changed, status = upgrade(run, payload)
            made.append("upgrade.json")
            summary.update(result=result, changed=changed)
            if status == TIMED_OUT:
                raise RunError(run["overrun"])
        boot_loader = query(run, "after", payload)
        made.append("after.json")
        if upgraded and (status != 0 or result.get("outcome") != "finished" or shortfalls or boot_loader):
            cause = result.get("cause") or ""
            summary["failure"] = ("zrvupdate ended with %s (exit status %s)%s%s" % (
                result.get("outcome"), result.get("exit"), ": " + cause if cause else "",
                "".join("; " + s for s in dict.fromkeys(shortfalls + boot_loader))))
    except RunError as e:
        summary["error"] = str(e)
    except OSError as e:
        summary["error"] = "%s: %s" % (e.filename or "the site's run", e.strerror)
    finally:
        if made:
            try:
                bundle(run, made)
                summary["bundled"] = True
            except OSError as e:
                summary["error"] = summary["error"] or "cannot bundle the site's reports in %s: %s" % (
                    os.path.join(run["reports"], "run.json"), e.strerror)
        if lock:
            lock.release()
    print(json.dumps(summary))
    return 1 if summary["error"] else 0


if __name__ == "__main__":
    sys.exit(main())
