// The POSIX serial port (termios, non-blocking I/O, breaks timed by a timerfd).
#pragma once
#include <termios.h>
#include <string>
#include "serial/break_timer_posix.h"
#include "serial/serial_port.h"

// The termios settings for a line, raw mode, applied to base. False when the speed is not one
// the kernel knows.
bool applyLineSettings(termios& t, const LineSettings& line);
// The termios constant of a speed (B0 when none) and the speed of a constant (0 when none).
speed_t termiosSpeed(uint32_t speed);
uint32_t speedOfTermios(speed_t constant);

// Where the kernel describes tty devices (/sys/class/tty); a test points it at a made-up tree.
void setTtyClassDir(std::string dir);

class PosixCommDevice final : public SerialPort {
public:
    PosixCommDevice() = default;
    ~PosixCommDevice() override;
    PosixCommDevice(const PosixCommDevice&) = delete;
    PosixCommDevice& operator=(const PosixCommDevice&) = delete;

    WaitHandle readWaitHandle() const override;
    WaitHandle writeWaitHandle() const override;
    WaitHandle startRead(uint8_t* buffer, uint32_t size) override;
    int32_t finishRead() override;
    bool isCtsOn() override;
    intptr_t nativeHandle() const override { return fd_; }

    // Descriptors an open port holds: the device and its break timer (made by the open, kept
    // until the port is destroyed).
    static constexpr int descriptorsHeld = 1 + BreakTimer::descriptors;
    // And for a moment while it opens: an adapter's latency timer attribute, read and written.
    static constexpr int descriptorsWhileOpening = 2;

private:
    Status openDevice(const std::u16string& name) override;
    Status applyLine(const LineSettings& line, std::string& logStep) override;
    void closeDevice() override;
    bool isDeviceOpen() const override { return fd_ >= 0; }
    Progress startWrite(Request& request) override { return push(request); }
    Progress continueWrite(Request& request) override;
    Status startBreak(std::chrono::milliseconds length) override;
    bool breakElapsed() override;
    void stopBreak() override;
    void writesDropped() override;
    bool applyRts(bool on) override;
    Progress push(Request& request);  // writes what the line takes now
    Status takeExclusively(const std::string& path);  // the lock and exclusive mode, or why not
    void lowLatencyOn(const std::string& path);
    void latencyTimerOn(const std::string& path);

    int fd_ = -1;
    BreakTimer breakTimer_;
    bool hungUp_ = false;
    int savedSerialFlags_ = 0;         // the driver's flags before low latency was asked for
    bool restoreSerialFlags_ = false;  // they are given back when the port closes
    std::string latencyTimerFile_;     // set while the adapter's latency timer is lowered
    int savedLatencyTimer_ = 0;
};
