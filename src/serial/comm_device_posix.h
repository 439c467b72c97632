// The POSIX serial port (termios, non-blocking I/O, breaks timed by a timerfd).
#pragma once
#include <termios.h>
#include <deque>
#include <vector>
#include "serial/comm_device.h"

// The termios settings for (speed, parity, data bits, stop bits), raw mode, applied to base.
// False when the speed is not one the kernel knows.
bool applyLineSettings(termios& t, int speed, int parity, int dataBits, int stopBits);

class PosixCommDevice final : public CommDevice {
public:
    PosixCommDevice() = default;
    ~PosixCommDevice() override;
    PosixCommDevice(const PosixCommDevice&) = delete;
    PosixCommDevice& operator=(const PosixCommDevice&) = delete;

    bool open(const std::u16string& name, int speed, int parity, int dataBits, int stopBits) override;
    bool configure(int speed, int parity, int dataBits, int stopBits) override;
    bool close() override;
    bool isConfigured() const override { return configured_; }
    bool isReadPending() const override { return readPending_; }
    WaitHandle readWaitHandle() const override;
    WaitHandle writeWaitHandle() const override;
    WaitHandle startRead(uint8_t* buffer, uint32_t size) override;
    int32_t finishRead() override;
    bool write(const uint8_t* bytes, uint32_t count) override;
    int32_t finishWrite() override;
    bool setRts() override;
    bool clearRts() override;
    bool isRtsOn() const override { return rtsOn_; }
    bool isCtsOn() override;
    bool isWriteQueueEmpty() const override { return queue_.empty(); }
    intptr_t nativeHandle() const override { return fd_; }

private:
    struct Request {
        std::vector<uint8_t> bytes;  // empty: a break
        size_t written = 0;
    };
    void startHead();
    bool pushHead();  // writes what the line takes now; false on an error
    void endBreak();
    void dropQueue();
    std::string nameText() const;

    std::u16string name_;
    bool haveName_ = false;
    int fd_ = -1;
    int breakTimer_ = -1;
    bool breakActive_ = false;
    bool configured_ = false;
    bool readPending_ = false;
    bool rtsOn_ = false;
    bool hungUp_ = false;
    uint8_t* readBuffer_ = nullptr;
    uint32_t readSize_ = 0;
    std::deque<Request> queue_;
};
