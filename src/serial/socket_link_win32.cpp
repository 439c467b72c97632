/*
 * Runs a socket on Winsock, with Windows events and timers as the handles to wait on. Host names
 * are resolved on a detached thread, so that the bound or an interrupt can end the wait for them.
 * Once connected, Winsock signals a single event for all that happens on the socket; a thread pool
 * callback takes it apart into one event for reading and two for writing. The write events are
 * worked out from a few flags under mutex_, which the callbacks and the callers share. prepare
 * makes the handles, and connect calls it itself.
 */
#include "serial/socket_link_win32.h"
#include <ws2tcpip.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include "base/text.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Fixes the end of an operation once, so that its steps draw on one bound instead of each getting
// its own.
SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

DWORD remainingMs(SteadyClock::time_point end) {
    // Rounded up: a wait of less than a millisecond still waits rather than polls in a loop.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - SteadyClock::now()).count();
    // 1500 microseconds left give (1500 + 999) / 1000 = 2 ms. A passed deadline has to give 0
    // here, because a negative count would become a huge wait in the unsigned DWORD.
    return left > 0 ? static_cast<DWORD>((left + 999) / 1000) : 0;
}

std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

HANDLE handleOf(WaitHandle h) { return reinterpret_cast<HANDLE>(h.value); }
WaitHandle waitHandleOf(HANDLE h) { return {reinterpret_cast<intptr_t>(h), 0}; }
// A wait of 0 ms only looks at the state. On an auto-reset object it would also use up the signal;
// the events and the break timer tested with it are manual-reset and stay set.
bool isSet(HANDLE h) { return h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// How a wait on first (and interrupt, when valid) ended before end.
enum class Woke { First, Interrupt, Timeout, Failed };
Woke waitFor(HANDLE first, WaitHandle interrupt, SteadyClock::time_point end) {
    const HANDLE handles[2] = {first, interrupt.valid() ? handleOf(interrupt) : nullptr};
    const DWORD r = WaitForMultipleObjects(interrupt.valid() ? 2 : 1, handles, FALSE, remainingMs(end));
    // With several handles set the lowest index is reported, so first wins over an interrupt that
    // came at the same time.
    if (r == WAIT_OBJECT_0) return Woke::First;
    if (r == WAIT_OBJECT_0 + 1) return Woke::Interrupt;
    if (r == WAIT_TIMEOUT) return Woke::Timeout;
    // The callers read GetLastError() next, so no other system call may come in between.
    return Woke::Failed;
}

// Winsock is started once in a process, by the first lookup or connect, and stays started.
int winsockStarted() {
    // The initialisation of a static local runs once even when threads race to it. Later calls get
    // the stored result, 0 for success, and a failed start is not tried again.
    static const int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

ADDRINFOW streamHints(int flags) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

std::wstring wide(const std::string& text) {
    const std::u16string u16 = utf8ToUtf16(text);
    // wchar_t holds one UTF-16 unit on Windows, so the units are copied one for one, surrogate
    // pairs included.
    return std::wstring(u16.begin(), u16.end());
}

// The addresses of host when it is an address literal: answered without the resolver. Null for
// a name.
ADDRINFOW* literalAddresses(const std::string& host, const std::string& port) {
    // isAddressLiteral may be the first to need Winsock in a process. If it cannot be started the
    // result is null, the same as for a name.
    if (winsockStarted() != 0) return nullptr;
    const ADDRINFOW hints = streamHints(AI_NUMERICHOST);
    ADDRINFOW* found = nullptr;
    return GetAddrInfoW(wide(host).c_str(), wide(port).c_str(), &hints, &found) == 0 ? found : nullptr;
}

}  // namespace

std::string winsockErrorText(int code) {
    // The system's texts for these are long sentences, and Wine has none: the short words of
    // the other platforms, which a user can look up.
    switch (code) {
        case WSAECONNREFUSED: return "Connection refused";
        case WSAETIMEDOUT: return "Connection timed out";
        case WSAEHOSTUNREACH: return "No route to host";
        case WSAENETUNREACH: return "Network is unreachable";
        case WSAEHOSTDOWN: return "Host is down";
        case WSAENETDOWN: return "Network is down";
        case WSAECONNRESET: return "Connection reset by peer";
        case WSAECONNABORTED: return "Software caused connection abort";
        case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
        case WSAENOBUFS: return "No buffer space available";
        case WSAEMFILE: return "Too many open sockets";
        case WSAHOST_NOT_FOUND: return "No such host is known";
        case WSATRY_AGAIN: return "Temporary failure in name resolution";
        case WSANO_DATA: return "No address associated with hostname";
        case WSANOTINITIALISED: return "Windows Sockets could not be started";
        default: return systemErrorText(code);
    }
}

bool isAddressLiteral(const std::string& host) {
    ADDRINFOW* found = literalAddresses(host, "0");
    if (found != nullptr) FreeAddrInfoW(found);
    return found != nullptr;
}

int timedOutError() { return WSAETIMEDOUT; }

// What a lookup's thread and the lookup's owner share: the thread fills it in and signals ready;
// whichever of them lets go of it last frees it.
struct LookupState {
    std::mutex mutex;
    bool done = false;
    int rc = 0;  // GetAddrInfoW's result
    ADDRINFOW* found = nullptr;
    HANDLE ready = nullptr;  // a manual-reset event, set once done
    LookupState() = default;
    LookupState(const LookupState&) = delete;
    LookupState& operator=(const LookupState&) = delete;
    ~LookupState() {
        if (found != nullptr) FreeAddrInfoW(found);
        if (ready != nullptr) CloseHandle(ready);
    }
    // Runs once for a lookup and takes over the list. done is set before the event and under the
    // lock, so a waiter that the event wakes finds the answer. The event is not reset here, which
    // lets later waits through too.
    void finish(int result, ADDRINFOW* addresses) {
        const std::lock_guard<std::mutex> lock(mutex);
        rc = result;
        found = addresses;
        done = true;
        if (ready != nullptr) SetEvent(ready);
    }
};

HostLookup::HostLookup(const std::string& host, const std::string& port)
    : host_(host), port_(port), state_(std::make_shared<LookupState>()) {
    // Comes before the literal is tried, because literalAddresses returns null for a failed start
    // as well, and the reason would be lost.
    if (const int started = winsockStarted(); started != 0) {
        state_->finish(started, nullptr);
        return;
    }
    if (ADDRINFOW* literal = literalAddresses(host, port)) {
        state_->finish(0, literal);
        return;
    }
    // Made before the thread starts, since finish signals only an event it finds in ready.
    state_->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state_->ready == nullptr) {
        state_->finish(static_cast<int>(GetLastError()), nullptr);
        return;
    }
    try {
        // The captures are copies, already widened, and a share of the state; no member is used.
        // The thread is detached and may still be resolving when the HostLookup has gone.
        std::thread([state = state_, host = wide(host), port = wide(port)] {
            const ADDRINFOW hints = streamHints(0);
            ADDRINFOW* found = nullptr;
            const int rc = GetAddrInfoW(host.c_str(), port.c_str(), &hints, &found);
            state->finish(rc, rc == 0 ? found : nullptr);
        }).detach();
    } catch (const std::system_error& e) {
        state_->finish(e.code().value(), nullptr);
    }
}

