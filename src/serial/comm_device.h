// The serial port: non-blocking reads and a queue of writes and breaks, waited on through handles.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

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

    // Opens the port by name (COM3; a device path on Linux) and configures it.
    virtual bool open(const std::u16string& name, int speed, int parity, int dataBits, int stopBits) = 0;
    // parity: 0 none, 1 even, 2 odd; stopBits: 2 gives two, anything else one.
    virtual bool configure(int speed, int parity, int dataBits, int stopBits) = 0;
    virtual bool close() = 0;
    virtual bool isConfigured() const = 0;
    virtual bool isReadPending() const = 0;
    virtual WaitHandle readWaitHandle() const = 0;
    // The break timer while a break is held, else the write completion.
    virtual WaitHandle writeWaitHandle() const = 0;
    // The buffer stays untouched until finishRead. Returns the handle to wait on, or invalid.
    virtual WaitHandle startRead(uint8_t* buffer, uint32_t size) = 0;
    // Bytes received (0 is possible), or -1.
    virtual int32_t finishRead() = 0;
    // Data: copied and queued. Count 0: a 100 ms break, queued. No bytes: count 1 raises RTS,
    // count 2 lowers it, at once.
    virtual bool write(const uint8_t* bytes, uint32_t count) = 0;
    // Bytes written by the completed request (0 after a break or with an empty queue), or -1.
    virtual int32_t finishWrite() = 0;
    virtual bool setRts() = 0;
    virtual bool clearRts() = 0;
    virtual bool isRtsOn() const = 0;
    virtual bool isCtsOn() = 0;
    virtual bool isWriteQueueEmpty() const = 0;
    virtual intptr_t nativeHandle() const = 0;
};

// The port letter for the log: N, E or O.
char parityLetter(int parity);

// This platform's serial port.
std::unique_ptr<CommDevice> createCommDevice();
