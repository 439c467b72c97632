// The network port's sockets on POSIX: BSD sockets, waited on with poll(), and an eventfd, an
// epoll set and timerfds as the handles the comms thread waits on. Also the bounded, interruptible
// host lookups the port and the fleet's checks share.
#pragma once
#include <netdb.h>
#include <sys/types.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "serial/break_timer_posix.h"
#include "serial/socket_link.h"

// What a host name and port resolve to, looked up so that no resolver holds the caller past its
// bound or past an interrupt: getaddrinfo() runs on a thread of its own, which a lookup given up on
// leaves to finish by itself (it then frees what it found).
struct Resolution {
    std::shared_ptr<const addrinfo> addresses;  // the list getaddrinfo() gave; null when none
    int error = 0;             // the system's error number, when there is one (ETIMEDOUT: the bound ran out)
    std::string why;           // why there are no addresses
    bool interrupted = false;  // the interrupt handle turned readable first
    // Every address and port found, as text that is one for one endpoint: "127.0.0.1:2001",
    // "[::1]:2001" (an IPv4 address mapped into IPv6 written as the IPv4 address).
    std::vector<std::string> endpoints() const;
};
struct LookupState;
class HostLookup {
public:
    // Starts looking up host (a name, or an address literal, which is answered at once) for port.
    HostLookup(const std::string& host, const std::string& port);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;
    bool isFor(const std::string& host, const std::string& port) const { return host == host_ && port == port_; }
    // Whether the answer is in (a wait then returns it at once).
    bool answered() const;
    // The answer, waiting for it until end and until interrupt (when valid) turns readable;
    // seconds is the bound end stands for, named in the cause of a lookup that ran out.
    Resolution await(std::chrono::steady_clock::time_point end, double seconds, WaitHandle interrupt) const;

private:
    // Why the wait ended before the answer came (the bound, the interrupt); empty why when it came.
    Resolution waitForAnswer(std::chrono::steady_clock::time_point end, double seconds, WaitHandle interrupt) const;
    Resolution answer() const;  // once answered

    std::string host_, port_;
    std::shared_ptr<LookupState> state_;
};
// Looks up every address's host at once (at most maxLookupsAtOnce running), all within seconds
// and until interrupt (when valid) turns readable: one answer per address, in their order.
std::vector<Resolution> resolveEach(const std::vector<NetworkAddress>& addresses, double seconds, WaitHandle interrupt);
// Lookups running at once in resolveEach: a fleet names a handful of device servers; each lookup
// holds a thread and PosixSocketLink::descriptorsWhileOpening descriptors while it runs.
inline constexpr size_t maxLookupsAtOnce = 16;

class PosixSocketLink final : public SocketLink {
public:
    PosixSocketLink() = default;
    ~PosixSocketLink() override;
    PosixSocketLink(const PosixSocketLink&) = delete;
    PosixSocketLink& operator=(const PosixSocketLink&) = delete;

    // Descriptors a connected link holds: its socket, dataEvent_, writeWatch_, wakeTimer_ and
    // breakTimer_ (all but the socket made by prepare, kept until the link is destroyed).
    static constexpr int descriptorsHeld = 3 + 2 * BreakTimer::descriptors;
    // And while it connects: the resolver's own (its hosts file, or a socket for its query), one
    // more while getaddrinfo() reads its configuration, and the eventfd its lookup signals its
    // answer through. A lookup given up on keeps them until it ends; the link's next connect waits
    // for that same lookup rather than starting another.
    static constexpr int descriptorsWhileOpening = 3;

    Status prepare(int& error) override;
    Connected connect(const NetworkAddress& address, double seconds, WaitHandle interrupt) override;
    bool isOpen() const override { return socket_ >= 0; }
    void shutdown() override;
    void close() override;
    Transfer send(const uint8_t* bytes, size_t size) override;
    Transfer receive(uint8_t* into, size_t size) override;
    Waited wait(bool forWrite, TimePoint end, WaitHandle interrupt) override;
    void signalData(bool waiting) override;
    WaitHandle dataHandle() const override;
    WaitHandle readHandle() const override;
    void watchRoom(bool wanted) override;
    WaitHandle writeHandle() const override;
    WaitHandle idleHandle() const override;
    bool armWake(std::chrono::milliseconds length, std::string& why) override;
    void cancelWake() override;
    Status startBreak(std::chrono::milliseconds length) override;
    bool breakElapsed() override { return breakTimer_.elapsed(); }
    void cancelBreak() override { breakTimer_.cancel(); }
    WaitHandle breakHandle() const override;
    intptr_t nativeHandle() const override { return socket_; }

private:
    std::optional<HostLookup> lookup_;  // the last lookup of a host, answered or not
    int socket_ = -1;
    int dataEvent_ = -1;  // an eventfd, readable while signalData(true) holds
    bool dataSignalled_ = false;
    // An epoll set that turns readable when the socket has room (while watched) or the wake
    // timer runs out, so that a write nothing else wakes still ends.
    int writeWatch_ = -1;
    uint32_t watchedEvents_ = 0;  // the socket's events in writeWatch_
    BreakTimer wakeTimer_;
    bool wakeWatched_ = false;  // wakeTimer_ is in writeWatch_
    BreakTimer breakTimer_;
};
