// The network serial port against a scripted device server on the loopback: a listening socket on
// 127.0.0.1 whose one connection a thread serves by a script (the Telnet COM-PORT side of a device
// server, with pauses, silences, closes and resets where a real one can have them).
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include "log_capture.h"
#include "loopback_socket.h"
#include "serial/comm_device_network.h"
#include "serial/telnet.h"
#if !defined(_WIN32)
#include "descriptors.h"
#endif

namespace {

using namespace loopback;

using Bytes = std::vector<uint8_t>;
using namespace telnet;

// Only a guard against a hang: a passing test never waits this long.
constexpr int hangGuardMs = 20000;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes serverCommand(uint8_t command, Bytes value = {}) {
    return TelnetCodec::comPortCommand(static_cast<uint8_t>(serverOffset + command), value.data(), value.size());
}
Bytes confirmSpeed(uint32_t speed) {
    return serverCommand(setBaudRate, {static_cast<uint8_t>(speed >> 24), static_cast<uint8_t>(speed >> 16),
                                       static_cast<uint8_t>(speed >> 8), static_cast<uint8_t>(speed)});
}
const Bytes acceptComPort = {IAC, DO, optComPort};
const Bytes suspend = serverCommand(flowSuspend);
const Bytes resume = serverCommand(flowResume);

LineSettings line(uint32_t speed) {
    LineSettings l;
    l.speed = speed;
    return l;
}
// The four settings the port sends for a plain 8N1 line.
Bytes lineSettings(uint32_t speed) {
    const uint8_t eight = 8, none = 1, one = 1;
    return TelnetCodec::setBaud(speed) + TelnetCodec::comPortCommand(setDataSize, &eight, 1) +
           TelnetCodec::comPortCommand(setParity, &none, 1) + TelnetCodec::comPortCommand(setStopSize, &one, 1);
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}
bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// A one-shot signal between the test and the server's thread.
class Gate {
public:
    void open() { promise_.set_value(); }
    bool wait() { return future_.wait_for(std::chrono::milliseconds(hangGuardMs)) == std::future_status::ready; }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

// The server's end of the one connection.
class Peer {
public:
    explicit Peer(Socket fd) : fd_(fd) {}
    ~Peer() { close(); }
    Bytes received;  // everything the port sent, in order

