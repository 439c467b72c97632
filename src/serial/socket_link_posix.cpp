/*
 * Connects a stream socket to a host within a time bound and offers its events as descriptors for
 * poll(). A host name is resolved on a detached thread, so that the caller can give up at the
 * bound or on an interrupt while getaddrinfo() goes on. The addresses found are then tried one
 * after another under the same deadline. prepare has to come before connect, which adds the new
 * socket to the epoll set made there. Room to write and the wake timer both show through that one
 * set, while data kept for a later read shows through an eventfd.
 */
#include "serial/socket_link_posix.h"
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <sstream>
#include "base/text.h"
#include "diag/log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Turns the bound into one fixed deadline that the later waits share. Fractions survive down to
// the microsecond: 2.5 becomes 2500000.
SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

int remainingMs(SteadyClock::time_point end) {
    // Rounded up: a wait of less than a millisecond still waits rather than polls in a loop.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - SteadyClock::now()).count();
    // With 1 microsecond left this is (1 + 999) / 1000 = 1 ms, with 1001 left it is 2. A deadline
    // that has passed gives 0 and not a negative number, which poll() would take as no bound at
    // all.
    return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

// poll() until something is ready or the bound has passed (0); -1 with errno on failure.
int pollUntil(pollfd* fds, nfds_t count, SteadyClock::time_point end) {
    for (;;) {
        const int ready = poll(fds, count, remainingMs(end));
        // After a signal the wait starts again, with the time left worked out anew from the fixed
        // deadline, so repeated signals cannot stretch the bound.
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// A hang-up or an error counts as readable because the next recv() is what tells them apart.
// poll() reports both without being asked.
bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

addrinfo streamHints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// The addresses of host when it is an address literal ("127.0.0.1", "::1"): answered without
// the resolver. Null for a name.
addrinfo* literalAddresses(const std::string& host, const std::string& port) {
    // AI_NUMERICHOST makes getaddrinfo() fail on a name at once, so this can run on the caller's
    // own thread. The caller owns the list returned.
    const addrinfo hints = streamHints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* found = nullptr;
    return getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0 ? found : nullptr;
}

}  // namespace

bool isAddressLiteral(const std::string& host) {
    addrinfo* found = literalAddresses(host, "0");
    // Port "0" only satisfies the numeric service the hints ask for. The list is not needed, and
    // afterwards its pointer is only compared with null.
    if (found != nullptr) freeaddrinfo(found);
    return found != nullptr;
}

int timedOutError() { return ETIMEDOUT; }

// What a lookup's thread and the lookup's owner share: the thread fills it in and signals ready;
// whichever of them lets go of it last frees it.
struct LookupState {
    std::mutex mutex;
    bool done = false;
    int rc = 0;           // getaddrinfo()'s result
    int systemError = 0;  // errno, for EAI_SYSTEM
    addrinfo* found = nullptr;
    int ready = -1;  // an eventfd, readable once done
    LookupState() = default;
    LookupState(const LookupState&) = delete;
    LookupState& operator=(const LookupState&) = delete;
    ~LookupState() {
        if (found != nullptr) freeaddrinfo(found);
        if (ready >= 0) ::close(ready);
    }
    // Runs once for a lookup and takes over the address list. The result is stored before ready is
    // signalled, all under the lock, so a waiter that ready wakes finds done set.
    void finish(int result, int error, addrinfo* addresses) {
        const std::lock_guard<std::mutex> lock(mutex);
        rc = result;
        systemError = error;
        found = addresses;
        done = true;
        if (ready >= 0) {
            const uint64_t one = 1;
            // Nothing here reads the eventfd back, so it stays readable and a later wait on the
            // same lookup ends at once.
            [[maybe_unused]] const ssize_t n = ::write(ready, &one, sizeof one);
        }
    }
};

// On return either the answer is already stored (a literal, or a failed setup) or a thread is
// under way that will store it. Each path ends in one call of finish.
HostLookup::HostLookup(const std::string& host, const std::string& port)
    : host_(host), port_(port), state_(std::make_shared<LookupState>()) {
    if (addrinfo* literal = literalAddresses(host, port)) {
        state_->finish(0, 0, literal);
        return;
    }
    // Has to exist before the thread starts: the thread's finish signals the descriptor it finds
    // in ready, which is set here without the lock.
    state_->ready = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->ready < 0) {
        state_->finish(EAI_SYSTEM, errno, nullptr);
        return;
    }
    try {
        // The thread works on its own copies and its own share of the state and touches no member:
        // getaddrinfo() cannot be cancelled, so the thread may outlive the HostLookup.
        std::thread([state = state_, host, port] {
            const addrinfo hints = streamHints(AI_NUMERICSERV);
            addrinfo* found = nullptr;
            const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
            const int error = errno;
            state->finish(rc, rc == EAI_SYSTEM ? error : 0, rc == 0 ? found : nullptr);
        }).detach();
    } catch (const std::system_error& e) {
        state_->finish(EAI_SYSTEM, e.code().value(), nullptr);
    }
}

// Gives up only this side's share of the state. A thread still resolving keeps its own, and the
// list is freed once that goes too.
HostLookup::~HostLookup() = default;

bool HostLookup::answered() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
}

