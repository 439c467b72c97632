#include "serial/comm_device_posix.h"
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include "base/speeds.h"
#include "base/text.h"
#include "diag/log.h"
#include "serial/port_list.h"

namespace {

// The kernel's constants for standardSpeeds, in the same order.
constexpr std::array<speed_t, standardSpeeds.size()> termiosSpeeds = {
    B50,     B75,     B110,     B134,     B150,     B200,     B300,     B600,     B1200,    B1800,
    B2400,   B4800,   B9600,    B19200,   B38400,   B57600,   B115200,  B230400,  B460800,  B500000,
    B576000, B921600, B1000000, B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000};

std::string& ttyClassDir() {
    static std::string dir = "/sys/class/tty";
    return dir;
}

// Writes a number into a sysfs attribute; false with errno set when it cannot.
bool writeAttribute(const std::string& file, int value) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(value) + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

}  // namespace

void setTtyClassDir(std::string dir) { ttyClassDir() = std::move(dir); }

speed_t termiosSpeed(uint32_t speed) {
    const int i = speedIndex(speed);
    return i < 0 ? B0 : termiosSpeeds[static_cast<size_t>(i)];
}

uint32_t speedOfTermios(speed_t constant) {
    for (size_t i = 0; i < termiosSpeeds.size(); ++i)
        if (termiosSpeeds[i] == constant) return standardSpeeds[i];
    return 0;
}

bool applyLineSettings(termios& t, const LineSettings& line) {
    const speed_t s = termiosSpeed(line.speed);
    if (s == B0) return false;  // B0 would hang the line up
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
    if (line.parity == Parity::Even) t.c_cflag |= PARENB;
    if (line.parity == Parity::Odd) t.c_cflag |= PARENB | PARODD;
    tcflag_t size = 0;
    switch (line.dataBits) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: break;
    }
    if (size != 0) t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    if (line.stopBits == StopBits::Two) t.c_cflag |= CSTOPB;
    else t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    return true;
}

namespace {
// The kernel refuses the open while a port is in exclusive mode. A program that holds it has it
// so; so does one killed before it closed the port, where the tty outlives it: a pseudo-terminal
// stays exclusive until its other end closes, a real adapter is released with its last close.
std::string busyText(const std::string& path, int error) {
    return systemErrorText(error) + " (another program has it open in exclusive mode; `fuser -v " + path +
           "` names it. If none does, a program that ended without closing the port left it so: close the "
           "program at the port's other end, or clear it as root: sudo python3 -c \"import fcntl,os,termios; "
           "fcntl.ioctl(os.open('" + path + "', os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK), termios.TIOCNXCL)\")";
}

// Whether this process counts gid among its groups (and so was let in by the group's rights).
bool inGroup(gid_t gid) {
    if (getegid() == gid) return true;
    // Far more groups than a login has; one in a longer list is taken as not a member.
    constexpr int maxGroups = 256;
    gid_t groups[maxGroups];
    const int count = getgroups(maxGroups, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] == gid) return true;
    return false;
}

// A refused open, and when the node's group would let the user in, which group to join (as
// --list-ports says it): the system's reason, then the hint.
std::string accessText(const std::string& path, int error) {
    std::string text = systemErrorText(error);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_gid == 0 || inGroup(st.st_gid)) return text;
    const std::string name = groupName(st.st_gid);
    if (name.empty()) return text;
    return text + " (the port belongs to group " + name + ": " + joinGroupAdvice(name) + ")";
}
}  // namespace

// A run ends by dropping its port, still open: what the port changed in the driver (its
// low-latency mode, an adapter's latency timer) is given back then as on close().
PosixCommDevice::~PosixCommDevice() {
    if (fd_ >= 0) closeDevice();
}