    void send(const Bytes& bytes) { EXPECT_EQ(loopback::send(fd_, bytes.data(), bytes.size()), intptr_t(bytes.size())); }
    // Reads until received holds needle; false when the connection ended first.
    bool readUntil(const Bytes& needle) {
        while (!contains(received, needle))
            if (!readSome(hangGuardMs)) return false;
        return true;
    }
    // Reads until the port closes the connection.
    bool readUntilClosed() {
        while (readSome(hangGuardMs)) {
        }
        return closedByPort_;
    }
    // Whether the port sent nothing within waitMs (0: nothing has arrived so far; on the
    // loopback, bytes are queued at the receiver before the sender's send() returns).
    bool quietFor(int waitMs) {
        const size_t before = received.size();
        if (readable(fd_, waitMs)) readSome(0);
        return received.size() == before && !closedByPort_;
    }
    // Sends chunk over and over (every intervalMs; 0: as fast as the port takes it) without
    // reading, until the port ends the connection (true) or seconds or maxBytes run out (false).
    bool sendUntilClosed(const Bytes& chunk, double seconds, size_t maxBytes, int intervalMs = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        size_t sent = 0;
        // Blocking sends (at most 100 ms each), so that the kernel refills the port's side as
        // soon as it has room.
        sendTimeout(fd_, 100);
        while (std::chrono::steady_clock::now() < end && sent < maxBytes) {
            const intptr_t n = loopback::send(fd_, chunk.data(), chunk.size());
            if (n < 0 && !transient(lastError())) return true;
            if (n > 0) sent += static_cast<size_t>(n);
            if (intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        }
        return false;
    }
    // Closes with a reset rather than an orderly end.
    void reset() {
        if (fd_ != noSocket) resetAndClose(fd_);
        fd_ = noSocket;
    }
    void close() {
        if (fd_ != noSocket) closeSocket(fd_);
        fd_ = noSocket;
    }

private:
    bool readSome(int waitMs) {
        if (!readable(fd_, waitMs)) return false;
        uint8_t buffer[4096];
        const intptr_t n = loopback::receive(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            closedByPort_ = true;
            return false;
        }
        received.insert(received.end(), buffer, buffer + n);
        return true;
    }
    Socket fd_;
    bool closedByPort_ = false;
};

Socket loopbackSocket(sockaddr_in& address) {
    const Socket fd = streamSocket();
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd == noSocket || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no loopback socket: " << errorText(lastError());
    return fd;
}

std::u16string portName(const sockaddr_in& address) {
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    return std::u16string(name.begin(), name.end());
}
std::string utf8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A device server that accepts one connection and plays script on it on its own thread.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(Peer&)> script) {
        listener_ = loopbackSocket(address_);
        listen(listener_, 1);
        thread_ = std::thread([this, script] {
            if (!readable(listener_, hangGuardMs)) return;
            Peer peer(accept(listener_, nullptr, nullptr));
            script(peer);
            received_ = peer.received;
        });
    }
    ~ScriptedServer() {
        finish();
        closeSocket(listener_);
    }
    std::u16string name() const { return portName(address_); }
    // Waits for the script to end; what the port sent.
    const Bytes& finish() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    Socket listener_ = noSocket;
    sockaddr_in address_{};
    std::thread thread_;
    Bytes received_;
};

// The server's side of opening: it takes the COM-PORT option and confirms the speed.
void answerOpen(Peer& peer, uint32_t speed, const Bytes& withConfirmation = {}) {
    peer.send(acceptComPort);
    ASSERT_TRUE(peer.readUntil(lineSettings(speed)));
    peer.send(confirmSpeed(speed) + withConfirmation);
}

// Runs the port as the comms thread does (reads started and finished, write completions
// collected) until done() holds; false if the connection failed or the guard ran out.
bool pump(NetworkCommDevice& port, Bytes& got, const std::function<bool()>& done) {
    uint8_t buffer[256];
    const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangGuardMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > guard) return false;
        if (!port.isReadPending() && !port.startRead(buffer, sizeof buffer).valid()) return false;
        const WaitHandle handles[2] = {port.readWaitHandle(), port.writeWaitHandle()};
        bool ready[2] = {false, false};
        if (!waitHandles(handles, 2, 100, ready)) continue;
        if (ready[0]) {
            const int32_t n = port.finishRead();
            if (n < 0) return false;
            got.insert(got.end(), buffer, buffer + n);
        }
        if (ready[1] && port.finishWrite() < 0) return false;
    }
    return true;
}

// A listening socket that takes no more connections: its accept queue (backlog 0, so one
// connection) is full, and the kernel drops further handshakes, so a connect never completes.
struct FullListener {
    sockaddr_in address{};
    Socket listener = loopbackSocket(address);
    Socket filler = streamSocket();
    FullListener() {
        listen(listener, 0);
        EXPECT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errorText(lastError());
    }
    ~FullListener() {
        closeSocket(filler);
        closeSocket(listener);
    }
};

// A port that is bound but not listening: a connect is refused.
struct ClosedPort {
    sockaddr_in address{};
    Socket fd = loopbackSocket(address);
    ~ClosedPort() { closeSocket(fd); }
};

}  // namespace

