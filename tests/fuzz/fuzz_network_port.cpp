#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "fuzz_support.h"
#include "base/text.h"
#include "serial/comm_device_network.h"
#include "serial/telnet.h"

// The network port against a device server on the loopback that sends the input and then ends its
// side of the connection. The first input byte picks the port's kind (rfc2217:// or tcp://), the
// read size, the speed, whether the line is set again midway, and whether the tool writes between
// reads; the rest is what the server sends. Whatever it sends: open succeeds exactly when a telnet
// server confirmed a speed and said nothing that leaves the line other than asked before it (a raw
// one: when the speed is the one a raw port works with); such a word after it ends the connection
// at a read with its words; no read returns more than it was given room for or writes past it; the
// data read is the server's data (the commands taken out) in order, all of it when the line was not
// set again and stayed as asked; the server gets the tool's data in order; every wait ends.
namespace {

using Bytes = std::vector<uint8_t>;

// Only a guard against a hang: the server's end of the connection ends every wait long before.
constexpr int hangGuardMs = 10000;

int listener() {
    static const int fd = [] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0) {
            std::perror("the fuzz target's device server cannot listen on 127.0.0.1");
            std::abort();
        }
        return s;
    }();
    return fd;
}

int listenerPort() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The server's end: sends everything, ends its side, then takes what the tool sends until it closes.
// Its calls go on after a signal (EINTR), as the waits do.
void serve(const uint8_t* data, size_t size, Bytes& received) {
    if (waitReady(listener(), POLLIN, hangGuardMs) != 1) fail("the port never connected");
    const int fd = accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("accept failed");
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the tool closed first (a line it could not set)
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    for (;;) {
        if (waitReady(fd, POLLIN, hangGuardMs) != 1) fail("the port never closed its connection");
        uint8_t chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.insert(received.end(), chunk, chunk + n);
    }
    close(fd);
}

bool isPrefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

constexpr uint32_t readSizes[] = {1, 5, 64, 4096};
constexpr uint32_t speeds[] = {networkFixedSpeed, 9600, 57600, 19200};
constexpr uint8_t canary = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = input[0];
    const bool raw = (pick & 0x01) != 0;
    const uint32_t readSize = readSizes[(pick >> 1) & 0x03];
    const bool setAgain = (pick & 0x08) != 0;
    const bool writeBetween = (pick & 0x10) != 0;
    const uint32_t speed = speeds[(pick >> 5) & 0x03];
    const bool rts = (pick & 0x80) != 0;
    const uint8_t* server = input + 1;
    const size_t serverSize = size - 1;

    // What the tool should read: the data among the server's bytes.
    Bytes expected(server, server + serverSize);
    TelnetCodec reference;
    reference.expectSpeed(speed);
    if (!raw) expected.resize(reference.decode(server, serverSize, expected.data()));
    // The server's first word that the line is not as asked (the port reads in the same order).
    const std::string fault = raw ? std::string() : reference.lineFault();

    Bytes received;
    std::thread peer(serve, server, serverSize, std::ref(received));
    Bytes got, written;
    bool complete = false;  // every read until the server's end, the line never set again
    {
        NetworkCommDevice port;
        port.setBounds(hangGuardMs / 1000.0, hangGuardMs / 1000.0);
        const std::string name = std::string(raw ? "tcp://" : "rfc2217://") + "127.0.0.1:" + std::to_string(listenerPort());
        LineSettings line;
        line.speed = speed;
        const Status opened = port.open(utf8ToUtf16(name), line);
        if (raw) {
            check(static_cast<bool>(opened) == (speed == networkFixedSpeed), "a raw port opened at a speed it cannot keep, or refused the one it can");
            if (!opened) check(contains(opened.message(), name.c_str()) && contains(opened.message(), "raw TCP"), "a raw port's refusal does not say why");
        } else {
            if (fault.empty())
                check(static_cast<bool>(opened) == (reference.baudReplies() > 0), "opened without the server's answer to the speed, or failed with it");
            else
                check(opened || opened.kind() == ErrorKind::Unsupported, "a line not set as asked failed the open as another fault");
            const char* why = fault.empty() ? "not confirmed" : fault.c_str();
            if (!opened) check(contains(opened.message(), name.c_str()) && contains(opened.message(), why), "a failed open does not say why");
        }
        if (opened) {
            check(port.isConfigured(), "an open port not configured");
            if (rts) port.setRts(true);
            complete = true;
            Bytes buffer(readSize + 16);
            for (unsigned round = 0;; ++round) {
                std::fill(buffer.begin(), buffer.end(), canary);
                const WaitHandle handle = port.startRead(buffer.data(), readSize);
                if (!handle.valid()) break;
                check(port.isReadPending(), "a read started but not pending");
                const bool readyEvent = handle.value != port.nativeHandle();
                const int ready = waitReady(static_cast<int>(handle.value), static_cast<short>(handle.events),
                                            readyEvent ? 0 : hangGuardMs);
                check(ready == 1, readyEvent ? "data waiting, yet its event not signalled" : "a read that never completes");
                const int32_t n = port.finishRead();
                check(n >= -1 && n <= static_cast<int32_t>(readSize), "a read returned more than asked");
                for (size_t i = readSize; i < buffer.size(); ++i) check(buffer[i] == canary, "a read wrote past its buffer");
                if (n < 0) {
                    const std::string& why = port.lastError().message();
                    const bool closed = contains(why, "closed the connection");
                    // The server's word on the line comes before its end; after the line was set
                    // again its answers are held to the new speed, which the reference does not know.
                    const bool refused = (!fault.empty() && contains(why, fault.c_str())) ||
                                         (setAgain && contains(why, "the device server runs the line at"));
                    check(setAgain ? closed || refused : fault.empty() ? closed : refused,
                          "the server's end or its word on the line is not reported as such");
                    if (refused) complete = false;
                    break;
                }
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
                check(isPrefix(got, expected), "the data read is not the server's data");
                if (writeBetween) {
                    const uint8_t bytes[] = {telnet::IAC, static_cast<uint8_t>(round), 0x0D};
                    const uint32_t count = round % 3 + 1;
                    if (port.write(bytes, count)) written.insert(written.end(), bytes, bytes + count);
                    (void)port.finishWrite();
                }
                if (setAgain && !raw && round == 2) {
                    LineSettings other = line;
                    other.speed = 38400;
                    other.parity = Parity::Even;
                    if (!port.configure(other)) {
                        check(!port.isConfigured() && port.startRead(buffer.data(), readSize).value == -1,
                              "a port whose line could not be set again is still open");
                        complete = false;
                        break;
                    }
                }
            }
        }
        if (complete) {
            check(got == expected, "data the server sent was lost");
            check(port.isCtsOn() == (!raw && (reference.modemState() & telnet::modemCts) != 0), "CTS is not what the server said");
        }
        port.close();
    }
    peer.join();
    // The tool's side as the server sees it: its data in order (a raw port sends it as it is).
    Bytes data(received.size());
    if (raw) {
        data = received;
    } else {
        TelnetCodec serverSide;
        data.resize(serverSide.decode(received.data(), received.size(), data.data()));
    }
    check(isPrefix(data, written), "the server got other data than the tool wrote");
    return 0;
}
