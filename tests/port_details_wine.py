#!/usr/bin/env python3
"""The COM port listing under Wine: two ports of a throw-away prefix mapped to pseudo-terminals,
one of them also a device of the Ports class, and one of them held by another program.

What Wine gives: its SetupAPI answers from the registry's Enum tree, which a fresh prefix leaves
empty for the Ports class, so a mapped port is a bare QueryDosDevice name (COM2 here); a device
entered there as Windows enters a USB adapter is read back through SetupAPI (COM10 here), its
parent unknown (CM_Get_Parent answers CR_NO_SUCH_DEVNODE). Wine lets a second Windows program
open a COM port that one already holds, so the holder here is a Linux program holding the
pseudo-terminal exclusively (TIOCEXCL), as a serial program on Linux does; Wine then refuses the
open with a lock violation. Root passes TIOCEXCL: as root the Wine session runs without
CAP_SYS_ADMIN."""
import fcntl, os, re, subprocess, sys, termios

exe = sys.argv[1]
prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.dirname(os.path.abspath(exe)), "wineprefix")
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# Every Wine program of this test, and the server they start, runs without the capability that
# lets root open a pseudo-terminal another program holds exclusively.
session = ["setpriv", "--bounding-set", "-sys_admin"] if os.geteuid() == 0 else []

PORTS_KEY = r"HKLM\Software\Wine\Ports"
PORTS_CLASS = "{4d36e978-e325-11ce-bfc1-08002be10318}"
USB_PRODUCT_KEY = r"HKLM\System\CurrentControlSet\Enum\USB\VID_1209&PID_7A52"
USB_DEVICE_KEY = USB_PRODUCT_KEY + r"\ZRV0010"
mapped = {}  # COM name -> (master, slave) of its pseudo-terminal


def wine(*args):
    return subprocess.run(session + ["wine", *args], **quiet)


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def list_ports():
    """The peer's listing: COM name -> its fields."""
    run = subprocess.run(session + ["wine", exe], env=env, capture_output=True, timeout=120)
    text = run.stdout.decode(errors="replace")
    print(text)
    if run.returncode != 0 or "end of list" not in text:
        fail("the listing ended with %d: %s" % (run.returncode, run.stderr.decode(errors="replace")))
    ports = {}
    order = []
    for line in text.splitlines():
        if line.startswith("COM") or line.startswith("com"):
            name = line.split(" ", 1)[0].upper()
            ports[name] = dict(re.findall(r'(\w+)="([^"]*)"', line))
            order.append(name)
    return ports, order


def expect(ports, name, **fields):
    if name not in ports:
        fail("%s is not listed" % name)
    for key, want in fields.items():
        got = ports[name].get(key)
        if got != want:
            fail("%s: %s is %r, not %r (all: %r)" % (name, key, got, want, ports[name]))


def set_up():
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run(["wineboot", "-i"], **quiet)
    subprocess.run(["wineserver", "-k"], **quiet)
    for name in ("COM2", "COM10"):
        mapped[name] = os.openpty()
        wine("reg", "add", PORTS_KEY, "/v", name, "/d", os.ttyname(mapped[name][1]), "/f")
    # A USB adapter as the Plug and Play manager enters it; its device key holds the COM name.
    for value, kind, data in (("ClassGUID", "REG_SZ", PORTS_CLASS),
                              ("FriendlyName", "REG_SZ", "USB Serial Port (COM10)"),
                              ("DeviceDesc", "REG_SZ", "USB Serial Port"),
                              ("Mfg", "REG_SZ", "Maker of adapters"),
                              ("Service", "REG_SZ", "usbserial"),
                              ("HardwareID", "REG_MULTI_SZ", r"USB\VID_1209&PID_7A52&REV_0100\0USB\VID_1209&PID_7A52")):
        wine("reg", "add", USB_DEVICE_KEY, "/v", value, "/t", kind, "/d", data, "/f")
    wine("reg", "add", USB_DEVICE_KEY + r"\Device Parameters", "/v", "PortName", "/d", "COM10", "/f")
    # Wine rewrites the dosdevices links from its registry when it starts: restart, then link.
    subprocess.run(["wineserver", "-k"], **quiet)
    for name, (_, slave) in mapped.items():
        link = os.path.join(prefix, "dosdevices", name.lower())
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.ttyname(slave), link)


def tear_down():
    for name in mapped:
        wine("reg", "delete", PORTS_KEY, "/v", name, "/f")
    wine("reg", "delete", USB_PRODUCT_KEY, "/f")
    subprocess.run(["wineserver", "-k"], **quiet)
    for name in mapped:
        link = os.path.join(prefix, "dosdevices", name.lower())
        if os.path.lexists(link):
            os.remove(link)


set_up()
try:
    ports, order = list_ports()
    expect(ports, "COM2", open="yes", friendly=None, usb=None, serial=None, why=None)
    expect(ports, "COM10", open="yes", friendly="USB Serial Port (COM10)", usb="1209:7a52", serial="ZRV0010",
           manufacturer="Maker of adapters", product="USB Serial Port", driver="usbserial", why=None)
    numbers = [int(name[3:] or -1) for name in order]
    if numbers != sorted(numbers):
        fail("the ports are not in the order of their numbers: %r" % order)
    if "COM37" in ports:
        fail("COM37 is listed, though nothing maps it")

    slave = mapped["COM2"][1]
    fcntl.ioctl(slave, termios.TIOCEXCL)
    ports, _ = list_ports()
    fcntl.ioctl(slave, termios.TIOCNXCL)
    expect(ports, "COM2", open="in use", why="COM2 is in use by another program")
    expect(ports, "COM10", open="yes", friendly="USB Serial Port (COM10)")
finally:
    tear_down()
print("port_details_wine passed")