// While the server asks for a pause, neither data nor commands leave; after its resume all of it
// goes, in the order it was given, and the writes complete.
TEST(NetworkCommDevice, PauseHoldsDataAndCommandsUntilResume) {
    Gate queued;
    bool quietWhilePaused = false;
    // Written: "a", IAC, "b"; RTS on; "cd". The IAC goes doubled.
    const Bytes held = Bytes{'a', IAC, IAC, 'b'} + TelnetCodec::comPortCommand(setControl, &controlRtsOn, 1) +
                       Bytes{'c', 'd'};
    ScriptedServer server([&](Peer& peer) {
        answerOpen(peer, 115200, suspend + text("S"));
        if (!queued.wait()) return;
        quietWhilePaused = peer.quietFor(0);
        peer.send(resume);
        peer.readUntil(held);
    });
    NetworkCommDevice port;
    ASSERT_TRUE(port.open(server.name(), line(115200))) << port.lastError().message();
    Bytes got;
    ASSERT_TRUE(pump(port, got, [&] { return !got.empty(); }));
    EXPECT_EQ(got, text("S"));

    const uint8_t first[] = {'a', IAC, 'b'};
    const uint8_t second[] = {'c', 'd'};
    ASSERT_TRUE(port.write(first, sizeof first));
    ASSERT_TRUE(port.setRts(true));
    ASSERT_TRUE(port.write(second, sizeof second));
    EXPECT_FALSE(port.isWriteQueueEmpty());
    const WaitHandle paused = port.writeWaitHandle();
    bool ready = false;
    EXPECT_FALSE(waitHandles(&paused, 1, 50, &ready)) << "a paused port signals no write completion";
    queued.open();

    EXPECT_TRUE(pump(port, got, [&] { return port.isWriteQueueEmpty(); })) << port.lastError().message();
    const Bytes& received = server.finish();
    EXPECT_TRUE(quietWhilePaused) << "bytes left while the server asked for a pause";
    const Bytes opening = TelnetCodec::greeting() + lineSettings(115200);
    ASSERT_GE(received.size(), opening.size());
    EXPECT_EQ(Bytes(received.begin() + static_cast<long>(opening.size()), received.end()), held);
}

// A line change while the server asks for a pause waits in the queue: sent after a resume within
// the bound, or, without one, the configure fails with a reason and nothing was sent.
TEST(NetworkCommDevice, LineChangeWhilePaused) {
    for (const bool resumes : {true, false}) {
        SCOPED_TRACE(resumes ? "the server resumes" : "the server stays paused");
        Gate configuring;
        bool quietWhilePaused = false;
        ScriptedServer server([&](Peer& peer) {
            answerOpen(peer, 115200, suspend + text("S"));
            if (!configuring.wait()) return;
            if (!resumes) {
                peer.readUntilClosed();
                return;
            }
            // Long enough for settings sent at once to arrive; what matters is that none do.
            quietWhilePaused = peer.quietFor(300);
            peer.send(resume);
            if (peer.readUntil(lineSettings(9600))) peer.send(confirmSpeed(9600));
            peer.readUntilClosed();
        });
        NetworkCommDevice port;
        ASSERT_TRUE(port.open(server.name(), line(115200))) << port.lastError().message();
        Bytes got;
        ASSERT_TRUE(pump(port, got, [&] { return !got.empty(); }));
        port.setBounds(NetworkCommDevice::defaultConnectSeconds, resumes ? 20.0 : 0.3);
        configuring.open();
        const Status status = port.configure(line(9600));
        port.close();
        const Bytes& received = server.finish();
        const Bytes afterOpen(received.begin() + static_cast<long>(TelnetCodec::greeting().size() + lineSettings(115200).size()),
                              received.end());
        if (resumes) {
            EXPECT_TRUE(status) << status.message();
            EXPECT_TRUE(quietWhilePaused) << "the line settings left while the server asked for a pause";
            EXPECT_EQ(afterOpen, lineSettings(9600));
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.kind(), ErrorKind::Unsupported);
            EXPECT_TRUE(contains(status.message(), "paused the line")) << status.message();
            EXPECT_TRUE(contains(status.message(), utf8(server.name()))) << status.message();
            EXPECT_TRUE(afterOpen.empty()) << "the line settings left while the server asked for a pause";
        }
    }
}