// A result without error and why means that the answer is in and answer() can fetch it. Only end
// bounds the wait; seconds is for the message. Check answered() first: a lookup settled in the
// constructor can have ready at -1, which poll() ignores, and the whole bound would be waited out.
Resolution HostLookup::waitForAnswer(SteadyClock::time_point end, double seconds, WaitHandle interrupt) const {
    Resolution result;
    pollfd p[2] = {{state_->ready, POLLIN, 0}, {static_cast<int>(interrupt.value), POLLIN, 0}};
    const int ready = pollUntil(p, interrupt.valid() ? 2 : 1, end);
    if (ready < 0) {
        result.error = errno;
        result.why = "waiting for the lookup of " + host_ + " failed (" + systemErrorText(result.error) + ")";
    } else if (interrupt.valid() && p[1].revents != 0) {
        // An interrupt wins over an answer that came at the same moment.
        result.error = EINTR;
        result.interrupted = true;
        result.why = "the lookup of " + host_ + " was interrupted";
    } else if (!answered()) {
        result.error = ETIMEDOUT;
        result.why = lookupTimedOut(host_, seconds);
    }
    return result;
}

// Needs answered() to be true. Before that rc is still 0 and found null, which would give a result
// with neither addresses nor a reason.
Resolution HostLookup::answer() const {
    Resolution result;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->rc == 0) {
        // Points at the list but shares ownership of the whole LookupState, whose destructor frees
        // it. The addresses therefore outlast the HostLookup, and the caller must not free them.
        result.addresses = std::shared_ptr<const addrinfo>(state_, state_->found);
        return result;
    }
    // A resolver that ran short (no descriptor for its files or its query, no memory) says so.
    if (state_->rc == EAI_SYSTEM) result.error = state_->systemError;
    if (state_->rc == EAI_MEMORY) result.error = ENOMEM;
    // Other resolver codes, such as the one for an unknown name, have no errno, so error stays 0
    // and only why tells of them.
    result.why = "cannot resolve " + host_ + " (" +
                 (state_->rc == EAI_SYSTEM ? systemErrorText(state_->systemError) : std::string(gai_strerror(state_->rc))) + ")";
    return result;
}

namespace {

// A connection, or why there is none.
struct Connection {
    int fd = -1;
    int error = 0;  // the system's error number, when there is one
    std::string why;
    bool interrupted = false;
};

// Connects to one of the addresses found within the bound (end), or until interrupt turns
// readable (when valid); the socket is non-blocking afterwards.
Connection connectToAny(const addrinfo* found, SteadyClock::time_point end, double seconds, WaitHandle interrupt) {
    Connection result;
    // Goes through the list in the resolver's order until one address connects or the interrupt
    // comes, so a failure reports the last address tried. The tries share one deadline: once it
    // has passed, a pending connect gets a poll of 0 ms.
    for (const addrinfo* a = found; a != nullptr && result.fd < 0 && !result.interrupted; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            result.error = errno;
            result.why = "socket() failed (" + systemErrorText(result.error) + ")";
            continue;
        }
        int error = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p[2] = {{fd, POLLOUT, 0}, {static_cast<int>(interrupt.value), POLLIN, 0}};
                const int ready = pollUntil(p, interrupt.valid() ? 2 : 1, end);
                socklen_t length = sizeof error;
                if (ready < 0) {
                    error = errno;
                } else if (p[0].revents != 0) {
                    // Being writable says that the connect has ended, not that it worked. SO_ERROR
                    // gives the outcome: 0 when connected, ECONNREFUSED when the host refused.
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                } else if (ready > 0) {
                    // The socket's entry is empty though poll() counted something, so it was the
                    // interrupt. The flag also keeps the loop from trying further addresses.
                    error = EINTR;
                    result.interrupted = true;
                } else {
                    error = ETIMEDOUT;
                }
            }
        }
        if (error == 0) {
            const int on = 1;  // a record chunk or block goes at once
            if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) {
                // Setting fd ends the loop, and the continue passes by the close at its foot.
                result.fd = fd;
                result.error = 0;
                continue;
            }
            error = errno;
            result.why = "TCP_NODELAY cannot be set (" + systemErrorText(error) + ")";
        } else if (result.interrupted) {
            result.why = openInterrupted;
        } else if (error == ETIMEDOUT) {
            result.why = systemErrorText(error) + " (no connection within " + secondsText(seconds) + ")";
        } else {
            result.why = systemErrorText(error);
        }
        result.error = error;
        ::close(fd);
    }
    return result;
}

