#!/usr/bin/env python3
"""The Win32 serial port under Wine: COM1 of a throw-away prefix is a pseudo-terminal whose
master this script holds; it checks the speeds the exe sets and what the exe writes."""
import os, select, subprocess, sys, termios, tempfile, shutil

exe = sys.argv[1]
prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.dirname(os.path.abspath(exe)), "wineprefix")
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
if not os.path.exists(os.path.join(prefix, "system.reg")):
    subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

# The line as a fresh device has it (canonical input, echo, XON/XOFF): the port sets it up.
master, slave = os.openpty()
slave_path = os.ttyname(slave)
if not termios.tcgetattr(slave)[0] & termios.IXON:
    sys.exit("FAIL: a new pseudo-terminal is expected to start with XON/XOFF on")
# Wine maps COM ports from its registry (falling back to /dev/ttyS*) and rewrites the
# dosdevices links when it starts: name the pseudo-terminal there, restart, then link it.
subprocess.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1", "/d", slave_path, "/f"],
               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
subprocess.run(["wineserver", "-k"], env=env)
os.makedirs(os.path.join(prefix, "dosdevices"), exist_ok=True)
com1 = os.path.join(prefix, "dosdevices", "com1")
if os.path.lexists(com1):
    os.remove(com1)
os.symlink(slave_path, com1)

proc = None

def fail(msg):
    print("FAIL:", msg)
    if proc is not None:
        if proc.poll() is None:
            proc.kill()
        print(proc.communicate()[0].decode(errors="replace"))
    sys.exit(1)

def read_until(marker, timeout=30):
    data = b""
    while marker not in data:
        r, _, _ = select.select([master], [], [], timeout)
        if not r:
            fail("timeout waiting for %r, got %r" % (marker, data))
        data += os.read(master, 4096)
    return data

proc = subprocess.Popen(["wine", exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
try:
    got = read_until(b"\n")
    if got != b"A9600,first part;second part;third\n":
        fail("first text %r" % got)
    speed = termios.tcgetattr(master)[4]
    if speed != termios.B9600:
        fail("speed after open is %d, not B9600" % speed)
    os.write(master, b"go115200\n")
    got = read_until(b"\n")
    if got != b"B115200\n":
        fail("second text %r" % got)
    if termios.tcgetattr(master)[4] != termios.B115200:
        fail("speed after configure is not B115200")
    os.write(master, b"done\n")
    got = read_until(b"D")
    if got != b"CD":
        fail("break test bytes %r" % got)
    iflag, oflag, cflag, lflag = termios.tcgetattr(master)[:4]
    if iflag & (termios.IXON | termios.IXOFF):
        fail("software flow control is on (iflag %#o)" % iflag)
    binary = b"\x11\x13\xff\x00\r\n\x7f\x03\x1a\x11\x13"
    os.write(master, binary)
    got = b""
    while len(got) < len(binary):
        r, _, _ = select.select([master], [], [], 30)
        if not r:
            fail("binary bytes back: got %r" % got)
        got += os.read(master, 4096)
    if got != binary:
        fail("binary bytes came back as %r" % got)
    out, _ = proc.communicate(timeout=60)
    text = out.decode(errors="replace")
    print(text)
    if proc.returncode != 0 or "OK" not in text:
        fail("peer exited %d" % proc.returncode)
    if "wrote " not in text:
        fail("no write completions")
finally:
    if proc.poll() is None:
        proc.kill()
    os.remove(com1)
print("serial_wine passed")
