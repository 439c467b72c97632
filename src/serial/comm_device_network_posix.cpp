#include "serial/comm_device_network.h"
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

SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

int remainingMs(SteadyClock::time_point end) {
    // Rounded up: a wait of less than a millisecond still waits rather than polls in a loop.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - SteadyClock::now()).count();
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
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Why an open ended early, in the connect and in the wait for the server's answer alike: the
// interrupt handle turned readable.
constexpr const char* openInterrupted = "opening was interrupted";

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
    const addrinfo hints = streamHints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* found = nullptr;
    return getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0 ? found : nullptr;
}

// How an IPv4 address mapped into IPv6 (::ffff:A.B.C.D) begins: 80 zero bits, then 16 one bits.
constexpr uint8_t v4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// "ADDRESS:PORT" for one address found ("[ADDRESS]:PORT" for IPv6), an IPv4 address mapped
// into IPv6 written as the IPv4 address; empty for another family.
std::string endpointText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address->sa_family != AF_INET6) return {};
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const std::string port = std::to_string(ntohs(v6->sin6_port));
    if (std::memcmp(v6->sin6_addr.s6_addr, v4MappedPrefix, sizeof v4MappedPrefix) == 0) {
        inet_ntop(AF_INET, v6->sin6_addr.s6_addr + sizeof v4MappedPrefix, text, sizeof text);
        return std::string(text) + ":" + port;
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + port;
}

// Whether host is an address literal, which needs no resolver.
bool isAddressLiteral(const std::string& host) {
    addrinfo* found = literalAddresses(host, "0");
    if (found != nullptr) freeaddrinfo(found);
    return found != nullptr;
}

}  // namespace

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
    void finish(int result, int error, addrinfo* addresses) {
        const std::lock_guard<std::mutex> lock(mutex);
        rc = result;
        systemError = error;
        found = addresses;
        done = true;
        if (ready >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(ready, &one, sizeof one);
        }
    }
};

HostLookup::HostLookup(const std::string& host, const std::string& port)
    : host_(host), port_(port), state_(std::make_shared<LookupState>()) {
    if (addrinfo* literal = literalAddresses(host, port)) {
        state_->finish(0, 0, literal);
        return;
    }
    state_->ready = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->ready < 0) {
        state_->finish(EAI_SYSTEM, errno, nullptr);
        return;
    }
    try {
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

HostLookup::~HostLookup() = default;

bool HostLookup::answered() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
}

Resolution HostLookup::await(SteadyClock::time_point end, double seconds, WaitHandle interrupt) const {
    if (!answered())
        if (Resolution stopped = waitForAnswer(end, seconds, interrupt); !stopped.why.empty()) return stopped;
    return answer();
}

Resolution HostLookup::waitForAnswer(SteadyClock::time_point end, double seconds, WaitHandle interrupt) const {
    Resolution result;
    pollfd p[2] = {{state_->ready, POLLIN, 0}, {static_cast<int>(interrupt.value), POLLIN, 0}};
    const int ready = pollUntil(p, interrupt.valid() ? 2 : 1, end);
    if (ready < 0) {
        result.error = errno;
        result.why = "waiting for the lookup of " + host_ + " failed (" + systemErrorText(result.error) + ")";
    } else if (interrupt.valid() && p[1].revents != 0) {
        result.error = EINTR;
        result.interrupted = true;
        result.why = "the lookup of " + host_ + " was interrupted";
    } else if (!answered()) {
        result.error = ETIMEDOUT;
        result.why = "could not resolve " + host_ + " within " + secondsText(seconds);
    }
    return result;
}

Resolution HostLookup::answer() const {
    Resolution result;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->rc == 0) {
        result.addresses = std::shared_ptr<const addrinfo>(state_, state_->found);
        return result;
    }
    // A resolver that ran short (no descriptor for its files or its query, no memory) says so.
    if (state_->rc == EAI_SYSTEM) result.error = state_->systemError;
    if (state_->rc == EAI_MEMORY) result.error = ENOMEM;
    result.why = "cannot resolve " + host_ + " (" +
                 (state_->rc == EAI_SYSTEM ? systemErrorText(state_->systemError) : std::string(gai_strerror(state_->rc))) + ")";
    return result;
}