// An open that the server does not see through ends within its bound, closed, with a Status that
// names the port and says why (the system's reason where the system gave one).
TEST(NetworkCommDevice, OpenFailsWhenTheServerDoesNotConfirm) {
    struct Case {
        const char* what;
        std::function<void(Peer&)> script;
        ErrorKind kind;
        std::string reason;
    };
    const Case cases[] = {
        {"speed never confirmed",
         [](Peer& peer) {
             peer.send(acceptComPort);
             peer.readUntilClosed();
         },
         ErrorKind::Unsupported, "did not confirm the line settings within 0.3 s"},
        {"closed during the line setting",
         [](Peer& peer) {
             peer.send(acceptComPort);
             peer.readUntil(lineSettings(115200));
             peer.close();
         },
         ErrorKind::LineLost, "the device server closed the connection"},
        {"reset during the line setting",
         [](Peer& peer) {
             peer.send(acceptComPort + text("data before the reset"));
             peer.readUntil(lineSettings(115200));
             peer.reset();
         },
         ErrorKind::LineLost, resetWords()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        NetworkCommDevice port;
        port.setBounds(NetworkCommDevice::defaultConnectSeconds, 0.3);
        const Status status = port.open(server.name(), line(115200));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.kind(), c.kind);
        EXPECT_TRUE(contains(status.message(), c.reason)) << status.message();
        EXPECT_TRUE(contains(status.message(), utf8(server.name()))) << status.message();
        EXPECT_EQ(port.lastError().message(), status.message());
        EXPECT_FALSE(port.isConfigured());
        EXPECT_EQ(port.nativeHandle(), -1) << "a port whose line cannot be set is closed";
    }
}

// A connect that cannot succeed ends with the port's name and the system's reason: refused at
// once, or timed out at the bound when the server takes no connections. The log has the system's
// error number, as for a local port.
TEST(NetworkCommDevice, ConnectFailures) {
    ClosedPort closed;
    FullListener full;
    struct Case {
        const char* what;
        std::u16string name;
        std::string message;
        int error;
    };
    const Case cases[] = {
        {"refused", portName(closed.address), utf8(portName(closed.address)) + ": " + errorText(refused), refused},
        {"timed out", portName(full.address),
         utf8(portName(full.address)) + ": " + errorText(timedOut) + " (no connection within 0.3 s)", timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        NetworkCommDevice port;
        port.setBounds(0.3, 0.3);
        const Status status = port.open(c.name, line(115200));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.kind(), ErrorKind::NotFound);
        EXPECT_EQ(status.message(), c.message);
        EXPECT_TRUE(log.has("Failed to open comm device: " + utf8(c.name) + " " + std::to_string(c.error))) << log.text();
        EXPECT_EQ(port.nativeHandle(), -1);
    }
}

