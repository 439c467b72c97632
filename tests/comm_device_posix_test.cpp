// The POSIX serial port on real pseudo-terminal pairs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include "descriptors.h"
#include "log_capture.h"
#include "serial/comm_device_posix.h"

namespace {

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty() {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        path = name;
        // Keep the slave open so that the line stays up until the test closes the master.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    std::u16string name() const { return std::u16string(path.begin(), path.end()); }
    std::string readAll(int waitMs = 200) {
        std::string out;
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            waitMs = 50;
        }
        return out;
    }
    termios masterSettings() const {
        termios t{};
        tcgetattr(master, &t);
        return t;
    }
};

using Clock = std::chrono::steady_clock;

// Waits for the device's write handle and completes requests until the queue is empty.
// Returns the completions as (bytes, ms since start).
std::vector<std::pair<int32_t, long>> drainWrites(PosixCommDevice& port, Clock::time_point start) {
    std::vector<std::pair<int32_t, long>> done;
    for (int guard = 0; guard < 1000 && !port.isWriteQueueEmpty(); ++guard) {
        const WaitHandle h = port.writeWaitHandle();
        pollfd p{static_cast<int>(h.value), h.events, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        const int32_t n = port.finishWrite();
        done.emplace_back(n, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    return done;
}

}  // namespace

TEST(LineSettings, PureFunctionOfTheFourValues) {
    const struct {
        LineSettings line;
        speed_t expectSpeed;
        tcflag_t set, clear;
    } cases[] = {
        {{9600, Parity::Even, 7, StopBits::One}, B9600, PARENB | CS7, PARODD | CSTOPB},
        {{115200, Parity::Odd, 8, StopBits::Two}, B115200, PARENB | PARODD | CS8 | CSTOPB, 0},
        {{4000000, Parity::None, 8, StopBits::One}, B4000000, CS8, PARENB | CSTOPB},
        {{134, Parity::None, 8, StopBits::One}, B134, CS8, PARENB},
    };
    for (const auto& c : cases) {
        termios t{};
        t.c_cflag = CSTOPB | PARENB | PARODD | CS5;
        ASSERT_TRUE(applyLineSettings(t, c.line));
        EXPECT_EQ(cfgetospeed(&t), c.expectSpeed);
        EXPECT_EQ(cfgetispeed(&t), c.expectSpeed);
        EXPECT_EQ(t.c_cflag & (c.set | CSIZE), c.set | (c.set & CSIZE)) << c.line.speed;
        EXPECT_EQ(t.c_cflag & c.clear & ~CSIZE, 0u) << c.line.speed;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    }
    termios other{};
    EXPECT_FALSE(applyLineSettings(other, {0, Parity::None, 8, StopBits::One}));
    EXPECT_FALSE(applyLineSettings(other, {12345, Parity::None, 8, StopBits::One}));
    // Every standard speed has its kernel constant, and back.
    for (uint32_t speed : {50u, 9600u, 115200u, 4000000u}) EXPECT_EQ(speedOfTermios(termiosSpeed(speed)), speed);
    EXPECT_EQ(termiosSpeed(12345), B0);
}

TEST(PosixCommDevice, ConfigureShowsOnTheMasterAndLogs) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    PosixCommDevice port;
    LogCapture log;
    ASSERT_TRUE(port.open(pty.name(), {9600, Parity::Even, 7, StopBits::One}));
    EXPECT_TRUE(port.isConfigured());
    const termios first = pty.masterSettings();
    EXPECT_EQ(cfgetospeed(&first), B9600);
    EXPECT_TRUE(log.has("Opened comm device: " + pty.path + " speed: 9600"));
    EXPECT_TRUE(log.has("Comm device " + pty.path + " parameters: 9600,E,7,1"));
    ASSERT_TRUE(port.configure({115200, Parity::None, 8, StopBits::Two}));
    const termios t = pty.masterSettings();
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    const Status refused = port.configure({0, Parity::None, 8, StopBits::One});
    EXPECT_FALSE(refused);  // a speed the line cannot take closes the port
    EXPECT_EQ(refused.kind(), ErrorKind::Unsupported);
    EXPECT_EQ(port.lastError().message(), refused.message());
    EXPECT_FALSE(port.isConfigured());
    EXPECT_TRUE(log.has("Failed to set comm device state: " + pty.path));
    EXPECT_TRUE(log.has("Close comm device:" + pty.path));
    EXPECT_FALSE(port.configure({}));
}

// A line an earlier program left with software flow control (XON/XOFF both ways, any byte
// restarting output, input parity checks) is opened without it: XON (0x11) and XOFF (0x13) are
// record and block bytes like any other, in both directions.
TEST(PosixCommDevice, SoftwareFlowControlTheLineHadIsTurnedOff) {
    constexpr tcflag_t flowControl = IXON | IXOFF | IXANY | INPCK;
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    before.c_iflag |= flowControl;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
    ASSERT_EQ(pty.masterSettings().c_iflag & flowControl, flowControl) << "the line does not start with it on";
    PosixCommDevice port;
    ASSERT_TRUE(port.open(pty.name(), {9600, Parity::None, 8, StopBits::One}));
    for (const tcflag_t flag : {IXON, IXOFF, IXANY, INPCK})
        EXPECT_EQ(pty.masterSettings().c_iflag & flag, 0u) << "c_iflag bit 0" << std::oct << flag;
    const std::string flowBytes = {'\x11', '\x13', 'a', '\x13', '\x11'};
    ASSERT_EQ(write(pty.master, flowBytes.data(), flowBytes.size()), static_cast<ssize_t>(flowBytes.size()));
    uint8_t buffer[64];
    std::string got;
    for (int round = 0; round < 50 && got.size() < flowBytes.size(); ++round) {
        if (!port.isReadPending()) {
            ASSERT_TRUE(port.startRead(buffer, sizeof buffer).valid());
        }
        const WaitHandle h = port.readWaitHandle();
        pollfd p{static_cast<int>(h.value), h.events, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int32_t n = port.finishRead();
        ASSERT_GE(n, 0);
        got.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, flowBytes);
    ASSERT_TRUE(port.write(reinterpret_cast<const uint8_t*>(flowBytes.data()), static_cast<uint32_t>(flowBytes.size())));
    EXPECT_EQ(pty.readAll(), flowBytes);
    port.close();
}

TEST(PosixCommDevice, LowLatencyIsAskedForAndAPtyHasNone) {
    Pty pty;
    PosixCommDevice port;
    LogCapture log;
    ASSERT_TRUE(port.open(pty.name(), {}));  // the port works without it
    EXPECT_TRUE(log.has("low latency: not available on " + pty.path + " ("));
    size_t lines = 0;
    for (size_t at = log.text().find("low latency:"); at != std::string::npos; at = log.text().find("low latency:", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);  // one line, no more
    port.close();
}

// A made-up sysfs entry for the pseudo-terminal, as an FTDI-like adapter's driver shows it.
struct LatencyTimerTree {
    std::string root;
    std::string file;
    explicit LatencyTimerTree(const std::string& ttyPath) {
        char dir[] = "/tmp/zrv-tty-class.XXXXXX";
        root = mkdtemp(dir);
        const std::string device = root + "/" + ttyPath.substr(ttyPath.find_last_of('/') + 1) + "/device";
        std::filesystem::create_directories(device);
        file = device + "/latency_timer";
        setTtyClassDir(root);
    }
    ~LatencyTimerTree() {
        setTtyClassDir("/sys/class/tty");
        std::filesystem::remove_all(root);
    }
    std::string value() const {
        std::ifstream in(file);
        std::string v;
        in >> v;
        return v;
    }
};

TEST(PosixCommDevice, AnAdaptersLatencyTimerIsLoweredWhileOpenAndGivenBack) {
    Pty pty;
    LatencyTimerTree tree(pty.path);
    std::ofstream(tree.file) << "16\n";
    LogCapture log;
    PosixCommDevice port;
    ASSERT_TRUE(port.open(pty.name(), {}));
    EXPECT_TRUE(log.has("latency timer: 16 ms -> 1 ms on " + pty.path));
    EXPECT_EQ(tree.value(), "1");
    port.close();
    EXPECT_EQ(tree.value(), "16");

    // A timer at 1 ms already is only reported.
    std::ofstream(tree.file) << "1\n";
    ASSERT_TRUE(port.open(pty.name(), {}));
    EXPECT_TRUE(log.has("latency timer: 1 ms on " + pty.path));
    port.close();
    EXPECT_EQ(tree.value(), "1");
}

// The tool's run ends by dropping its port, open: what the port changed in the driver is given
// back then too, or the adapter keeps a 1 ms timer (and an 8250 its low-latency mode) for good.
TEST(PosixCommDevice, APortDroppedWhileOpenGivesTheLatencyTimerBack) {
    Pty pty;
    LatencyTimerTree tree(pty.path);
    std::ofstream(tree.file) << "16\n";
    {
        PosixCommDevice port;
        ASSERT_TRUE(port.open(pty.name(), {}));
        EXPECT_EQ(tree.value(), "1");
    }
    EXPECT_EQ(tree.value(), "16");
}

TEST(PosixCommDevice, ALatencyTimerThatMayNotBeSetIsReportedAndTheLineStillOpens) {
    Pty pty;
    LatencyTimerTree tree(pty.path);
    // A read-only sysctl stands for the timer of an adapter that only root may set: not even root
    // can write it.
    std::filesystem::create_symlink("/proc/sys/fs/file-nr", tree.file);
    LogCapture log;
    PosixCommDevice port;
    ASSERT_TRUE(port.open(pty.name(), {}));
    EXPECT_TRUE(log.has("latency timer: "));
    EXPECT_TRUE(log.has(" ms on " + pty.path + "; lowering it needs write access to " + tree.file + " ("));
    port.close();
}

// Paths that are no serial port: the failure names the port, what failed and the system's reason.
TEST(PosixCommDevice, FailuresToOpenNameThePortAndTheReason) {
    char dir[] = "/tmp/zrv-not-a-port.XXXXXX";
    const std::string folder = mkdtemp(dir);
    const std::string file = folder + "/plain-file";
    std::ofstream(file) << "not a tty\n";
    const std::string locked = folder + "/locked";
    std::ofstream(locked) << "";
    chmod(locked.c_str(), 0);
    struct Case {
        std::string path;
        ErrorKind kind;
        std::string message;
        std::string logLine;
    };
    std::vector<Case> cases = {
        {"/dev/zrv-no-such-port", ErrorKind::NotFound, "port /dev/zrv-no-such-port: No such file or directory",
         "Failed to open comm device: /dev/zrv-no-such-port 2"},
        {folder, ErrorKind::Io, "port " + folder + ": Is a directory", "Failed to open comm device: " + folder + " 21"},
        // It opens, but it has no line to set.
        {file, ErrorKind::Io, "port " + file + ": cannot read the line's settings: Inappropriate ioctl for device",
         "Failed to retrieve comm device state: " + file},
    };
    if (geteuid() != 0)  // root may open it all the same
        cases.push_back({locked, ErrorKind::AccessDenied, "port " + locked + ": Permission denied",
                         "Failed to open comm device: " + locked + " 13"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        PosixCommDevice port;
        LogCapture log;
        const Status opened = port.open(std::u16string(c.path.begin(), c.path.end()), {});
        EXPECT_EQ(opened.kind(), c.kind);
        EXPECT_EQ(opened.message(), c.message);
        EXPECT_EQ(port.lastError().message(), c.message);
        EXPECT_TRUE(log.has(c.logLine)) << log.text();
        EXPECT_FALSE(port.isConfigured());
    }
    std::filesystem::remove_all(folder);
}

TEST(PosixCommDevice, LineSettingsRefusedNameThePortTheSpeedAndTheReason) {
    const struct {
        const char* what;
        uint32_t speed;
        bool hangUp;  // the other end closed first
        ErrorKind kind;
        std::string reason;
    } cases[] = {
        {"a speed the system does not know", 12345, false, ErrorKind::Unsupported,
         "cannot set the line to 12345 bit/s: the system has no such speed"},
        {"no speed", 0, false, ErrorKind::Unsupported, "cannot set the line to 0 bit/s: the system has no such speed"},
        {"a line that hung up", 115200, true, ErrorKind::LineLost, "cannot read the line's settings: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        PosixCommDevice port;
        ASSERT_TRUE(port.open(pty.name(), {}));
        if (c.hangUp) {
            close(pty.master);
            pty.master = -1;
        }
        const Status refused = port.configure({c.speed, Parity::None, 8, StopBits::One});
        EXPECT_EQ(refused.kind(), c.kind);
        EXPECT_EQ(refused.message(), "port " + pty.path + ": " + c.reason);
        EXPECT_FALSE(port.isConfigured());
    }
}

// One port, one user: while the tool has a port open, a second opener (another zrvupdate, a
// terminal program) is refused; once it closes, the port is free again.
TEST(PosixCommDevice, APortIsOpenedForOneUserOnly) {
    Pty pty;
    PosixCommDevice first, second;
    ASSERT_TRUE(first.open(pty.name(), {}));
    int exclusive = 0;
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);  // the kernel refuses other opens (to all but root)
    const Status refused = second.open(pty.name(), {});
    EXPECT_EQ(refused.kind(), ErrorKind::Busy);
    EXPECT_EQ(refused.message().rfind("port " + pty.path + ": ", 0), 0u) << refused.message();
    EXPECT_NE(refused.message().find("another program"), std::string::npos) << refused.message();
    EXPECT_FALSE(second.isConfigured());
    if (geteuid() != 0) {
        const int plain = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_LT(plain, 0);
        EXPECT_EQ(errno, EBUSY);
        if (plain >= 0) close(plain);
    }
    first.close();
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);  // given back: the tty outlives the tool's descriptor here
    EXPECT_TRUE(second.open(pty.name(), {}));
}

TEST(PosixCommDevice, DoubleClose) {
    PosixCommDevice port;
    LogCapture log;
    Pty pty;
    ASSERT_TRUE(port.open(pty.name(), {}));
    port.close();
    const std::string before = log.text();
    port.close();
    EXPECT_EQ(log.text(), before);
}

TEST(PosixCommDevice, WritesTakenWholeCompleteAtOnceTheRestInOrder) {
    Pty pty;
    PosixCommDevice port;
    ASSERT_TRUE(port.open(pty.name(), {115200, Parity::None, 8, StopBits::One}));
    // The first two fit the pseudo-terminal's buffer and leave nothing to wait for; the large one
    // does not, so it and the one queued behind it complete through the write handle.
    const std::string parts[] = {"first,", "second,", std::string(200000, 'x'), "last"};
    port.write(reinterpret_cast<const uint8_t*>(parts[0].data()), static_cast<uint32_t>(parts[0].size()));
    port.write(reinterpret_cast<const uint8_t*>(parts[1].data()), static_cast<uint32_t>(parts[1].size()));
    EXPECT_TRUE(port.isWriteQueueEmpty());
    EXPECT_EQ(port.writeWaitHandle().events, 0);  // nothing to wait for
    for (int i = 2; i < 4; ++i) port.write(reinterpret_cast<const uint8_t*>(parts[i].data()), static_cast<uint32_t>(parts[i].size()));
    EXPECT_FALSE(port.isWriteQueueEmpty());
    std::string received;
    std::vector<int32_t> completions;
    for (int guard = 0; guard < 2000 && !port.isWriteQueueEmpty(); ++guard) {
        const WaitHandle h = port.writeWaitHandle();
        pollfd p{static_cast<int>(h.value), h.events, 0};
        poll(&p, 1, 100);
        const int32_t n = port.finishWrite();
        if (n > 0) completions.push_back(n);
        received += pty.readAll(0);
    }
    received += pty.readAll();
    EXPECT_EQ(received, parts[0] + parts[1] + parts[2] + parts[3]);
    // "last" was taken whole as soon as the large write ended, within the same completion.
    EXPECT_EQ(completions, (std::vector<int32_t>{200000}));
    EXPECT_EQ(port.finishWrite(), 0);  // empty queue
}

TEST(PosixCommDevice, ReadsWhatTheOtherSideSends) {
    Pty pty;
    PosixCommDevice port;
    ASSERT_TRUE(port.open(pty.name(), {}));
    uint8_t buffer[1024];
    const WaitHandle h = port.startRead(buffer, sizeof buffer);
    ASSERT_TRUE(h.valid());
    EXPECT_TRUE(port.isReadPending());
    ASSERT_EQ(write(pty.master, "@@Bw\r\n", 6), 6);
    pollfd p{static_cast<int>(h.value), h.events, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(port.finishRead(), 6);
    EXPECT_FALSE(port.isReadPending());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "@@Bw\r\n");
}

TEST(PosixCommDevice, BreaksAreHeldInQueueOrder) {
    Pty pty;
    PosixCommDevice port;
    ASSERT_TRUE(port.open(pty.name(), {}));
    const uint8_t a[] = {'a'}, b[] = {'b'};
    const auto start = Clock::now();
    port.write(a, 1);
    port.sendBreak(std::chrono::milliseconds(100));
    port.sendBreak(std::chrono::milliseconds(100));
    port.write(b, 1);
    EXPECT_EQ(pty.readAll(50), "a");  // 'b' waits behind the breaks
    const auto done = drainWrites(port, start);
    // The two breaks complete in turn; 'b', taken whole once they are over, needs no completion.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].first, 0);
    EXPECT_EQ(done[1].first, 0);
    // Two breaks of 100 ms each add up before 'b' goes out.
    EXPECT_GE(done[0].second, 95);
    EXPECT_GE(done[1].second, 195);
    EXPECT_LT(done[1].second, 1500);
    EXPECT_EQ(pty.readAll(), "b");
    EXPECT_TRUE(port.isWriteQueueEmpty());
}

TEST(PosixCommDevice, WhileABreakIsHeldTheTimerIsTheWriteHandle) {
    Pty pty;
    PosixCommDevice port;
    ASSERT_TRUE(port.open(pty.name(), {}));
    port.sendBreak(std::chrono::milliseconds(100));
    const WaitHandle timer = port.writeWaitHandle();
    EXPECT_NE(timer.value, port.nativeHandle());
    EXPECT_EQ(port.finishWrite(), 0);  // not yet expired: still held
    EXPECT_FALSE(port.isWriteQueueEmpty());
    drainWrites(port, Clock::now());
    EXPECT_TRUE(port.isWriteQueueEmpty());
    EXPECT_EQ(port.writeWaitHandle().events, 0);
}

// A break that cannot start is not held: the write handle signals at once and the break ends
// as a failed request, with the port and the reason; what was queued behind it is dropped. (Its
// timer cannot be missing: the open made it.)
TEST(PosixCommDevice, ABreakThatCannotStartFailsWithItsReason) {
    const struct {
        const char* what;
        bool hangUp;  // the other end closed: the line refuses the break
        ErrorKind kind;
        const char* reason;
    } cases[] = {
        {"a line that hung up", true, ErrorKind::LineLost, "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        PosixCommDevice port;
        ASSERT_TRUE(port.open(pty.name(), {}));
        if (c.hangUp) {
            close(pty.master);
            pty.master = -1;
        }
        const uint8_t b[] = {'b'};
        LogCapture log;
        port.sendBreak(std::chrono::milliseconds(100));
        port.write(b, 1);
        const WaitHandle h = port.writeWaitHandle();
        pollfd p{static_cast<int>(h.value), h.events, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);  // at once, not when a break would have ended
        EXPECT_EQ(port.finishWrite(), -1);
        EXPECT_EQ(port.lastError().kind(), c.kind);
        EXPECT_EQ(port.lastError().message(), "port " + pty.path + ": cannot start a break of 100 ms: " + c.reason);
        EXPECT_TRUE(log.has("Comm device break failed: port " + pty.path + ": cannot start a break of 100 ms: "));
        EXPECT_TRUE(port.isWriteQueueEmpty());
        if (!c.hangUp) {
            EXPECT_EQ(pty.readAll(), "");  // 'b' was dropped with the break
            // The port works on: the next break is held and ends.
            port.sendBreak(std::chrono::milliseconds(10));
            EXPECT_EQ(drainWrites(port, Clock::now()).size(), 1u);
            EXPECT_EQ(port.finishWrite(), 0);
        }
    }
}

// An open port holds the descriptors it counts (the device and its break timer, both made by the
// open) and takes no more for a break; short of them the open fails as this machine's shortage,
// with the port and the system's reason.
TEST(PosixCommDevice, AnOpenPortHoldsTheDescriptorsItCounts) {
    Pty pty;
    const int before = openDescriptors();
    ASSERT_GE(before, 0) << "/proc/self/fd cannot be read";
    {
        PosixCommDevice port;
        ASSERT_TRUE(port.open(pty.name(), {})) << port.lastError().message();
        EXPECT_EQ(openDescriptors() - before, PosixCommDevice::descriptorsHeld);
        {
            FewDescriptors none(0);
            port.sendBreak(std::chrono::milliseconds(10));
        }
        const auto done = drainWrites(port, Clock::now());
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].first, 0) << port.lastError().message();
        EXPECT_EQ(openDescriptors() - before, PosixCommDevice::descriptorsHeld);
    }
    EXPECT_EQ(openDescriptors(), before);
    for (int free = 0; free <= PosixCommDevice::descriptorsHeld; ++free) {
        SCOPED_TRACE("free descriptors: " + std::to_string(free));
        PosixCommDevice port;
        LogCapture log;
        Status opened;
        {
            FewDescriptors few(free);
            opened = port.open(pty.name(), {});
        }
        if (free == PosixCommDevice::descriptorsHeld) {
            EXPECT_TRUE(opened) << opened.message();
            continue;
        }
        EXPECT_EQ(opened.kind(), ErrorKind::NoResources);
        EXPECT_EQ(opened.message().rfind("port " + pty.path + ": ", 0), 0u) << opened.message();
        EXPECT_NE(opened.message().find("Too many open files"), std::string::npos) << opened.message();
        EXPECT_TRUE(log.has("Failed to open comm device: " + pty.path)) << log.text();
    }
}

TEST(PosixCommDevice, RtsAndCtsReportFailureOnAPty) {
    Pty pty;
    PosixCommDevice port;
    ASSERT_TRUE(port.open(pty.name(), {}));
    EXPECT_FALSE(port.setRts(true));  // a pty has no modem lines; the state is still kept
    EXPECT_TRUE(port.isRtsOn());
    port.setRts(false);
    EXPECT_FALSE(port.isRtsOn());
    EXPECT_FALSE(port.isCtsOn());
    EXPECT_TRUE(port.isWriteQueueEmpty());
}

TEST(PosixCommDevice, ClosedOtherEndGivesMinusOneNotASpin) {
    Pty pty;
    PosixCommDevice port;
    ASSERT_TRUE(port.open(pty.name(), {}));
    close(pty.slave);
    pty.slave = -1;
    uint8_t buffer[64];
    const WaitHandle h = port.startRead(buffer, sizeof buffer);
    close(pty.master);
    pty.master = -1;
    LogCapture log;
    pollfd p{static_cast<int>(h.value), h.events, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(port.finishRead(), -1);
    EXPECT_TRUE(log.has("Comm device read failed"));
    EXPECT_EQ(port.lastError().kind(), ErrorKind::LineLost);
    // The dead port offers nothing more to wait on, so a wait loop cannot spin on it.
    EXPECT_FALSE(port.startRead(buffer, sizeof buffer).valid());
    EXPECT_FALSE(port.readWaitHandle().valid());
    const uint8_t data[] = {1, 2, 3};
    port.write(data, 3);
    EXPECT_EQ(port.finishWrite(), -1);
    EXPECT_TRUE(port.isWriteQueueEmpty());
}