std::vector<std::string> Resolution::endpoints() const {
    std::vector<std::string> found;
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next)
        if (std::string text = endpointText(a->ai_addr); !text.empty()) found.push_back(std::move(text));
    return found;
}

std::vector<Resolution> resolveEach(const std::vector<NetworkAddress>& addresses, double seconds, WaitHandle interrupt) {
    const auto end = after(seconds);
    std::vector<Resolution> answers(addresses.size());
    for (size_t first = 0; first < addresses.size(); first += maxLookupsAtOnce) {
        const size_t last = std::min(addresses.size(), first + maxLookupsAtOnce);
        std::vector<std::unique_ptr<HostLookup>> running;
        for (size_t i = first; i < last; ++i) {
            // Once the bound has run out, a name is not looked up (only to be given up at once).
            if (SteadyClock::now() >= end && !isAddressLiteral(addresses[i].host)) {
                answers[i].error = ETIMEDOUT;
                answers[i].why = "could not resolve " + addresses[i].host + " within " + secondsText(seconds);
                running.emplace_back();
                continue;
            }
            running.push_back(std::make_unique<HostLookup>(addresses[i].host, addresses[i].port));
        }
        for (size_t i = first; i < last; ++i)
            if (running[i - first]) answers[i] = running[i - first]->await(end, seconds, interrupt);
    }
    return answers;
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
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                } else if (ready > 0) {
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

// Looks the host up and connects, both within the one bound; lookup is the port's last lookup,
// waited for again when it is of the same host and still unanswered (else replaced), and kept
// only while it is.
Connection connectTo(const NetworkAddress& address, double seconds, WaitHandle interrupt, std::optional<HostLookup>& lookup) {
    const auto end = after(seconds);
    if (!lookup || !lookup->isFor(address.host, address.port) || lookup->answered()) lookup.emplace(address.host, address.port);
    const Resolution resolved = lookup->await(end, seconds, interrupt);
    if (lookup->answered()) lookup.reset();
    if (!resolved.addresses) {
        Connection failed;
        failed.error = resolved.error;
        failed.why = resolved.interrupted ? openInterrupted : resolved.why;
        failed.interrupted = resolved.interrupted;
        return failed;
    }
    return connectToAny(resolved.addresses.get(), end, seconds, interrupt);
}

}  // namespace

NetworkCommDevice::~NetworkCommDevice() {
    if (socket_ >= 0) ::close(socket_);
    if (readyEvent_ >= 0) ::close(readyEvent_);
    if (writeWatch_ >= 0) ::close(writeWatch_);
}

std::string NetworkCommDevice::named(const std::string& what) const { return nameText() + ": " + what; }

Status NetworkCommDevice::openDevice(const std::u16string& name) {
    const std::string text = utf16ToUtf8(name);
    std::string why;
    if (!parseNetworkPort(text, address_, &why)) {
        logLine("Failed to open comm device: ", text, " (", why, ")");
        return Status::failure(ErrorKind::NotFound, text + ": not a network port: " + why);
    }
    int error = 0;
    if (Status connected = connect(text, error); !connected) {
        // The system's error number as a local port logs it; the text where there is none.
        if (error != 0) logLine("Failed to open comm device: ", text, " ", error);
        else logLine("Failed to open comm device: ", connected.message());
        if (socket_ >= 0) closeDevice();
        return connected;
    }
    return {};
}

// Everything the connection holds besides its socket is made before it connects: a port that
// opened never meets a machine short of descriptors halfway through an upgrade.
Status NetworkCommDevice::makeEvents(const std::string& name, int& error) {
    if (readyEvent_ < 0) {
        readyEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (readyEvent_ < 0) {
            error = errno;
            return Status::failure(systemErrorKind(error), name + ": eventfd() failed (" + systemErrorText(error) + ")");
        }
    }
    if (writeWatch_ < 0) {
        writeWatch_ = epoll_create1(EPOLL_CLOEXEC);
        if (writeWatch_ < 0) {
            error = errno;
            return Status::failure(systemErrorKind(error), name + ": epoll_create1() failed (" + systemErrorText(error) + ")");
        }
    }
    for (auto [timer, what] : {std::pair{&stallTimer_, "write bound"}, std::pair{&breakTimer_, "break"}})
        if (Status made = timer->made(); !made) {
            error = errno;
            return Status::failure(made.kind(), name + ": " + what + " timer: " + made.message());
        }
    return {};
}