#if !defined(_WIN32)
// An open port holds the descriptors it counts (its socket, events and timers, all made by the
// open) and takes no more for a write the server does not take at once or for a break; short of
// them the open fails as this machine's shortage, with the port and the system's reason. The
// server is a listener nobody accepts from: the kernel completes the connection, and the test's
// own limit leaves the server nothing to take.
TEST(NetworkCommDevice, AnOpenPortHoldsTheDescriptorsItCounts) {
    sockaddr_in address{};
    const int listener = loopbackSocket(address);
    ASSERT_EQ(listen(listener, 8), 0) << strerror(errno);
    const std::string text = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::u16string name(text.begin(), text.end());
    const int before = openDescriptors();
    ASSERT_GE(before, 0) << "/proc/self/fd cannot be read";
    {
        NetworkCommDevice port;
        ASSERT_TRUE(port.open(name, line(115200))) << port.lastError().message();
        EXPECT_EQ(openDescriptors() - before, NetworkCommDevice::descriptorsHeld);
        {
            FewDescriptors none(0);
            // More than the socket takes: the rest waits under the write bound's timer.
            const Bytes chunk(8 << 20, 'w');
            ASSERT_TRUE(port.write(chunk.data(), static_cast<uint32_t>(chunk.size())));
            EXPECT_FALSE(port.isWriteQueueEmpty());
            ASSERT_TRUE(port.sendBreak(std::chrono::milliseconds(10)));
        }
        EXPECT_EQ(port.lastError().kind(), ErrorKind::None) << port.lastError().message();
        EXPECT_EQ(openDescriptors() - before, NetworkCommDevice::descriptorsHeld);
    }
    EXPECT_EQ(openDescriptors(), before);
    for (int free = 0; free <= NetworkCommDevice::descriptorsHeld; ++free) {
        SCOPED_TRACE("free descriptors: " + std::to_string(free));
        NetworkCommDevice port;
        LogCapture log;
        Status opened;
        {
            FewDescriptors few(free);
            opened = port.open(name, line(115200));
        }
        if (free == NetworkCommDevice::descriptorsHeld) {
            EXPECT_TRUE(opened) << opened.message();
            continue;
        }
        EXPECT_EQ(opened.kind(), ErrorKind::NoResources);
        EXPECT_EQ(opened.message().rfind(text + ": ", 0), 0u) << opened.message();
        EXPECT_NE(opened.message().find("Too many open files"), std::string::npos) << opened.message();
        EXPECT_TRUE(log.has("Failed to open comm device: " + text)) << log.text();
    }
    ::close(listener);
}
#endif

// Data that arrives while a line setting waits for its answer (at the open and at a later change)
// is kept and delivered by the next reads in the order it came, with data read normally.
TEST(NetworkCommDevice, DataDuringLineSettingIsKeptInOrder) {
    Gate changing;
    ScriptedServer server([&](Peer& peer) {
        peer.send(text("A") + acceptComPort);
        ASSERT_TRUE(peer.readUntil(lineSettings(115200)));
        peer.send(text("B") + confirmSpeed(115200) + text("C"));
        if (!changing.wait()) return;
        peer.send(text("D"));
        ASSERT_TRUE(peer.readUntil(lineSettings(9600)));
        peer.send(text("E") + Bytes{IAC, IAC} + confirmSpeed(9600) + text("F"));
        peer.send(text("G"));
        peer.readUntilClosed();
    });
    NetworkCommDevice port;
    ASSERT_TRUE(port.open(server.name(), line(115200))) << port.lastError().message();
    changing.open();
    ASSERT_TRUE(port.configure(line(9600))) << port.lastError().message();
    Bytes got;
    EXPECT_TRUE(pump(port, got, [&] { return got.size() >= 8; })) << port.lastError().message();
    EXPECT_EQ(got, text("ABCDE") + Bytes{IAC} + text("FG"));
    port.close();
}