HostLookup::~HostLookup() = default;

bool HostLookup::answered() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
}

// Meant for a lookup not yet answered: one settled in the constructor can have a null ready, and a
// wait on that fails. A result without error and why means that answer() has the outcome.
Resolution HostLookup::waitForAnswer(SteadyClock::time_point end, double seconds, WaitHandle interrupt) const {
    Resolution result;
    const Woke woke = waitFor(state_->ready, interrupt, end);
    if (woke == Woke::Failed) {
        result.error = static_cast<int>(GetLastError());
        result.why = "waiting for the lookup of " + host_ + " failed (" + systemErrorText(result.error) + ")";
    } else if (woke == Woke::Interrupt) {
        result.error = WSAEINTR;
        result.interrupted = true;
        result.why = "the lookup of " + host_ + " was interrupted";
    } else if (!answered()) {
        // answered() is asked once more after the wait, so an answer that comes in right at the
        // bound still counts.
        result.error = WSAETIMEDOUT;
        result.why = lookupTimedOut(host_, seconds);
    }
    return result;
}

Resolution HostLookup::answer() const {
    Resolution result;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->rc == 0) {
        // Shares ownership of the state while pointing at its list, so FreeAddrInfoW runs only
        // when the last holder lets go, be it the thread, the HostLookup or a user of the
        // addresses.
        result.addresses = std::shared_ptr<const ADDRINFOW>(state_, state_->found);
        return result;
    }
    // GetAddrInfoW returns Winsock codes, so rc serves as the error number and picks the text:
    // WSAHOST_NOT_FOUND gives "No such host is known".
    result.error = state_->rc;
    result.why = "cannot resolve " + host_ + " (" + winsockErrorText(state_->rc) + ")";
    return result;
}