Status NetworkCommDevice::connect(const std::string& name, int& error) {
    if (Status made = makeEvents(name, error); !made) return made;
    const Connection connection = connectTo(address_, connectSeconds_, interrupt_, lookup_);
    error = connection.error;
    if (connection.fd < 0) {
        ErrorKind kind = connection.interrupted ? ErrorKind::Io : ErrorKind::NotFound;
        if (systemErrorKind(error) == ErrorKind::NoResources) kind = ErrorKind::NoResources;
        return Status::failure(kind, name + ": " + connection.why);
    }
    socket_ = connection.fd;
    hungUp_ = false;
    lostCause_.clear();
    epoll_event watched{};
    watched.data.fd = socket_;
    watchedEvents_ = 0;
    if (epoll_ctl(writeWatch_, EPOLL_CTL_ADD, socket_, &watched) != 0) {
        error = errno;
        return Status::failure(ErrorKind::Io, name + ": epoll_ctl() failed (" + systemErrorText(error) + ")");
    }
    codec_ = TelnetCodec();  // outgoing_ and pending_ were emptied when the last connection closed
    if (telnet() && command(TelnetCodec::greeting()) == Progress::Failed)
        return Status::failure(ErrorKind::LineLost, name + ": the greeting could not be sent (" + lostCause_ + ")");
    return {};
}

// A telnet port: the four line settings go to the server, and its answer to the speed is awaited
// (data arriving meanwhile is kept for the next read). A raw port keeps the server's line.
Status NetworkCommDevice::applyLine(const LineSettings& line, std::string& logStep) {
    if (!telnet()) {
        if (line.speed != networkFixedSpeed)
            return stepFailure(logStep, ErrorKind::Unsupported,
                               "a raw TCP port keeps the line the device server set; the upgrade needs " +
                                   std::to_string(networkFixedSpeed) + " bit/s (--speed " +
                                   std::to_string(networkFixedSpeed) +
                                   " with a clock set to it, or an rfc2217:// port), not " + std::to_string(line.speed));
        return {};
    }
    const uint8_t dataSize = static_cast<uint8_t>(line.dataBits);
    // COM-PORT values: parity 1 none, 2 odd, 3 even; stop size 1 one, 2 two.
    const uint8_t parity = line.parity == Parity::Odd ? 2 : line.parity == Parity::Even ? 3 : 1;
    const uint8_t stop = line.stopBits == StopBits::Two ? 2 : 1;
    const int repliesBefore = codec_.baudReplies();
    codec_.expectSpeed(line.speed);
    std::vector<uint8_t> settings = TelnetCodec::setBaud(line.speed);
    for (const auto& c : {TelnetCodec::comPortCommand(telnet::setDataSize, &dataSize, 1),
                          TelnetCodec::comPortCommand(telnet::setParity, &parity, 1),
                          TelnetCodec::comPortCommand(telnet::setStopSize, &stop, 1)})
        settings.insert(settings.end(), c.begin(), c.end());
    // While the server asks for a pause the settings wait in the queue like data; its resume
    // (read below) sends them, and the same bound covers the pause and the answer.
    command(settings);
    // A line the server confirms other than asked (another speed, no binary mode) fails here: it
    // would carry nothing the clock could take.
    if (Status confirmed = awaitConfirmation(repliesBefore); !confirmed)
        return stepFailure(logStep, confirmed.kind(), confirmed.message());
    return {};
}

