// The serial port: non-blocking reads and a queue of writes and breaks, waited on through handles.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include "base/status.h"
#include "serial/serial_settings.h"

// Something the comms thread's wait can watch: an event or timer handle on Windows, a file
// descriptor with the poll events of interest on POSIX. value -1 is the invalid handle.
struct WaitHandle {
    intptr_t value = -1;
    int16_t events = 0;
    bool valid() const { return value != -1; }
    friend bool operator==(const WaitHandle&, const WaitHandle&) = default;
};

class CommDevice {
public:
    virtual ~CommDevice() = default;

    // Opens the port by name (COM3; a device path on Linux) and configures it; an open port is
    // closed first.
    virtual Status open(const std::u16string& name, const LineSettings& line) = 0;
    // A port whose line cannot be set is closed.
    virtual Status configure(const LineSettings& line) = 0;
    // Closing a closed port does nothing. Queued writes and breaks are dropped.
    virtual void close() = 0;
    virtual bool isConfigured() const = 0;
    virtual bool isReadPending() const = 0;
    virtual WaitHandle readWaitHandle() const = 0;
    // The break timer while a break is held, else the write completion.
    virtual WaitHandle writeWaitHandle() const = 0;
    // The buffer stays untouched until finishRead. Returns the handle to wait on, or invalid.
    virtual WaitHandle startRead(uint8_t* buffer, uint32_t size) = 0;
    // Bytes received (0 is possible), or -1 (lastError says why).
    virtual int32_t finishRead() = 0;
    // Copies count bytes (at least one) into the write queue. A write the driver takes whole at
    // once (POSIX) leaves the queue at once: there is no completion to collect for it.
    virtual bool write(const uint8_t* bytes, uint32_t count) = 0;
    // Queues a break of the given length.
    virtual bool sendBreak(std::chrono::milliseconds duration) = 0;
    // Bytes written by the completed request (0 after a break, while one is still going out, or
    // with an empty queue), or -1 (lastError says why; the queue is dropped).
    virtual int32_t finishWrite() = 0;
    virtual bool setRts(bool on) = 0;
    virtual bool isRtsOn() const = 0;
    virtual bool isCtsOn() = 0;
    virtual bool isWriteQueueEmpty() const = 0;
    virtual intptr_t nativeHandle() const = 0;
    // The failure of the last call that failed.
    virtual const Status& lastError() const = 0;
    // Whether a pending read gathers a stream of bytes by itself before it completes (Windows'
    // read interval time-outs); a POSIX read completes with whatever has arrived.
    virtual bool gathersReads() const { return false; }
    // A handle that turns readable when the calling thread has something more urgent to do (the
    // comms thread's wake-up for a message). A port that waits inside open or configure (a network
    // port's connect and its server's answer) also watches it and ends such a wait early; the
    // handle is only watched, never read. The others ignore it.
    virtual void setInterruptHandle(WaitHandle) {}
};

// This platform's serial port.
std::unique_ptr<CommDevice> createCommDevice();