Status PosixCommDevice::openDevice(const std::u16string& name) {
    const std::string path = utf16ToUtf8(name);
    // Made first: a port that opened never meets a machine short of descriptors at its first break.
    if (Status timer = breakTimer_.made(); !timer) {
        logLine("Failed to open comm device: ", path, " ", timer.message());
        return Status::failure(timer.kind(), portSentence("cannot time its breaks: " + timer.message()));
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        logLine("Failed to open comm device: ", path, " ", error);
        if (error == EBUSY) return Status::failure(ErrorKind::Busy, portSentence(busyText(path, error)));
        if (error == EACCES) return Status::failure(ErrorKind::AccessDenied, portSentence(accessText(path, error)));
        return Status::failure(systemErrorKind(error), portSentence(systemErrorText(error)));
    }
    if (Status exclusive = takeExclusively(path); !exclusive) return exclusive;
    hungUp_ = false;
    // The timer first: an FTDI driver asked for low latency shows (and sets) its timer as 1 ms
    // and puts its own value back when low latency is given back, before the timer is.
    latencyTimerOn(path);
    lowLatencyOn(path);
    return {};
}

// One port, one user: a second program writing into a boot loader mid-upgrade ruins the
// clock's flash. The advisory lock keeps out every program that asks for it (other serial tools
// do, and so does a second zrvupdate, whoever runs it); exclusive mode makes the kernel refuse
// other opens of the tty (EBUSY) to all but root. Both end when the port is closed.
Status PosixCommDevice::takeExclusively(const std::string& path) {
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        logLine("Failed to open comm device: ", path, " ", error);
        if (error == EWOULDBLOCK)
            return Status::failure(ErrorKind::Busy, portSentence("in use by another program (it holds the port's lock)"));
        return Status::failure(ErrorKind::Io, portSentence("cannot lock the port: " + systemErrorText(error)));
    }
    // Not every device is a tty that knows exclusive mode (ENOTTY): the lock still holds.
    if (ioctl(fd_, TIOCEXCL) != 0 && errno != ENOTTY) logLine("exclusive mode: ", path, ": ", systemErrorText(errno));
    return {};
}

// Adapters of the FTDI kind hold received bytes until their latency timer runs out (16 ms unless
// set otherwise); their driver shows the timer as device/latency_timer in sysfs, writable by root
// only unless a udev rule says otherwise. Lowered to 1 ms while the port is open where that is
// allowed, given back on close; where it is not, one log line says what it is and how to change it.
void PosixCommDevice::latencyTimerOn(const std::string& path) {
    char resolved[PATH_MAX];
    std::string name = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    name = name.substr(name.find_last_of('/') + 1);
    const std::string file = ttyClassDir() + "/" + name + "/device/latency_timer";
    std::ifstream in(file);
    int milliseconds = 0;
    if (!(in >> milliseconds)) return;  // no latency timer: nothing to say
    if (milliseconds <= 1) {
        logLine("latency timer: ", milliseconds, " ms on ", path);
        return;
    }
    if (!writeAttribute(file, 1)) {
        logLine("latency timer: ", milliseconds, " ms on ", path, "; lowering it needs write access to ", file, " (",
                systemErrorText(errno), ")");
        return;
    }
    latencyTimerFile_ = file;
    savedLatencyTimer_ = milliseconds;
    logLine("latency timer: ", milliseconds, " ms -> 1 ms on ", path);
}

// USB serial adapters hold received bytes for up to 16 ms before they pass them on; a port in
// low-latency mode passes them at once. Asked for while the port is open, given back on close;
// a port that has no such mode (a pseudo-terminal) says so in one log line and works as it is.
void PosixCommDevice::lowLatencyOn(const std::string& path) {
    serial_struct info{};
    if (ioctl(fd_, TIOCGSERIAL, &info) != 0) {
        logLine("low latency: not available on ", path, " (", systemErrorText(errno), ")");
        return;
    }
    savedSerialFlags_ = info.flags;
    if ((info.flags & ASYNC_LOW_LATENCY) != 0) {
        logLine("low latency: ", path, " is in low-latency mode already");
        return;
    }
    info.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd_, TIOCSSERIAL, &info) != 0) {
        logLine("low latency: ", path, " refused it (", systemErrorText(errno), ")");
        return;
    }
    restoreSerialFlags_ = true;
    logLine("low latency: on for ", path);
}

