// The network port's sockets on POSIX: BSD sockets, waited on with poll(), and an eventfd, an
// epoll set and timerfds as the handles the comms thread waits on.
#pragma once
#include <netdb.h>
#include <sys/types.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "serial/break_timer_posix.h"
#include "serial/host_lookup.h"
#include "serial/socket_link.h"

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