// The order counts: first the waits, then the socket, then the handles the waits were using.
// INVALID_HANDLE_VALUE makes UnregisterWaitEx block until a running callback has returned, and the
// callbacks take mutex_, so the link must not be destroyed with mutex_ held.
Win32SocketLink::~Win32SocketLink() {
    // The thread pool's callbacks have ended when these return.
    for (HANDLE wait : {socketWait_, wakeWait_})
        if (wait != nullptr) UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    close();
    for (HANDLE h : {connectEvent_, socketEvent_, readEvent_, roomEvent_, writeEvent_, wakeTimer_, dataEvent_,
                     idleEvent_, breakTimer_})
        if (h != nullptr) CloseHandle(h);
}

// Makes only what is still missing, so it can run again after a failure and on each connect. The
// events and timers come before the registrations that wait on them.
Status Win32SocketLink::prepare(int& error) {
    const auto failed = [&error](const char* what) {
        // Read before the strings are built, as allocating could change the thread's last error.
        error = static_cast<int>(GetLastError());
        return Status::failure(systemErrorKind(error), std::string(what) + " failed (" + systemErrorText(error) + ")");
    };
    // Manual-reset and unset at first: these events show a state that lasts until it is changed,
    // however many waits look at it.
    for (HANDLE* event : {&connectEvent_, &socketEvent_, &readEvent_, &roomEvent_, &writeEvent_, &dataEvent_, &idleEvent_})
        if (*event == nullptr && (*event = CreateEventW(nullptr, TRUE, FALSE, nullptr)) == nullptr)
            return failed("CreateEvent()");
    // Auto-reset, so that one expiry runs onWake once. A manual-reset timer would stay signalled,
    // and the registered wait would call back again and again.
    if (wakeTimer_ == nullptr && (wakeTimer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr)) == nullptr)
        return failed("CreateWaitableTimer() for the write bound");
    // Manual-reset, so that the expiry outlasts both a wait on the handle and a test by
    // breakElapsed.
    if (breakTimer_ == nullptr && (breakTimer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr)) == nullptr)
        return failed("CreateWaitableTimer() for the break");
    // WT_EXECUTEINWAITTHREAD runs the callback on the waiting thread itself, so socketEvent_,
    // which is manual-reset, has been reset before that thread waits on it again. The callbacks
    // must stay short, as the thread can serve other waits too.
    if (socketWait_ == nullptr &&
        !RegisterWaitForSingleObject(&socketWait_, socketEvent_, onSocketEvent, this, INFINITE, WT_EXECUTEINWAITTHREAD))
        return failed("RegisterWaitForSingleObject()");
    if (wakeWait_ == nullptr &&
        !RegisterWaitForSingleObject(&wakeWait_, wakeTimer_, onWake, this, INFINITE, WT_EXECUTEINWAITTHREAD))
        return failed("RegisterWaitForSingleObject()");
    if (const int started = winsockStarted(); started != 0) {
        error = started;
        return Status::failure(ErrorKind::Io, "WSAStartup() failed (" + winsockErrorText(started) + ")");
    }
    return {};
}