Status PosixCommDevice::applyLine(const LineSettings& line, std::string& logStep) {
    // Bytes still queued go out at the old speed; a line that cannot drain them is only logged.
    if (tcdrain(fd_) != 0) logLine("Comm device drain failed: ", nameText(), " ", systemErrorText(errno));
    const std::string setting = "cannot set the line to " + std::to_string(line.speed) + " bit/s: ";
    termios t{};
    if (tcgetattr(fd_, &t) != 0) {
        const int error = errno;
        logStep = "Failed to retrieve comm device state: ";
        return Status::failure(error == EIO ? ErrorKind::LineLost : ErrorKind::Io,
                               "cannot read the line's settings: " + systemErrorText(error));
    }
    logStep = "Failed to set comm device state: ";
    if (!applyLineSettings(t, line)) return Status::failure(ErrorKind::Unsupported, setting + "the system has no such speed");
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
        const int error = errno;
        return Status::failure(error == EINVAL ? ErrorKind::Unsupported : ErrorKind::Io, setting + systemErrorText(error));
    }
    // tcsetattr succeeds when the driver took any part of the settings: the speed is read back.
    termios taken{};
    if (tcgetattr(fd_, &taken) != 0) {
        const int error = errno;
        logStep = "Failed to retrieve comm device state: ";
        return Status::failure(ErrorKind::Io, "cannot read the line's settings back: " + systemErrorText(error));
    }
    if (cfgetospeed(&taken) != cfgetospeed(&t))
        return Status::failure(ErrorKind::Unsupported,
                               setting + "the device keeps it at " + std::to_string(speedOfTermios(cfgetospeed(&taken))) + " bit/s");
    logStep.clear();
    return {};
}

void PosixCommDevice::closeDevice() {
    const std::string name = nameText();
    if (restoreSerialFlags_) {
        serial_struct info{};
        bool restored = ioctl(fd_, TIOCGSERIAL, &info) == 0;
        if (restored) {
            info.flags = savedSerialFlags_;
            restored = ioctl(fd_, TIOCSSERIAL, &info) == 0;
        }
        if (!restored) logLine("low latency: ", name, " kept it (", systemErrorText(errno), ")");
        restoreSerialFlags_ = false;
    }
    if (!latencyTimerFile_.empty()) {
        if (!writeAttribute(latencyTimerFile_, savedLatencyTimer_))
            logLine("latency timer: ", latencyTimerFile_, " keeps 1 ms, not ", savedLatencyTimer_, " ms (",
                    systemErrorText(errno), ")");
        latencyTimerFile_.clear();
    }
    // Exclusive mode belongs to the tty, which outlives this descriptor where another holds it
    // (a simulator on the other side of a pseudo-terminal): given back before the close.
    if (ioctl(fd_, TIOCNXCL) != 0 && errno != ENOTTY && !hungUp_)
        logLine("exclusive mode: ", name, " kept it (", systemErrorText(errno), ")");
    // A line that hung up has nothing left to flush.
    if (tcflush(fd_, TCIOFLUSH) != 0 && !hungUp_) logLine("Comm device flush failed: ", name, " ", systemErrorText(errno));
    if (::close(fd_) != 0) logLine("Comm device close failed: ", name, " ", systemErrorText(errno));
    fd_ = -1;
}

void PosixCommDevice::writesDropped() { breakTimer_.cancel(); }

WaitHandle PosixCommDevice::readWaitHandle() const {
    if (fd_ < 0 || hungUp_) return {};
    return {fd_, POLLIN};
}

