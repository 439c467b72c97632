#include "serial/comm_device_posix.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "app/text.h"
#include "diag/log.h"

namespace {

speed_t speedConstant(int speed) {
    switch (speed) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        default: return B0;
    }
}

}  // namespace

bool applyLineSettings(termios& t, int speed, int parity, int dataBits, int stopBits) {
    const speed_t s = speedConstant(speed);
    if (s == B0) return false;  // B0 would hang the line up
    const tcflag_t driverParity = t.c_cflag & (PARENB | PARODD);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    switch (parity) {
        case 0: t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD); break;
        case 1:
            t.c_cflag |= PARENB;
            t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
            break;
        case 2: t.c_cflag |= PARENB | PARODD; break;
        default:  // left as the driver reported
            t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(PARENB | PARODD)) | driverParity;
            break;
    }
    tcflag_t size = 0;
    switch (dataBits) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: break;
    }
    if (size != 0) t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    if (stopBits == 2) t.c_cflag |= CSTOPB;
    else t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    return true;
}

PosixCommDevice::~PosixCommDevice() {
    if (fd_ >= 0) ::close(fd_);
    if (breakTimer_ >= 0) ::close(breakTimer_);
}

std::string PosixCommDevice::nameText() const { return haveName_ ? utf16ToUtf8(name_) : std::string(); }

bool PosixCommDevice::open(const std::u16string& name, int speed, int parity, int dataBits, int stopBits) {
    close();
    name_ = name;
    haveName_ = true;
    const std::string path = utf16ToUtf8(name);
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        logLine("Failed to open comm device: ", path, " ", errno);
        return false;
    }
    hungUp_ = false;
    logLine("Opened comm device: ", path, " speed: ", speed);
    return configure(speed, parity, dataBits, stopBits);
}

bool PosixCommDevice::configure(int speed, int parity, int dataBits, int stopBits) {
    if (fd_ < 0) {
        configured_ = false;
        return false;
    }
    tcdrain(fd_);
    const char* failure = nullptr;
    termios t{};
    if (tcgetattr(fd_, &t) != 0) {
        failure = "Failed to retrieve comm device state: ";
    } else if (!applyLineSettings(t, speed, parity, dataBits, stopBits) || tcsetattr(fd_, TCSANOW, &t) != 0) {
        failure = "Failed to set comm device state: ";
    }
    if (failure != nullptr) {
        const std::string name = nameText();
        close();
        logLine(failure, name);
        return false;
    }
    configured_ = true;
    logLine("Comm device ", nameText(), " parameters: ", std::dec, speed, ",", parityLetter(parity), ",", dataBits, ",",
            stopBits);
    return true;
}

bool PosixCommDevice::close() {
    if (fd_ >= 0) {
        logLine("Close comm device:", nameText());
        tcflush(fd_, TCIOFLUSH);
        ::close(fd_);
        fd_ = -1;
    }
    // Requests still queued belong to the port that was closed: they are dropped.
    dropQueue();
    name_.clear();
    haveName_ = false;
    configured_ = false;
    readPending_ = false;
    return true;
}

void PosixCommDevice::dropQueue() {
    queue_.clear();
    if (breakActive_) {
        breakActive_ = false;
        if (breakTimer_ >= 0) {
            itimerspec off{};
            timerfd_settime(breakTimer_, 0, &off, nullptr);
        }
    }
}

WaitHandle PosixCommDevice::readWaitHandle() const {
    if (fd_ < 0 || hungUp_) return {};
    return {fd_, POLLIN};
}

WaitHandle PosixCommDevice::writeWaitHandle() const {
    if (breakActive_) return {breakTimer_, POLLIN};
    if (fd_ >= 0 && !queue_.empty()) return {fd_, POLLOUT};
    return {fd_, 0};  // nothing to wait for
}

WaitHandle PosixCommDevice::startRead(uint8_t* buffer, uint32_t size) {
    if (fd_ < 0 || hungUp_) {
        readPending_ = false;
        logLine("ReadFileEx returned false!");
        return {};
    }
    readBuffer_ = buffer;
    readSize_ = size;
    readPending_ = true;
    return {fd_, POLLIN};
}

int32_t PosixCommDevice::finishRead() {
    readPending_ = false;
    if (fd_ < 0 || readBuffer_ == nullptr) return -1;
    const ssize_t n = ::read(fd_, readBuffer_, readSize_);
    if (n > 0) return static_cast<int32_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // End of file or an error: the other end is gone (adapter unplugged, pty closed).
    hungUp_ = true;
    logLine("Comm device read failed: ", nameText(), " ", n == 0 ? "hang-up" : std::strerror(errno));
    return -1;
}

bool PosixCommDevice::write(const uint8_t* bytes, uint32_t count) {
    if (bytes == nullptr && count != 0) {
        if (count == 1) setRts();
        else if (count == 2) clearRts();
        return true;
    }
    Request request;
    if (count > 0) request.bytes.assign(bytes, bytes + count);
    queue_.push_back(std::move(request));
    if (queue_.size() == 1) startHead();
    return true;
}

void PosixCommDevice::startHead() {
    Request& head = queue_.front();
    if (head.bytes.empty()) {
        if (fd_ >= 0) ioctl(fd_, TIOCSBRK);
        if (breakTimer_ < 0) breakTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        itimerspec due{};
        due.it_value.tv_nsec = 100000000;
        timerfd_settime(breakTimer_, 0, &due, nullptr);
        breakActive_ = true;
        return;
    }
    endBreak();
    pushHead();
}

void PosixCommDevice::endBreak() {
    if (!breakActive_) return;
    if (fd_ >= 0) ioctl(fd_, TIOCCBRK);
    breakActive_ = false;
}

bool PosixCommDevice::pushHead() {
    Request& head = queue_.front();
    while (head.written < head.bytes.size()) {
        if (fd_ < 0) return false;
        const ssize_t n = ::write(fd_, head.bytes.data() + head.written, head.bytes.size() - head.written);
        if (n > 0) {
            head.written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
    return true;
}

int32_t PosixCommDevice::finishWrite() {
    if (queue_.empty()) return 0;
    int32_t count = 0;
    if (breakActive_) {
        uint64_t expirations = 0;
        if (::read(breakTimer_, &expirations, sizeof expirations) != sizeof expirations) return 0;  // still held
    } else {
        if (!pushHead()) {
            logLine("Comm device write failed: ", nameText(), " ", std::strerror(errno));
            dropQueue();
            return -1;
        }
        Request& head = queue_.front();
        if (head.written < head.bytes.size()) return 0;  // the line has not taken it all yet
        count = static_cast<int32_t>(head.written);
    }
    queue_.pop_front();
    if (!queue_.empty()) startHead();
    else endBreak();
    return count;
}

bool PosixCommDevice::setRts() {
    rtsOn_ = true;
    int bits = TIOCM_RTS;
    return fd_ >= 0 && ioctl(fd_, TIOCMBIS, &bits) == 0;
}

bool PosixCommDevice::clearRts() {
    rtsOn_ = false;
    int bits = TIOCM_RTS;
    return fd_ >= 0 && ioctl(fd_, TIOCMBIC, &bits) == 0;
}

bool PosixCommDevice::isCtsOn() {
    int bits = 0;
    return fd_ >= 0 && ioctl(fd_, TIOCMGET, &bits) == 0 && (bits & TIOCM_CTS) != 0;
}

std::unique_ptr<CommDevice> createCommDevice() { return std::make_unique<PosixCommDevice>(); }