void CALLBACK Win32SocketLink::onSocketEvent(void* self, BOOLEAN) { static_cast<Win32SocketLink*>(self)->takeSocketEvents(); }

void CALLBACK Win32SocketLink::onWake(void* self, BOOLEAN) {
    auto* link = static_cast<Win32SocketLink*>(self);
    const std::lock_guard<std::mutex> lock(link->mutex_);
    // The auto-reset timer has lost its signal by now, so the expiry is kept in this flag. It
    // holds writeEvent_ set until the wake is armed anew or cancelled, or the socket is closed or
    // replaced.
    link->woke_ = true;
    link->updateWriteHandles();
}

void Win32SocketLink::takeSocketEvents() {
    const std::lock_guard<std::mutex> lock(mutex_);
    WSANETWORKEVENTS events{};
    if (socket_ == INVALID_SOCKET || WSAEnumNetworkEvents(socket_, socketEvent_, &events) != 0) {
        // A successful WSAEnumNetworkEvents resets the event itself. Left set on this path, it
        // would run the callback without end.
        ResetEvent(socketEvent_);  // a socket closed meanwhile: nothing is left to pass on
        return;
    }
    if ((events.lNetworkEvents & FD_CLOSE) != 0) {
        // No FD_WRITE follows an end: a write that waits for room is woken, and its send says why.
        peerClosed_ = true;
        // 0 for an orderly close, else the reason, such as WSAECONNRESET. receive needs it later,
        // when recv() returns 0.
        closeError_ = events.iErrorCode[FD_CLOSE_BIT];
        room_ = true;
    }
    // An end counts as readable, so that a waiting reader wakes and learns of it from receive.
    if ((events.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0) SetEvent(readEvent_);
    // Winsock reports FD_WRITE after the connect and then only after a send found no room, so the
    // flag has to remember it in between.
    if ((events.lNetworkEvents & FD_WRITE) != 0) room_ = true;
    updateWriteHandles();
}

// Needs mutex_ held and both events made. roomEvent_ serves wait and shows room whether watched or
// not; writeEvent_ shows it only while watched. With room_ set and roomWatched_ and woke_ clear,
// only roomEvent_ is set; when the wake timer runs out, writeEvent_ joins it. After a shutdown
// both are set.
void Win32SocketLink::updateWriteHandles() {
    const bool room = room_ || shutDown_;
    room ? SetEvent(roomEvent_) : ResetEvent(roomEvent_);
    (roomWatched_ && room) || woke_ || shutDown_ ? SetEvent(writeEvent_) : ResetEvent(writeEvent_);
}

SocketLink::Connected Win32SocketLink::connectToAny(const FoundAddress* found, SteadyClock::time_point end, double seconds,
                                                    WaitHandle interrupt) {
    Connected result;
    SOCKET connected = INVALID_SOCKET;
    // Tries the addresses in order until one connects or the interrupt comes. A failure carries
    // the error of the last address tried.
    for (const ADDRINFOW* a = found; a != nullptr && connected == INVALID_SOCKET && !result.interrupted; a = a->ai_next) {
        const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            result.error = WSAGetLastError();
            result.why = "socket() failed (" + winsockErrorText(result.error) + ")";
            continue;
        }
        int error = 0;
        // The one event serves each try in turn, so a signal left by the address before must not
        // end this wait.
        ResetEvent(connectEvent_);
        // The event makes the socket non-blocking: the connect goes on while this waits.
        if (WSAEventSelect(s, connectEvent_, FD_CONNECT) != 0) error = WSAGetLastError();
        else if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) error = WSAGetLastError();
        // The usual reply of a non-blocking connect: it is under way. Any other error is final for
        // this address, and 0 means connected at once.
        if (error == WSAEWOULDBLOCK) {
            switch (waitFor(connectEvent_, interrupt, end)) {
                case Woke::First: {
                    WSANETWORKEVENTS events{};
                    // The connect's outcome lies in the socket's event record, where FD_CONNECT
                    // comes with 0 or the error. A wake without FD_CONNECT is treated as a
                    // timeout.
                    if (WSAEnumNetworkEvents(s, connectEvent_, &events) != 0) error = WSAGetLastError();
                    else error = (events.lNetworkEvents & FD_CONNECT) != 0 ? events.iErrorCode[FD_CONNECT_BIT] : WSAETIMEDOUT;
                    break;
                }
                case Woke::Interrupt:
                    error = WSAEINTR;
                    // Ends the loop as well, so no further address is tried.
                    result.interrupted = true;
                    break;
                case Woke::Timeout: error = WSAETIMEDOUT; break;
                case Woke::Failed: error = static_cast<int>(GetLastError()); break;
            }
        }
        if (error == 0) {
            const BOOL on = TRUE;  // a record chunk or block goes at once
            if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0) {
                // Ends the loop, and the continue passes by closesocket. why is cleared because an
                // address that failed earlier may have left its reason there.
                connected = s;
                result.error = 0;
                result.why.clear();
                continue;
            }
            error = WSAGetLastError();
            result.why = "TCP_NODELAY cannot be set (" + winsockErrorText(error) + ")";
        } else if (result.interrupted) {
            result.why = openInterrupted;
        } else if (error == WSAETIMEDOUT) {
            result.why = winsockErrorText(error) + " (no connection within " + secondsText(seconds) + ")";
        } else {
            result.why = winsockErrorText(error);
        }
        result.error = error;
        closesocket(s);
    }
    if (connected == INVALID_SOCKET) return result;
    // The state is made ready for the new socket before its events are directed to socketEvent_.
    // The callback can run as soon as that happens; it waits for the lock and then finds flags
    // that belong to this socket.
    const std::lock_guard<std::mutex> lock(mutex_);
    socket_ = connected;
    // A new connection is taken to have room; a send that finds none corrects it.
    room_ = true;
    roomWatched_ = woke_ = peerClosed_ = shutDown_ = false;
    closeError_ = 0;
    ResetEvent(readEvent_);
    updateWriteHandles();
    // From here on the thread pool's wait passes the socket's events on.
    if (WSAEventSelect(socket_, socketEvent_, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        result.error = WSAGetLastError();
        result.why = "WSAEventSelect() failed (" + winsockErrorText(result.error) + ")";
    }
    return result;
}