Status NetworkCommDevice::awaitConfirmation(int repliesBefore) {
    const auto end = after(confirmSeconds_);
    while (codec_.baudReplies() == repliesBefore) {
        if (flush() == Progress::Failed)
            return Status::failure(ErrorKind::LineLost, "the line settings could not be sent (" + lostCause_ + ")");
        pollfd p[2] = {{socket_, static_cast<short>(POLLIN | (outgoing_.empty() || codec_.suspended() ? 0 : POLLOUT)), 0},
                       {static_cast<int>(interrupt_.value), POLLIN, 0}};
        // The bound is checked on every round: a server that never stops sending cannot put it off.
        const int ready = SteadyClock::now() >= end ? 0 : pollUntil(p, interruptible() ? 2 : 1, end);
        if (ready < 0)
            return Status::failure(ErrorKind::Io, "waiting for the device server failed (" + systemErrorText(errno) + ")");
        if (ready == 0) {
            if (codec_.suspended())
                return Status::failure(ErrorKind::Unsupported,
                                       "the device server paused the line (flow control) and did not resume it within " +
                                           secondsText(confirmSeconds_) + "; the line settings were not sent");
            return Status::failure(ErrorKind::Unsupported, "the device server did not confirm the line settings within " +
                                                               secondsText(confirmSeconds_));
        }
        if (readable(p[0])) {
            // Data that comes meanwhile waits in pending_ for the next read, up to its bound.
            uint8_t data[receiveChunk];
            const ssize_t got = receive(data, sizeof data);
            if (got < 0 && lineRefused())
                return Status::failure(ErrorKind::Unsupported, lostCause_);
            if (got < 0)
                return Status::failure(ErrorKind::LineLost, "the line settings were not confirmed: " + lostCause_);
            if (pending_.size() + static_cast<size_t>(got) > maxHeldData) {
                lost("read", "the device server sent more than " + std::to_string(maxHeldData) +
                                 " bytes of data while the line settings were being confirmed");
                return Status::failure(ErrorKind::LineLost, "the line settings were not confirmed: " + lostCause_);
            }
            pending_.insert(pending_.end(), data, data + got);
            updateReady();
        } else if (p[1].revents != 0) {
            return Status::failure(ErrorKind::Io, openInterrupted);
        }
    }
    return {};
}

void NetworkCommDevice::closeDevice() {
    ::close(socket_);  // which also takes it out of writeWatch_
    socket_ = -1;
    outgoing_.clear();
    pending_.clear();
    updateReady();
    checkStall();  // stops the stall timer
}

SerialPort::Progress NetworkCommDevice::command(const std::vector<uint8_t>& bytes) {
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    return flush();
}

SerialPort::Progress NetworkCommDevice::flush() {
    if (outgoing_.empty()) {
        checkStall();
        watchWrites();
        return Progress::Done;
    }
    if (socket_ < 0 || hungUp_) return Progress::Failed;
    size_t sent = 0;
    // A server that asked for a pause gets neither data nor commands until it resumes.
    while (sent < outgoing_.size() && !codec_.suspended()) {
        const ssize_t n = ::send(socket_, outgoing_.data() + sent, outgoing_.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        lost("write", systemErrorText(errno));
        return Progress::Failed;
    }
    outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<long>(sent));
    if (!checkStall()) return Progress::Failed;
    watchWrites();
    return outgoing_.empty() ? Progress::Done : Progress::Pending;
}

bool NetworkCommDevice::checkStall() {
    if (outgoing_.empty()) {
        unsentReplies_ = 0;
        stallRunning_ = false;
        if (stallArmed_) stallTimer_.cancel();
        stallArmed_ = false;
        return true;
    }
    const auto now = SteadyClock::now();
    if (!stallRunning_) {
        stallRunning_ = true;
        stallDeadline_ = after(stallSeconds_);
        armStallTimer(std::chrono::ceil<std::chrono::milliseconds>(stallDeadline_ - now));
        return true;
    }
    if (now < stallDeadline_) return true;
    lost("write", codec_.suspended() ? "the device server paused the line (flow control) and did not resume it within " +
                                           secondsText(stallSeconds_)
                                     : "the device server did not take the data sent to it within " +
                                           secondsText(stallSeconds_) + " (it stopped reading)");
    return false;
}