// Looks the host up and connects, both within the one bound (lookup: see lookUpForConnect).
Connection connectTo(const NetworkAddress& address, double seconds, WaitHandle interrupt, std::optional<HostLookup>& lookup) {
    // Taken before the lookup, so resolving and connecting share it: of 10 s with 4 spent on the
    // lookup, the connect has 6 left.
    const auto end = after(seconds);
    const Resolution resolved = lookUpForConnect(lookup, address, end, seconds, interrupt);
    if (!resolved.addresses) {
        Connection failed;
        failed.error = resolved.error;
        failed.why = resolved.why;
        failed.interrupted = resolved.interrupted;
        return failed;
    }
    return connectToAny(resolved.addresses.get(), end, seconds, interrupt);
}

}  // namespace

PosixSocketLink::~PosixSocketLink() {
    if (socket_ >= 0) ::close(socket_);
    if (dataEvent_ >= 0) ::close(dataEvent_);
    if (writeWatch_ >= 0) ::close(writeWatch_);
}

// Each handle is made only while it is missing, so a call after a partial failure goes on where
// the last one stopped.
Status PosixSocketLink::prepare(int& error) {
    if (dataEvent_ < 0) {
        dataEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (dataEvent_ < 0) {
            error = errno;
            return Status::failure(systemErrorKind(error), "eventfd() failed (" + systemErrorText(error) + ")");
        }
    }
    if (writeWatch_ < 0) {
        writeWatch_ = epoll_create1(EPOLL_CLOEXEC);
        if (writeWatch_ < 0) {
            error = errno;
            return Status::failure(systemErrorKind(error), "epoll_create1() failed (" + systemErrorText(error) + ")");
        }
    }
    for (auto [timer, what] : {std::pair{&wakeTimer_, "write bound"}, std::pair{&breakTimer_, "break"}})
        if (Status made = timer->made(); !made) {
            error = errno;
            return Status::failure(made.kind(), std::string(what) + " timer: " + made.message());
        }
    return {};
}

SocketLink::Connected PosixSocketLink::connect(const NetworkAddress& address, double seconds, WaitHandle interrupt) {
    const Connection connection = connectTo(address, seconds, interrupt, lookup_);
    Connected result{connection.error, connection.why, connection.interrupted};
    if (connection.fd < 0) return result;
    socket_ = connection.fd;
    epoll_event watched{};
    // Added with no events, so room is not reported until watchRoom asks, whose EPOLL_CTL_MOD
    // needs the entry to be there. epoll reports errors and hang-ups even so.
    watched.data.fd = socket_;
    watchedEvents_ = 0;
    if (epoll_ctl(writeWatch_, EPOLL_CTL_ADD, socket_, &watched) != 0) {
        result.error = errno;
        result.why = "epoll_ctl() failed (" + systemErrorText(result.error) + ")";
    }
    return result;
}