// A connection that ends after the open is reported by the next read, with the port's name and
// the system's reason.
TEST(NetworkCommDevice, LostConnectionNamesThePort) {
    struct Case {
        const char* what;
        bool reset;
        std::string reason;
    };
    const Case cases[] = {
        {"closed", false, "the device server closed the connection"},
        {"reset", true, resetWords()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server([&](Peer& peer) {
            answerOpen(peer, 115200);
            if (c.reset) peer.reset();
        });
        NetworkCommDevice port;
        ASSERT_TRUE(port.open(server.name(), line(115200))) << port.lastError().message();
        server.finish();
        Bytes got;
        EXPECT_FALSE(pump(port, got, [] { return false; }));
        EXPECT_EQ(port.lastError().kind(), ErrorKind::LineLost);
        EXPECT_EQ(port.lastError().message(), utf8(server.name()) + ": " + c.reason);
    }
}

// A line the server runs other than asked (another speed, no binary mode) fails the step that
// learns it, as Unsupported, with the port's name and the server's word: the open, a later line
// change, or the next read when the word comes by itself. The connection ends; what came before
// the word is read first.
TEST(NetworkCommDevice, ALineNotSetAsAskedFails) {
    enum Step { Open, Change, Read };
    struct Case {
        const char* what;
        Bytes atOpen;  // sent before the answer to the speed
        uint32_t confirmed;
        Step failing;
        Bytes later;  // sent once the port is open (and has set the line again, for Change)
        std::string reason;
    };
    const Case cases[] = {
        {"0 bit/s", {}, 0, Open, {}, "the device server runs the line at 0 bit/s, not 115200"},
        {"4294967295 bit/s", {}, 4294967295u, Open, {}, "the device server runs the line at 4294967295 bit/s, not 115200"},
        {"WONT BINARY", {IAC, WONT, optBinary}, 115200, Open, {}, "the device server refused binary mode (it answered WONT BINARY)"},
        {"9600 for 57600", {}, 115200, Change, confirmSpeed(9600), "the device server runs the line at 9600 bit/s, not 57600"},
        {"DONT BINARY later", {IAC, WILL, optBinary}, 115200, Read, Bytes{IAC, DONT, optBinary} + text("cd"),
         "the device server refused binary mode (it answered DONT BINARY)"},
        {"CR NUL later", {}, 115200, Read, text("c\r") + Bytes{0},
         "the device server refused binary mode (it sent CR NUL, as Telnet's text mode does, without agreeing to "
         "binary mode)"},
        {"another speed later", {}, 115200, Read, confirmSpeed(9600), "the device server runs the line at 9600 bit/s, not 115200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gate opened;
        ScriptedServer server([&](Peer& peer) {
            peer.send(acceptComPort + c.atOpen);
            ASSERT_TRUE(peer.readUntil(lineSettings(115200)));
            peer.send(confirmSpeed(c.confirmed) + text("ab"));
            if (c.failing == Open || !opened.wait()) {
                peer.readUntilClosed();
                return;
            }
            if (c.failing == Change) {
                ASSERT_TRUE(peer.readUntil(lineSettings(57600)));
            }
            peer.send(c.later);
            EXPECT_TRUE(peer.readUntilClosed()) << "the port kept the connection";
        });
        NetworkCommDevice port;
        const std::string failed = utf8(server.name()) + ": " + c.reason;
        const Status open = port.open(server.name(), line(115200));
        if (c.failing == Open) {
            EXPECT_EQ(open.kind(), ErrorKind::Unsupported);
            EXPECT_EQ(open.message(), "port " + failed);
            EXPECT_EQ(port.nativeHandle(), -1) << "a port whose line cannot be set is closed";
            continue;
        }
        ASSERT_TRUE(open) << open.message();
        opened.open();
        if (c.failing == Change) {
            const Status changed = port.configure(line(57600));
            EXPECT_EQ(changed.kind(), ErrorKind::Unsupported);
            EXPECT_EQ(changed.message(), "port " + failed);
            EXPECT_EQ(port.nativeHandle(), -1);
            continue;
        }
        Bytes got;
        EXPECT_FALSE(pump(port, got, [] { return false; }));
        EXPECT_EQ(got, text("ab"));
        EXPECT_EQ(port.lastError().kind(), ErrorKind::Unsupported);
        EXPECT_EQ(port.lastError().message(), failed);
        server.finish();
        port.close();
    }
}

// A message for the comms thread ends the waits of an open early, as interrupted, and stays for
// the thread to take; a later line change of an open port waits for its answer regardless.
TEST(NetworkCommDevice, MessageInterruptsTheWaitsOfAnOpen) {
    {
        SCOPED_TRACE("connect");
        FullListener full;
        Wakeup wakeup;
        NetworkCommDevice port;
        port.setBounds(60, 60);
        port.setInterruptHandle(wakeup.handle());
        wakeup.post();
        const Status status = port.open(portName(full.address), line(115200));
        ASSERT_FALSE(status);
        EXPECT_TRUE(contains(status.message(), utf8(portName(full.address)) + ": opening was interrupted"))
            << status.message();
        EXPECT_TRUE(wakeup.pending()) << "the message is the engine's to take";
    }
    {
        SCOPED_TRACE("confirmation");
        Wakeup wakeup;
        ScriptedServer server([&](Peer& peer) {
            peer.send(acceptComPort);
            if (peer.readUntil(lineSettings(115200))) wakeup.post();
            peer.readUntilClosed();
        });
        NetworkCommDevice port;
        port.setBounds(60, 60);
        port.setInterruptHandle(wakeup.handle());
        const Status status = port.open(server.name(), line(115200));
        ASSERT_FALSE(status);
        // The same words as an interrupted connect: to the user both are one open that was cut short.
        EXPECT_TRUE(contains(status.message(), utf8(server.name()) + ": opening was interrupted")) << status.message();
        EXPECT_TRUE(contains(status.message(), utf8(server.name()))) << status.message();
        EXPECT_EQ(port.nativeHandle(), -1);
        server.finish();
        EXPECT_TRUE(wakeup.pending()) << "the message is the engine's to take";
    }
    {
        SCOPED_TRACE("line change of an open port");
        Wakeup wakeup;
        Gate changing;
        ScriptedServer server([&](Peer& peer) {
            answerOpen(peer, 115200);
            if (!changing.wait() || !peer.readUntil(lineSettings(9600))) return;
            peer.send(confirmSpeed(9600));
            peer.readUntilClosed();
        });
        NetworkCommDevice port;
        port.setInterruptHandle(wakeup.handle());
        ASSERT_TRUE(port.open(server.name(), line(115200))) << port.lastError().message();
        wakeup.post();
        changing.open();
        EXPECT_TRUE(port.configure(line(9600))) << port.lastError().message();
        port.close();
    }
}

// A server that overruns a buffer of the port while the line settings wait for its answer ends the
// connection at once, with the cause: option offers it never takes the refusals of (it does not
// read), or data flooded instead of the answer. The bound of the wait is far away: it is the
// overrun that ends the open, and the server still sends when the port lets go.
TEST(NetworkCommDevice, OverrunDuringTheLineSettingEndsTheConnection) {
    struct Case {
        const char* what;
        bool readsSettings;
        Bytes chunk;
        std::string reason;
    };
    Bytes offers, data(4096, 'U');
    for (int i = 0; i < 1365; ++i) offers.insert(offers.end(), {IAC, WILL, 5});
    const Case cases[] = {
        {"option offers, never reading", false, offers,
         "the device server sent more than " + std::to_string(NetworkCommDevice::maxUnsentReplies) +
             " bytes of option replies without reading"},
        {"a data flood", true, data,
         "the device server sent more than " + std::to_string(NetworkCommDevice::maxHeldData) +
             " bytes of data while the line settings were being confirmed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool closedByPort = false;
        ScriptedServer server([&](Peer& peer) {
            peer.send(acceptComPort);
            if (c.readsSettings && !peer.readUntil(lineSettings(115200))) return;
            // Enough to fill both sides' socket buffers many times over; 64 MB at most.
            closedByPort = peer.sendUntilClosed(c.chunk, 10, 64u << 20);
        });
        NetworkCommDevice port;
        port.setBounds(NetworkCommDevice::defaultConnectSeconds, 30);
        const Status status = port.open(server.name(), line(115200));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.kind(), ErrorKind::LineLost);
        EXPECT_TRUE(contains(status.message(), c.reason)) << status.message();
        EXPECT_TRUE(contains(status.message(), utf8(server.name()))) << status.message();
        EXPECT_EQ(port.nativeHandle(), -1);
        server.finish();
        EXPECT_TRUE(closedByPort) << "the port held the connection until the server stopped";
    }
}

// The bound of the wait for the line settings' answer holds against a server that never stops
// sending: Telnet commands that carry neither data nor a reply (NOP) keep the socket readable
// without filling any buffer. The open ends at its bound while the server still sends.
TEST(NetworkCommDevice, ConfirmationBoundHoldsAgainstASteadyStream) {
    bool closedByPort = false;
    ScriptedServer server([&](Peer& peer) {
        peer.send(acceptComPort);
        if (!peer.readUntil(lineSettings(115200))) return;
        Bytes nops;
        for (int i = 0; i < (1 << 20); ++i) nops.insert(nops.end(), {IAC, 241});
        closedByPort = peer.sendUntilClosed(nops, 10, size_t(1) << 40);
    });
    NetworkCommDevice port;
    port.setBounds(NetworkCommDevice::defaultConnectSeconds, 0.5);
    const Status status = port.open(server.name(), line(115200));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.kind(), ErrorKind::Unsupported);
    EXPECT_TRUE(contains(status.message(), "did not confirm the line settings within 0.5 s")) << status.message();
    server.finish();
    EXPECT_TRUE(closedByPort) << "the wait outlasted its bound while the server kept sending";
}

// The probe of a device server ends at its bound however steadily the server sends.
TEST(NetworkCommDevice, ProbeBoundHoldsAgainstASteadyStream) {
    bool closedByProbe = false;
    ScriptedServer server([&](Peer& peer) {
        Bytes offers;
        for (int i = 0; i < 512; ++i) offers.insert(offers.end(), {IAC, WILL, 5, IAC, 241});
        closedByProbe = peer.sendUntilClosed(offers, 10, size_t(1) << 40);
    });
    const std::string name = utf8(server.name());
    const ServerProbe probe = probeDeviceServer(name.substr(std::string("rfc2217://").size()), 0.5);
    EXPECT_TRUE(probe.reachable);
    EXPECT_FALSE(probe.rfc2217);
    server.finish();
    EXPECT_TRUE(closedByProbe) << "the probe outlasted its bound while the server kept sending";
}

// Data the server does not take ends the connection at the write bound, with the cause: a server
// that stops reading (also while it sends a byte every 100 ms, which must not push the bound
// back), and one that pauses the line and never resumes.
TEST(NetworkCommDevice, WritesTheServerDoesNotTakeEndTheConnection) {
    struct Case {
        const char* what;
        bool pauses;
        int dripMs;  // the server sends a byte this often (0: nothing)
        std::string reason;
    };
    const std::string stalled = "the device server did not take the data sent to it within 0.5 s (it stopped reading)";
    const Case cases[] = {
        {"stops reading", false, 0, stalled},
        {"stops reading, sends a byte every 100 ms", false, 100, stalled},
        {"pauses for good", true, 0, "the device server paused the line (flow control) and did not resume it within 0.5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gate done;
        ScriptedServer server([&](Peer& peer) {
            answerOpen(peer, 115200, c.pauses ? suspend : Bytes{});
            if (c.dripMs > 0) peer.sendUntilClosed({'x'}, hangGuardMs / 1000.0, 1000, c.dripMs);
            done.wait();
            if (c.pauses) peer.readUntilClosed();
        });
        NetworkCommDevice port;
        port.setBounds(NetworkCommDevice::defaultConnectSeconds, NetworkCommDevice::defaultConfirmSeconds, 0.5);
        ASSERT_TRUE(port.open(server.name(), line(115200))) << port.lastError().message();
        // Writes on, the next once the last was taken, until the socket takes no more (at once
        // when the server paused the line). A server's kernel that does not read still makes room
        // now and then (it packs what it holds); a write larger than such room stays queued.
        const Bytes chunk(256 * 1024, 'w');
        size_t total = 0;
        Bytes got;
        EXPECT_FALSE(pump(port, got, [&] {
            while (port.isWriteQueueEmpty() && total < (size_t(256) << 20)) {
                port.write(chunk.data(), static_cast<uint32_t>(chunk.size()));
                total += chunk.size();
            }
            return false;
        }));
        EXPECT_EQ(port.lastError().kind(), ErrorKind::LineLost);
        EXPECT_TRUE(contains(port.lastError().message(), c.reason)) << port.lastError().message();
        EXPECT_TRUE(contains(port.lastError().message(), utf8(server.name()))) << port.lastError().message();
        port.close();
        done.open();
    }
}