void NetworkCommDevice::armStallTimer(std::chrono::milliseconds length) {
    // The timer wakes a write nothing else would; without it the bound is still checked at every
    // read and write.
    if (Status timed = stallTimer_.start(length); !timed) {
        logLine("Comm device ", nameText(), ": no timer for the write bound: ", timed.message());
        return;
    }
    stallArmed_ = true;
    if (!stallWatched_) {
        epoll_event watched{};
        watched.events = EPOLLIN;
        watched.data.fd = stallTimer_.handle();
        stallWatched_ = epoll_ctl(writeWatch_, EPOLL_CTL_ADD, stallTimer_.handle(), &watched) == 0;
    }
}

void NetworkCommDevice::watchWrites() {
    const uint32_t wanted = !outgoing_.empty() && !codec_.suspended() ? uint32_t{EPOLLOUT} : 0u;
    if (wanted == watchedEvents_ || socket_ < 0) return;
    epoll_event watched{};
    watched.events = wanted;
    watched.data.fd = socket_;
    if (epoll_ctl(writeWatch_, EPOLL_CTL_MOD, socket_, &watched) == 0) watchedEvents_ = wanted;
}

SerialPort::Progress NetworkCommDevice::startWrite(Request& request) {
    if (telnet()) TelnetCodec::escape(request.bytes.data(), request.bytes.size(), outgoing_);
    else outgoing_.insert(outgoing_.end(), request.bytes.begin(), request.bytes.end());
    request.written = request.bytes.size();
    // While the server asks for a pause, nothing more goes out; its resume comes with the reads.
    return flush();
}

SerialPort::Progress NetworkCommDevice::continueWrite(Request&) { return flush(); }

WaitHandle NetworkCommDevice::readWaitHandle() const {
    if (!pending_.empty()) return {readyEvent_, POLLIN};
    if (socket_ < 0 || hungUp_) return {};
    return {socket_, POLLIN};
}

WaitHandle NetworkCommDevice::writeWaitHandle() const {
    if (breakActive()) return {breakTimer_.handle(), POLLIN};
    // Room on the socket (not while the server asks for a pause), or the end of the write bound.
    if (socket_ >= 0 && !queue_.empty()) return {writeWatch_, POLLIN};
    return {socket_, 0};
}

WaitHandle NetworkCommDevice::startRead(uint8_t* buffer, uint32_t size) {
    if (!beginRead((socket_ >= 0 && !hungUp_) || !pending_.empty(), buffer, size)) return {};
    return readWaitHandle();
}

void NetworkCommDevice::updateReady() {
    const bool waiting = !pending_.empty();
    if (readyEvent_ < 0 || waiting == readySignalled_) return;
    uint64_t value = 1;
    [[maybe_unused]] const ssize_t n =
        waiting ? ::write(readyEvent_, &value, sizeof value) : ::read(readyEvent_, &value, sizeof value);
    readySignalled_ = waiting;
}

ssize_t NetworkCommDevice::receive(uint8_t* out, size_t size) {
    uint8_t raw[receiveChunk];
    // Decoded data is never longer than what carried it: no more is taken than out can hold.
    uint8_t* into = telnet() ? raw : out;
    const ssize_t n = ::recv(socket_, into, std::min(size, sizeof raw), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) {
        lost("read", n == 0 ? std::string("the device server closed the connection") : systemErrorText(errno));
        return -1;
    }
    size_t data = static_cast<size_t>(n);
    if (telnet()) data = codec_.decode(raw, data, out);
    // The server said the line does not run as it was set: what it carries is not the clock's.
    if (!codec_.lineFault().empty()) {
        lost("read", codec_.lineFault(), ErrorKind::Unsupported);
        return -1;
    }
    // Answers to the server's negotiation, and data a pause held back once it is lifted.
    const bool held = !outgoing_.empty();
    unsentReplies_ += codec_.replies().size();
    outgoing_.insert(outgoing_.end(), codec_.replies().begin(), codec_.replies().end());
    codec_.replies().clear();
    // A failed send is recorded (lastError) and the next read or write reports it. The write
    // bound is checked here too, so that a server that sends but does not read meets it.
    flush();
    // A request the socket took the rest of here (a pause lifted, room made) is complete: its
    // writer is woken at once through the timer, as the socket may have no room left to signal.
    if (held && outgoing_.empty() && !queue_.empty() && !breakActive() && !hungUp_)
        armStallTimer(std::chrono::milliseconds(0));  // stopped by the completion's flush
    if (unsentReplies_ > maxUnsentReplies && !hungUp_) {
        lost("write", "the device server sent more than " + std::to_string(maxUnsentReplies) +
                          " bytes of option replies without reading");
        return -1;
    }
    return static_cast<ssize_t>(data);
}

