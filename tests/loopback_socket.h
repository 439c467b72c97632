// The calls the tests' device servers on the loopback make, one spelling for POSIX sockets and
// Winsock, and a wait on the port's handles as the comms thread does it on each platform.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include "serial/comm_device.h"
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include "serial/socket_link_win32.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace loopback {

#if defined(_WIN32)
using Socket = SOCKET;
inline const Socket noSocket = INVALID_SOCKET;
inline constexpr int sendFlags = 0;
inline int lastError() { return WSAGetLastError(); }
inline std::string errorText(int code) { return winsockErrorText(code); }
inline void closeSocket(Socket s) { closesocket(s); }
inline int pollSockets(pollfd* p, unsigned count, int ms) { return WSAPoll(p, count, ms); }
// Winsock for the test's own sockets: started before any of them is made.
inline const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
// The system's error numbers the tests expect.
inline constexpr int refused = WSAECONNREFUSED, timedOut = WSAETIMEDOUT;
inline Socket streamSocket() { return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT); }
// Sends block for at most ms each.
inline void sendTimeout(Socket s, int ms) {
    const DWORD slice = static_cast<DWORD>(ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&slice), sizeof slice);
}
inline bool transient(int error) { return error == WSAEWOULDBLOCK || error == WSAETIMEDOUT || error == WSAEINTR; }
// Whether this runs under Wine rather than Windows.
inline bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
// What the port says of a connection the server reset. Wine hands a reset on as an orderly end
// (recv returns 0, FD_CLOSE carries no error), which the port then reports as such.
inline std::string resetWords() {
    return underWine() ? "the device server closed the connection" : winsockErrorText(WSAECONNRESET);
}
#else
using Socket = int;
inline constexpr Socket noSocket = -1;
inline constexpr int sendFlags = MSG_NOSIGNAL;
inline int lastError() { return errno; }
inline std::string errorText(int code) { return std::strerror(code); }
inline void closeSocket(Socket s) { ::close(s); }
inline int pollSockets(pollfd* p, unsigned count, int ms) { return poll(p, count, ms); }
inline constexpr int refused = ECONNREFUSED, timedOut = ETIMEDOUT;
inline Socket streamSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void sendTimeout(Socket s, int ms) {
    const timeval slice{0, ms * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
}
inline bool transient(int error) { return error == EAGAIN || error == EINTR; }
inline std::string resetWords() { return std::strerror(ECONNRESET); }
#endif

inline intptr_t send(Socket s, const uint8_t* bytes, size_t size) {
    return ::send(s, reinterpret_cast<const char*>(bytes), static_cast<int>(size), sendFlags);
}
inline intptr_t receive(Socket s, uint8_t* into, size_t size) {
    return ::recv(s, reinterpret_cast<char*>(into), static_cast<int>(size), 0);
}
// Whether s turns readable within ms.
inline bool readable(Socket s, int ms) {
    pollfd p{};
    p.fd = s;
    p.events = POLLIN;
    return pollSockets(&p, 1, ms) > 0;
}
// Closes with a reset rather than an orderly end.
inline void resetAndClose(Socket s) {
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    closeSocket(s);
}

// Waits up to ms for any of the handles, as the comms thread does; ready says which turned
// readable. False when none did.
inline bool waitHandles(const WaitHandle* handles, int count, int ms, bool* ready) {
#if defined(_WIN32)
    HANDLE h[2];
    for (int i = 0; i < count; ++i) h[i] = reinterpret_cast<HANDLE>(handles[i].value);
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(count), h, FALSE, static_cast<DWORD>(ms));
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED) return false;
    for (int i = 0; i < count; ++i) ready[i] = WaitForSingleObject(h[i], 0) == WAIT_OBJECT_0;
    return true;
#else
    pollfd p[2];
    for (int i = 0; i < count; ++i) p[i] = {static_cast<int>(handles[i].value), handles[i].events, 0};
    if (poll(p, static_cast<nfds_t>(count), ms) <= 0) return false;
    for (int i = 0; i < count; ++i) ready[i] = p[i].revents != 0;
    return true;
#endif
}

// An event standing in for the comms thread's wake-up.
class Wakeup {
public:
#if defined(_WIN32)
    Wakeup() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Wakeup() { CloseHandle(event_); }
    WaitHandle handle() const { return {reinterpret_cast<intptr_t>(event_), 0}; }
    void post() const { SetEvent(event_); }
    bool pending() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
#else
    Wakeup() : event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Wakeup() { ::close(event_); }
    WaitHandle handle() const { return {event_, POLLIN}; }
    void post() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(event_, &one, sizeof one);
    }
    bool pending() const {
        pollfd p{event_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
#endif
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

private:
#if defined(_WIN32)
    HANDLE event_;
#else
    int event_;
#endif
};

}  // namespace loopback