SocketLink::Connected Win32SocketLink::connect(const NetworkAddress& address, double seconds, WaitHandle interrupt) {
    Connected result;
    // A probe connects without preparing first; a port has prepared already.
    if (Status made = prepare(result.error); !made) {
        result.why = made.message();
        return result;
    }
    // Starts after the handles are made and covers the lookup and the connect together.
    const auto end = after(seconds);
    const Resolution resolved = lookUpForConnect(lookup_, address, end, seconds, interrupt);
    if (!resolved.addresses) {
        result.error = resolved.error;
        result.why = resolved.why;
        result.interrupted = resolved.interrupted;
        return result;
    }
    return connectToAny(resolved.addresses.get(), end, seconds, interrupt);
}

void Win32SocketLink::shutdown() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ == INVALID_SOCKET) return;
    ::shutdown(socket_, SD_BOTH);
    // Every wait on the socket ends at once, as a write the server never took must.
    shutDown_ = true;
    // Set by hand rather than left to an FD_CLOSE, so the waits end even if the server never
    // replies. While shutDown_ holds, receive does not reset it.
    SetEvent(readEvent_);
    updateWriteHandles();
}

// Works under the lock, so the callback finds either the open socket or INVALID_SOCKET, not a
// handle already closed. It can run on a link that was never prepared, hence the tests for null.
void Win32SocketLink::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
    if (socketEvent_ != nullptr) ResetEvent(socketEvent_);
    if (readEvent_ != nullptr) ResetEvent(readEvent_);
    room_ = true;
    roomWatched_ = woke_ = peerClosed_ = shutDown_ = false;
    closeError_ = 0;
    // prepare makes roomEvent_ before writeEvent_, so testing the latter is enough for both. Keep
    // that order there.
    if (writeEvent_ != nullptr) updateWriteHandles();
}