void NetworkCommDevice::lost(const char* direction, const std::string& cause, ErrorKind kind) {
    hungUp_ = true;
    lostCause_ = cause;
    // Given up: the server learns it, and every wait on the socket (a write the server never
    // took among them) ends at once.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    logLine("Comm device ", direction, " failed: ", nameText(), " ", cause);
    recordError(Status::failure(kind, named(cause)));
}

int32_t NetworkCommDevice::finishRead() {
    readPending_ = false;
    if (readBuffer_ == nullptr) {
        recordError(Status::failure(ErrorKind::Io, named("no read was started")));
        return -1;
    }
    if (!pending_.empty()) {
        const size_t n = std::min<size_t>(pending_.size(), readSize_);
        std::memcpy(readBuffer_, pending_.data(), n);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
        updateReady();
        return static_cast<int32_t>(n);
    }
    if (hungUp_ || socket_ < 0) return -1;  // lastError says why
    return static_cast<int32_t>(receive(readBuffer_, readSize_));
}

Status NetworkCommDevice::startBreak(std::chrono::milliseconds length) {
    if (telnet()) {
        const uint8_t on = telnet::controlBreakOn;
        command(TelnetCodec::comPortCommand(telnet::setControl, &on, 1));
    }
    if (Status timed = breakTimer_.start(length); !timed) {
        stopBreak();
        return Status::failure(timed.kind(), portSentence("cannot time a break of " + std::to_string(length.count()) +
                                                          " ms: " + timed.message()));
    }
    return {};
}

bool NetworkCommDevice::breakElapsed() { return breakTimer_.elapsed(); }

void NetworkCommDevice::stopBreak() {
    if (!telnet() || socket_ < 0) return;
    const uint8_t off = telnet::controlBreakOff;
    command(TelnetCodec::comPortCommand(telnet::setControl, &off, 1));
}

void NetworkCommDevice::writesDropped() { breakTimer_.cancel(); }

bool NetworkCommDevice::applyRts(bool on) {
    if (!telnet() || socket_ < 0) return false;
    const uint8_t value = on ? telnet::controlRtsOn : telnet::controlRtsOff;
    return command(TelnetCodec::comPortCommand(telnet::setControl, &value, 1)) != Progress::Failed;
}

ServerProbe probeDeviceServer(const std::string& hostAndPort, double seconds) {
    ServerProbe probe;
    NetworkAddress address;
    if (std::string why; !parseNetworkPort(std::string(rfc2217Scheme) + hostAndPort, address, &why)) {
        probe.why = why;
        return probe;
    }
    std::optional<HostLookup> lookup;
    const Connection connection = connectTo(address, seconds, WaitHandle{}, lookup);
    probe.why = connection.why;
    const int fd = connection.fd;
    if (fd < 0) return probe;
    probe.reachable = true;
    const std::vector<uint8_t> greeting = TelnetCodec::greeting();
    if (::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(greeting.size())) {
        TelnetCodec codec;
        const auto end = after(seconds);
        // The bound is checked on every round: a server that never stops sending cannot put it off.
        while (!codec.comPortAccepted() && SteadyClock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (pollUntil(&p, 1, end) <= 0) break;  // a signal does not end the probe early
            uint8_t raw[512], data[512];
            const ssize_t n = ::recv(fd, raw, sizeof raw, 0);
            if (n <= 0) break;
            codec.decode(raw, static_cast<size_t>(n), data);
            codec.replies().clear();  // the probe answers nothing: it asks once and listens
        }
        probe.rfc2217 = codec.comPortAccepted();
    }
    ::close(fd);
    return probe;
}
