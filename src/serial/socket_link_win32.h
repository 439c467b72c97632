// The network port's sockets on Windows: Winsock, each socket's events delivered to one event
// object (WSAEventSelect), and events and waitable timers as the handles the comms thread waits
// on. A wait registered with the thread pool turns the socket's events into the read and write
// handles, so that each says only what it stands for.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include "serial/host_lookup.h"
#include "serial/socket_link.h"

// Words for a Winsock error number a user can act on ("Connection refused"), the system's text
// for the rest.
std::string winsockErrorText(int code);

class Win32SocketLink final : public SocketLink {
public:
    Win32SocketLink() = default;
    ~Win32SocketLink() override;
    Win32SocketLink(const Win32SocketLink&) = delete;
    Win32SocketLink& operator=(const Win32SocketLink&) = delete;

    Status prepare(int& error) override;
    Connected connect(const NetworkAddress& address, double seconds, WaitHandle interrupt) override;
    bool isOpen() const override { return socket_ != INVALID_SOCKET; }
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
    bool breakElapsed() override;
    void cancelBreak() override;
    WaitHandle breakHandle() const override;
    intptr_t nativeHandle() const override { return static_cast<intptr_t>(socket_); }

private:
    static void CALLBACK onSocketEvent(void* self, BOOLEAN timedOut);
    static void CALLBACK onWake(void* self, BOOLEAN timedOut);
    // Takes the socket's recorded events (which resets socketEvent_) and passes them on.
    void takeSocketEvents();
    // Sets writeEvent_ and roomEvent_ to what the state says; with mutex_ held.
    void updateWriteHandles();
    // Connects to one of the addresses found; the socket stays non-blocking.
    Connected connectToAny(const FoundAddress* found, std::chrono::steady_clock::time_point end, double seconds,
                           WaitHandle interrupt);

    std::optional<HostLookup> lookup_;  // the last lookup of a host, answered or not
    // Guards socket_ against the thread pool's callbacks, and the state behind the write handles.
    mutable std::mutex mutex_;
    SOCKET socket_ = INVALID_SOCKET;
    HANDLE connectEvent_ = nullptr;  // the socket's FD_CONNECT while it connects
    HANDLE socketEvent_ = nullptr;   // the connected socket's FD_READ, FD_WRITE and FD_CLOSE
    HANDLE socketWait_ = nullptr;    // the thread pool's wait on socketEvent_
    HANDLE readEvent_ = nullptr;     // set when something arrived or the connection ended
    HANDLE roomEvent_ = nullptr;     // set while the socket has room
    HANDLE writeEvent_ = nullptr;    // set while room is watched and there, or the wake ran out
    HANDLE wakeTimer_ = nullptr;     // a synchronization timer, the end of the write bound
    HANDLE wakeWait_ = nullptr;      // the thread pool's wait on wakeTimer_
    HANDLE dataEvent_ = nullptr;     // set while signalData(true) holds
    HANDLE idleEvent_ = nullptr;     // never set
    HANDLE breakTimer_ = nullptr;    // a manual-reset timer
    bool room_ = true;               // the last send did not find the socket full
    bool roomWatched_ = false;
    bool woke_ = false;              // the wake ran out (or was armed with 0)
    bool peerClosed_ = false;        // FD_CLOSE came: readEvent_ stays set
    int closeError_ = 0;             // FD_CLOSE's error: the connection was reset or timed out
    bool shutDown_ = false;          // shutdown(): every handle of the socket stays set
};
