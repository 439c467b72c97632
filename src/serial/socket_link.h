// The socket of a network port and the waits around it, behind one interface: the port's own
// logic (the Telnet negotiation, its bounds, the confirmation of a line setting) is the same on
// every platform; this is what each platform does with its sockets and its wait handles.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "base/status.h"
#include "serial/comm_device.h"
#include "serial/network_address.h"

// Why an open ended early, in the connect and in the wait for the server's answer alike: the
// interrupt handle turned readable.
inline constexpr const char* openInterrupted = "opening was interrupted";

class SocketLink {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~SocketLink() = default;

    // Why a connect failed; empty why when it succeeded.
    struct Connected {
        int error = 0;  // the system's error number, when there is one
        std::string why;
        bool interrupted = false;  // the interrupt handle turned readable first
    };
    // Makes everything the link holds besides its socket (its events and timers), once: a port
    // that connected never meets a machine short of handles halfway through an upgrade.
    virtual Status prepare(int& error) = 0;
    // Looks address's host up and connects to one of its addresses, both within seconds and
    // until interrupt (when valid) turns readable. The socket is non-blocking and sends at once.
    virtual Connected connect(const NetworkAddress& address, double seconds, WaitHandle interrupt) = 0;
    virtual bool isOpen() const = 0;
    // Ends the connection both ways (the server learns it; every wait on the socket ends at once).
    virtual void shutdown() = 0;
    virtual void close() = 0;

    // What one send or receive did.
    struct Transfer {
        size_t count = 0;     // bytes moved
        bool closed = false;  // receive: the server closed the connection
        bool failed = false;  // why says why
        std::string why;
    };
    // What the socket takes now (count 0 when it has no room).
    virtual Transfer send(const uint8_t* bytes, size_t size) = 0;
    // What has arrived, at most size bytes (count 0 when nothing has).
    virtual Transfer receive(uint8_t* into, size_t size) = 0;

    // How a wait on the socket ended.
    struct Waited {
        bool readable = false;     // something arrived, or the connection ended
        bool writable = false;     // the socket has room (when asked for)
        bool interrupted = false;  // the interrupt handle turned readable first
        bool failed = false;       // why says why
        std::string why;
    };
    // Waits until the socket is readable (or writable, with forWrite), until end, and until
    // interrupt (when valid) turns readable; none of these (timed out) when end passed first.
    virtual Waited wait(bool forWrite, TimePoint end, WaitHandle interrupt) = 0;

    // The handles the comms thread waits on, and what makes them turn readable.
    // Readable exactly while signalData(true) holds: data the port keeps waits for a read.
    virtual void signalData(bool waiting) = 0;
    virtual WaitHandle dataHandle() const = 0;
    virtual WaitHandle readHandle() const = 0;  // the socket, for incoming bytes
    // Readable when the socket has room (while watchRoom(true) holds) or the wake runs out.
    virtual void watchRoom(bool wanted) = 0;
    virtual WaitHandle writeHandle() const = 0;
    virtual WaitHandle idleHandle() const = 0;  // the socket, watched for nothing
    // Makes writeHandle turn readable after length (0: at once); false when it cannot (why says).
    virtual bool armWake(std::chrono::milliseconds length, std::string& why) = 0;
    virtual void cancelWake() = 0;

    // The timer that ends a break.
    virtual Status startBreak(std::chrono::milliseconds length) = 0;
    virtual bool breakElapsed() = 0;
    virtual void cancelBreak() = 0;
    virtual WaitHandle breakHandle() const = 0;

    virtual intptr_t nativeHandle() const = 0;
};

// This platform's link.
std::unique_ptr<SocketLink> createSocketLink();