void PosixSocketLink::shutdown() {
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void PosixSocketLink::close() {
    if (socket_ >= 0) ::close(socket_);  // which also takes it out of writeWatch_
    socket_ = -1;
}

SocketLink::Transfer PosixSocketLink::send(const uint8_t* bytes, size_t size) {
    Transfer result;
    // MSG_NOSIGNAL turns the SIGPIPE of a broken connection, which would end the process, into an
    // EPIPE error. Fewer bytes than asked may go out, so the caller goes on from count; EAGAIN and
    // EINTR leave it at 0.
    const ssize_t n = ::send(socket_, bytes, size, MSG_NOSIGNAL);
    if (n >= 0) result.count = static_cast<size_t>(n);
    else if (errno != EAGAIN && errno != EINTR) {
        result.failed = true;
        result.why = systemErrorText(errno);
    }
    return result;
}

SocketLink::Transfer PosixSocketLink::receive(uint8_t* into, size_t size) {
    Transfer result;
    // Ask for at least one byte: with a size of 0 recv() can return 0 as well, which is read here
    // as the server's close.
    const ssize_t n = ::recv(socket_, into, size, 0);
    if (n > 0) result.count = static_cast<size_t>(n);
    else if (n == 0) result.closed = true;
    else if (errno != EAGAIN && errno != EINTR) {
        result.failed = true;
        result.why = systemErrorText(errno);
    }
    return result;
}

SocketLink::Waited PosixSocketLink::wait(bool forWrite, TimePoint end, WaitHandle interrupt) {
    Waited result;
    // POLLOUT is asked for only on request, as a socket with room would otherwise end a wait for
    // incoming bytes at once.
    pollfd p[2] = {{socket_, static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0},
                   {static_cast<int>(interrupt.value), POLLIN, 0}};
    // The bound is checked before every wait: a server that never stops sending cannot put it off.
    const int ready = SteadyClock::now() >= end ? 0 : pollUntil(p, interrupt.valid() ? 2 : 1, end);
    if (ready < 0) {
        result.failed = true;
        result.why = systemErrorText(errno);
    } else if (readable(p[0]) || (p[0].revents & POLLOUT) != 0) {
        result.readable = readable(p[0]);
        result.writable = (p[0].revents & POLLOUT) != 0;
    } else if (ready > 0) {
        // Set only when the socket had nothing to report. An interrupt that comes together with
        // data shows on the next wait if its handle is still readable.
        result.interrupted = true;
    }
    return result;
}

void PosixSocketLink::signalData(bool waiting) {
    // The write makes the eventfd readable and the read takes its counter back to 0. A call that
    // changes nothing ends here, without a system call.
    if (dataEvent_ < 0 || waiting == dataSignalled_) return;
    uint64_t value = 1;
    [[maybe_unused]] const ssize_t n =
        waiting ? ::write(dataEvent_, &value, sizeof value) : ::read(dataEvent_, &value, sizeof value);
    dataSignalled_ = waiting;
}

WaitHandle PosixSocketLink::dataHandle() const { return {dataEvent_, POLLIN}; }
WaitHandle PosixSocketLink::readHandle() const { return {socket_, POLLIN}; }
WaitHandle PosixSocketLink::writeHandle() const { return {writeWatch_, POLLIN}; }
// Asks for no events, so arriving bytes do not end a wait on it, though poll() still reports an
// error or a hang-up.
WaitHandle PosixSocketLink::idleHandle() const { return {socket_, 0}; }
WaitHandle PosixSocketLink::breakHandle() const { return {breakTimer_.handle(), POLLIN}; }

void PosixSocketLink::watchRoom(bool wanted) {
    const uint32_t events = wanted ? uint32_t{EPOLLOUT} : 0u;
    // The set is level-triggered: with EPOLLOUT left on, a socket with room would keep writeHandle
    // readable. watchedEvents_ follows only a change that succeeded, so a failed one is tried
    // again on the next call.
    if (events == watchedEvents_ || socket_ < 0) return;
    epoll_event watched{};
    watched.events = events;
    watched.data.fd = socket_;
    if (epoll_ctl(writeWatch_, EPOLL_CTL_MOD, socket_, &watched) == 0) watchedEvents_ = events;
}

bool PosixSocketLink::armWake(std::chrono::milliseconds length, std::string& why) {
    if (Status timed = wakeTimer_.start(length); !timed) {
        why = timed.message();
        return false;
    }
    // The timer joins the set on first use and stays there across reconnects; later calls only
    // restart it.
    if (!wakeWatched_) {
        epoll_event watched{};
        watched.events = EPOLLIN;
        watched.data.fd = wakeTimer_.handle();
        wakeWatched_ = epoll_ctl(writeWatch_, EPOLL_CTL_ADD, wakeTimer_.handle(), &watched) == 0;
    }
    return true;
}

void PosixSocketLink::cancelWake() { wakeTimer_.cancel(); }

Status PosixSocketLink::startBreak(std::chrono::milliseconds length) { return breakTimer_.start(length); }

std::unique_ptr<SocketLink> createSocketLink() { return std::make_unique<PosixSocketLink>(); }
