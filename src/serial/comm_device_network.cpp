#include "serial/comm_device_network.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include "base/text.h"
#include "diag/log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

}  // namespace

NetworkCommDevice::NetworkCommDevice() : link_(createSocketLink()) {}

NetworkCommDevice::~NetworkCommDevice() = default;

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
        if (link_->isOpen()) closeDevice();
        return connected;
    }
    return {};
}

Status NetworkCommDevice::connect(const std::string& name, int& error) {
    // Everything the connection holds besides its socket is made before it connects.
    if (Status made = link_->prepare(error); !made) return Status::failure(made.kind(), name + ": " + made.message());
    const SocketLink::Connected connection = link_->connect(address_, connectSeconds_, interrupt_);
    error = connection.error;
    if (!link_->isOpen()) {
        ErrorKind kind = connection.interrupted ? ErrorKind::Io : ErrorKind::NotFound;
        if (systemErrorKind(error) == ErrorKind::NoResources) kind = ErrorKind::NoResources;
        return Status::failure(kind, name + ": " + connection.why);
    }
    hungUp_ = false;
    lostCause_.clear();
    if (!connection.why.empty()) return Status::failure(ErrorKind::Io, name + ": " + connection.why);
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
        // The bound is checked on every round: a server that never stops sending cannot put it off.
        const SocketLink::Waited waited =
            link_->wait(!outgoing_.empty() && !codec_.suspended(), end, interruptible() ? interrupt_ : WaitHandle{});
        if (waited.failed) return Status::failure(ErrorKind::Io, "waiting for the device server failed (" + waited.why + ")");
        if (!waited.readable && !waited.writable && !waited.interrupted) {
            if (codec_.suspended())
                return Status::failure(ErrorKind::Unsupported,
                                       "the device server paused the line (flow control) and did not resume it within " +
                                           secondsText(confirmSeconds_) + "; the line settings were not sent");
            return Status::failure(ErrorKind::Unsupported, "the device server did not confirm the line settings within " +
                                                               secondsText(confirmSeconds_));
        }
        if (waited.readable) {
            // Data that comes meanwhile waits in pending_ for the next read, up to its bound.
            uint8_t data[receiveChunk];
            const int64_t got = receive(data, sizeof data);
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
        } else if (waited.interrupted) {
            return Status::failure(ErrorKind::Io, openInterrupted);
        }
    }
    return {};
}

void NetworkCommDevice::closeDevice() {
    link_->close();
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
    if (!link_->isOpen() || hungUp_) return Progress::Failed;
    size_t sent = 0;
    // A server that asked for a pause gets neither data nor commands until it resumes.
    while (sent < outgoing_.size() && !codec_.suspended()) {
        const SocketLink::Transfer n = link_->send(outgoing_.data() + sent, outgoing_.size() - sent);
        if (n.failed) {
            lost("write", n.why);
            return Progress::Failed;
        }
        if (n.count == 0) break;
        sent += n.count;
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
        if (stallArmed_) link_->cancelWake();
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
    if (std::string why; !link_->armWake(length, why)) {
        logLine("Comm device ", nameText(), ": no timer for the write bound: ", why);
        return;
    }
    stallArmed_ = true;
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
    if (!pending_.empty()) return link_->dataHandle();
    if (!link_->isOpen() || hungUp_) return {};
    return link_->readHandle();
}

WaitHandle NetworkCommDevice::writeWaitHandle() const {
    if (breakActive()) return link_->breakHandle();
    // Room on the socket (not while the server asks for a pause), or the end of the write bound.
    if (link_->isOpen() && !queue_.empty()) return link_->writeHandle();
    return link_->idleHandle();
}

WaitHandle NetworkCommDevice::startRead(uint8_t* buffer, uint32_t size) {
    if (!beginRead((link_->isOpen() && !hungUp_) || !pending_.empty(), buffer, size)) return {};
    return readWaitHandle();
}

int64_t NetworkCommDevice::receive(uint8_t* out, size_t size) {
    uint8_t raw[receiveChunk];
    // Decoded data is never longer than what carried it: no more is taken than out can hold.
    uint8_t* into = telnet() ? raw : out;
    const SocketLink::Transfer n = link_->receive(into, std::min(size, sizeof raw));
    if (n.closed || n.failed) {
        lost("read", n.closed ? std::string("the device server closed the connection") : n.why);
        return -1;
    }
    if (n.count == 0) return 0;
    size_t data = n.count;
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
    return static_cast<int64_t>(data);
}

void NetworkCommDevice::lost(const char* direction, const std::string& cause, ErrorKind kind) {
    hungUp_ = true;
    lostCause_ = cause;
    // Given up: the server learns it, and every wait on the socket (a write the server never
    // took among them) ends at once.
    link_->shutdown();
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
    if (hungUp_ || !link_->isOpen()) return -1;  // lastError says why
    return static_cast<int32_t>(receive(readBuffer_, readSize_));
}

Status NetworkCommDevice::startBreak(std::chrono::milliseconds length) {
    if (telnet()) {
        const uint8_t on = telnet::controlBreakOn;
        command(TelnetCodec::comPortCommand(telnet::setControl, &on, 1));
    }
    if (Status timed = link_->startBreak(length); !timed) {
        stopBreak();
        return Status::failure(timed.kind(), portSentence("cannot time a break of " + std::to_string(length.count()) +
                                                          " ms: " + timed.message()));
    }
    return {};
}

bool NetworkCommDevice::breakElapsed() { return link_->breakElapsed(); }

void NetworkCommDevice::stopBreak() {
    if (!telnet() || !link_->isOpen()) return;
    const uint8_t off = telnet::controlBreakOff;
    command(TelnetCodec::comPortCommand(telnet::setControl, &off, 1));
}

void NetworkCommDevice::writesDropped() { link_->cancelBreak(); }

bool NetworkCommDevice::applyRts(bool on) {
    if (!telnet() || !link_->isOpen()) return false;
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
    const std::unique_ptr<SocketLink> link = createSocketLink();
    const SocketLink::Connected connection = link->connect(address, seconds, WaitHandle{});
    probe.why = connection.why;
    if (!link->isOpen()) return probe;
    probe.reachable = true;
    const std::vector<uint8_t> greeting = TelnetCodec::greeting();
    if (link->send(greeting.data(), greeting.size()).count == greeting.size()) {
        TelnetCodec codec;
        const auto end = after(seconds);
        // The bound is checked on every round: a server that never stops sending cannot put it off.
        while (!codec.comPortAccepted() && SteadyClock::now() < end) {
            if (!link->wait(false, end, WaitHandle{}).readable) break;  // a signal does not end the probe early
            uint8_t raw[512], data[512];
            const SocketLink::Transfer n = link->receive(raw, sizeof raw);
            if (n.closed || n.failed) break;
            codec.decode(raw, n.count, data);
            codec.replies().clear();  // the probe answers nothing: it asks once and listens
        }
        probe.rfc2217 = codec.comPortAccepted();
    }
    link->close();
    return probe;
}