WaitHandle PosixCommDevice::writeWaitHandle() const {
    if (breakActive()) return {breakTimer_.handle(), POLLIN};
    if (fd_ >= 0 && !queue_.empty()) return {fd_, POLLOUT};
    return {fd_, 0};  // nothing to wait for
}

WaitHandle PosixCommDevice::startRead(uint8_t* buffer, uint32_t size) {
    if (!beginRead(fd_ >= 0 && !hungUp_, buffer, size)) return {};
    return WaitHandle{fd_, POLLIN};
}

int32_t PosixCommDevice::finishRead() {
    readPending_ = false;
    if (fd_ < 0 || readBuffer_ == nullptr) {
        recordError(Status::failure(ErrorKind::Io, portSentence(fd_ < 0 ? "cannot read: the port is not open"
                                                                         : "cannot finish a read: none was started")));
        return -1;
    }
    const ssize_t n = ::read(fd_, readBuffer_, readSize_);
    if (n > 0) return static_cast<int32_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // End of file or an error: the other end is gone (adapter unplugged, pty closed).
    const std::string cause = n == 0 ? std::string("hang-up") : systemErrorText(errno);
    hungUp_ = true;
    logLine("Comm device read failed: ", nameText(), " ", cause);
    recordError(Status::failure(ErrorKind::LineLost, portSentence(n == 0 ? "the line hung up" : "cannot read: " + cause)));
    return -1;
}

SerialPort::Progress PosixCommDevice::push(Request& request) {
    while (request.written < request.bytes.size()) {
        if (fd_ < 0) {
            recordError(Status::failure(ErrorKind::Io, portSentence("cannot write: the port is not open")));
            return Progress::Failed;
        }
        const ssize_t n = ::write(fd_, request.bytes.data() + request.written, request.bytes.size() - request.written);
        if (n > 0) {
            request.written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Progress::Pending;
        const int error = errno;
        logLine("Comm device write failed: ", nameText(), " ", systemErrorText(error));
        recordError(Status::failure(error == EIO ? ErrorKind::LineLost : ErrorKind::Io,
                                    portSentence("cannot write: " + systemErrorText(error))));
        return Progress::Failed;
    }
    return Progress::Done;
}

SerialPort::Progress PosixCommDevice::continueWrite(Request& request) { return push(request); }

Status PosixCommDevice::startBreak(std::chrono::milliseconds length) {
    const std::string what = "cannot start a break of " + std::to_string(length.count()) + " ms: ";
    if (fd_ < 0) return Status::failure(ErrorKind::Io, portSentence(what + "the port is not open"));
    if (ioctl(fd_, TIOCSBRK) != 0) {
        const int error = errno;
        return Status::failure(error == EIO ? ErrorKind::LineLost : ErrorKind::Io, portSentence(what + systemErrorText(error)));
    }
    if (Status timed = breakTimer_.start(length); !timed) {
        stopBreak();
        return Status::failure(timed.kind(), portSentence(what + timed.message()));
    }
    return {};
}

bool PosixCommDevice::breakElapsed() { return breakTimer_.elapsed(); }

void PosixCommDevice::stopBreak() {
    if (fd_ < 0 || ioctl(fd_, TIOCCBRK) == 0) return;
    // The line may still be held in break: what follows would not reach the other end.
    const int error = errno;
    Status failed = Status::failure(error == EIO ? ErrorKind::LineLost : ErrorKind::Io,
                                    portSentence("cannot end a break: " + systemErrorText(error)));
    logLine("Comm device break failed: ", failed.message());
    recordError(std::move(failed));
}

bool PosixCommDevice::applyRts(bool on) {
    int bits = TIOCM_RTS;
    return fd_ >= 0 && ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool PosixCommDevice::isCtsOn() {
    int bits = 0;
    return fd_ >= 0 && ioctl(fd_, TIOCMGET, &bits) == 0 && (bits & TIOCM_CTS) != 0;
}