SocketLink::Transfer Win32SocketLink::send(const uint8_t* bytes, size_t size) {
    Transfer result;
    // Held from the send until room_ is cleared. Otherwise the callback could handle a new
    // FD_WRITE in between, its news would be overwritten, and the writer would wait for room
    // already reported.
    const std::lock_guard<std::mutex> lock(mutex_);
    // Winsock takes an int length, so a larger size is cut to INT_MAX; the caller sees from count
    // what is left.
    const int n = ::send(socket_, reinterpret_cast<const char*>(bytes), static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
    if (n >= 0) {
        result.count = static_cast<size_t>(n);
    } else if (const int error = WSAGetLastError(); error == WSAEWOULDBLOCK) {
        // Full: the next FD_WRITE says there is room again.
        room_ = false;
        if (writeEvent_ != nullptr) updateWriteHandles();
    } else if (error != WSAEINTR) {
        result.failed = true;
        result.why = winsockErrorText(error);
    }
    return result;
}

SocketLink::Transfer Win32SocketLink::receive(uint8_t* into, size_t size) {
    Transfer result;
    // Reset before the socket is read: what arrives after the read sets it again (FD_READ).
    if (readEvent_ != nullptr && !peerClosed_ && !shutDown_) ResetEvent(readEvent_);
    // recv() also arms FD_READ again: bytes left over by a small buffer are reported anew, so the
    // caller need not empty the socket. After an end readEvent_ is left set, so later waits still
    // return at once.
    const int n = ::recv(socket_, reinterpret_cast<char*>(into), static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
    if (n > 0) {
        result.count = static_cast<size_t>(n);
    } else if (n == 0) {
        // A reset connection ends as one closed once its error was taken with FD_CLOSE.
        const std::lock_guard<std::mutex> lock(mutex_);
        result.closed = closeError_ == 0;
        result.failed = closeError_ != 0;
        if (result.failed) result.why = winsockErrorText(closeError_);
    } else if (const int error = WSAGetLastError(); error != WSAEWOULDBLOCK && error != WSAEINTR) {
        result.failed = true;
        result.why = winsockErrorText(error);
    }
    return result;
}

SocketLink::Waited Win32SocketLink::wait(bool forWrite, TimePoint end, WaitHandle interrupt) {
    Waited result;
    HANDLE handles[3] = {readEvent_, roomEvent_, nullptr};
    DWORD count = forWrite ? 2 : 1;
    // The interrupt takes the next free slot: index 1, in place of roomEvent_, when only reading,
    // and index 2 with forWrite.
    if (interrupt.valid()) handles[count++] = handleOf(interrupt);
    // The bound is checked before every wait: a server that never stops sending cannot put it off.
    const DWORD r = SteadyClock::now() >= end ? WAIT_TIMEOUT : WaitForMultipleObjects(count, handles, FALSE, remainingMs(end));
    if (r == WAIT_FAILED) {
        result.failed = true;
        result.why = systemErrorText(static_cast<int>(GetLastError()));
        return result;
    }
    // r names only the lowest handle set, so each event is tested by itself. This happens after a
    // timeout too, so bytes already there at the bound still count. The interrupt is reported only
    // when the socket explains nothing.
    result.readable = isSet(readEvent_);
    result.writable = forWrite && isSet(roomEvent_);
    result.interrupted = !result.readable && !result.writable && r != WAIT_TIMEOUT;
    return result;
}

void Win32SocketLink::signalData(bool waiting) {
    if (dataEvent_ != nullptr) waiting ? SetEvent(dataEvent_) : ResetEvent(dataEvent_);
}

WaitHandle Win32SocketLink::dataHandle() const { return waitHandleOf(dataEvent_); }
WaitHandle Win32SocketLink::readHandle() const { return waitHandleOf(readEvent_); }
WaitHandle Win32SocketLink::writeHandle() const { return waitHandleOf(writeEvent_); }
// Nothing here sets this event, so a wait that includes it ends through its other handles or its
// bound.
WaitHandle Win32SocketLink::idleHandle() const { return waitHandleOf(idleEvent_); }
WaitHandle Win32SocketLink::breakHandle() const { return waitHandleOf(breakTimer_); }

void Win32SocketLink::watchRoom(bool wanted) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // If there is room already, writeEvent_ is set before this returns, without waiting for
    // another FD_WRITE.
    roomWatched_ = wanted;
    if (writeEvent_ != nullptr) updateWriteHandles();
}

bool Win32SocketLink::armWake(std::chrono::milliseconds length, std::string& why) {
    if (wakeTimer_ == nullptr) {
        why = "the link was not prepared";
        return false;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // A length of 0 or less counts as run out already: woke_ sets writeEvent_ before the return,
    // without the thread pool. An earlier countdown is stopped first.
    if (length.count() <= 0) {
        CancelWaitableTimer(wakeTimer_);
        woke_ = true;
    } else {
        // Relative due times are negative, in units of 100 ns.
        LARGE_INTEGER due;
        // 250 ms become -2500000.
        due.QuadPart = -static_cast<LONGLONG>(length.count()) * 10000;
        if (!SetWaitableTimer(wakeTimer_, &due, 0, nullptr, nullptr, FALSE)) {
            why = systemErrorText(static_cast<int>(GetLastError()));
            return false;
        }
        // Drops an earlier expiry. onWake needs the same lock, so even a very short timer can
        // record its own expiry only after this.
        woke_ = false;
    }
    updateWriteHandles();
    return true;
}

void Win32SocketLink::cancelWake() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (wakeTimer_ != nullptr) CancelWaitableTimer(wakeTimer_);
    woke_ = false;
    if (writeEvent_ != nullptr) updateWriteHandles();
}

Status Win32SocketLink::startBreak(std::chrono::milliseconds length) {
    // Makes the timer if it is missing, so a break works without prepare.
    if (breakTimer_ == nullptr && (breakTimer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr)) == nullptr) {
        const int error = static_cast<int>(GetLastError());
        return Status::failure(systemErrorKind(error), "CreateWaitableTimer() failed (" + systemErrorText(error) + ")");
    }
    LARGE_INTEGER due;
    // A length below 0 becomes 0, because a positive due time would mean an absolute date. A due
    // time of 0 signals at once.
    due.QuadPart = -static_cast<LONGLONG>(std::max<int64_t>(length.count(), 0)) * 10000;
    // Setting the timer also clears the signal of the break before, so breakElapsed starts from
    // false.
    if (!SetWaitableTimer(breakTimer_, &due, 0, nullptr, nullptr, FALSE)) {
        const int error = static_cast<int>(GetLastError());
        return Status::failure(systemErrorKind(error), "SetWaitableTimer() failed (" + systemErrorText(error) + ")");
    }
    return {};
}

bool Win32SocketLink::breakElapsed() { return isSet(breakTimer_); }

void Win32SocketLink::cancelBreak() {
    // Stops the countdown but leaves the signal as it is: a timer that has run out stays signalled
    // until the next startBreak.
    if (breakTimer_ != nullptr) CancelWaitableTimer(breakTimer_);
}

std::unique_ptr<SocketLink> createSocketLink() { return std::make_unique<Win32SocketLink>(); }
