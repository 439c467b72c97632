// The engine thread on a network port (Telnet COM-PORT) with its own thread mailbox, against a
// device server on the loopback: what the comms thread's messages do to the waits of an open.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/text.h"
#include "diag/clock.h"
#include "engine/thread_mailbox.h"
#include "engine/upgrade_engine.h"
#include "loopback_socket.h"
#include "payload_fixtures.h"
#include "serial/comm_device_network.h"
#include "serial/telnet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using namespace loopback;

// Only a guard against a hang: a passing test never waits this long.
constexpr auto hangGuard = 20s;

// The window's side: every message the engine posts, for the test's thread to wait on.
class WatchedUi : public UiChannel {
public:
    void post(UiMessage m) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(m));
        changed_.notify_all();
    }
    // Waits until what holds over the messages so far; false when the guard ran out first.
    bool waitFor(const std::function<bool(const std::vector<UiMessage>&)>& what) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, hangGuard, [&] { return what(messages_); });
    }
    std::vector<EngineEvent> events(EngineEvent::Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return eventsIn(messages_, kind);
    }
    static std::vector<EngineEvent> eventsIn(const std::vector<UiMessage>& messages, EngineEvent::Kind kind) {
        std::vector<EngineEvent> out;
        for (const UiMessage& m : messages)
            if (m.kind == UiMessage::Event && m.event->kind == kind) out.push_back(*m.event);
        return out;
    }
    static bool sawStatus(const std::vector<UiMessage>& messages, const std::u16string& text) {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const UiMessage& m) { return m.kind == UiMessage::StatusText && m.text == text; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UiMessage> messages_;
};

// A device server on 127.0.0.1 for one connection: it agrees to COM-PORT and either confirms
// every speed the port sets, after the given delay (a network's round trip), or never confirms
// any. It signals each line setting it receives.
class DeviceServer {
public:
    explicit DeviceServer(bool confirms, std::chrono::milliseconds delay = 0ms) : confirms_(confirms), delay_(delay) {
        listener_ = streamSocket();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket on the loopback";
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DeviceServer() {
        stop_ = true;
        thread_.join();
        closeSocket(listener_);
    }
    std::u16string name() const { return utf8ToUtf16("rfc2217://127.0.0.1:" + std::to_string(port_)); }
    // Waits until the port has set the line count times.
    bool waitForSettings(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, hangGuard, [&] { return static_cast<int>(speeds_.size()) >= count; });
    }
    std::vector<uint32_t> speeds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return speeds_;
    }

private:
    void serve() {
        while (!stop_ && !readable(listener_, 50)) {
        }
        if (stop_) return;
        const Socket fd = accept(listener_, nullptr, nullptr);
        if (fd == noSocket) return;
        const Bytes accept = {telnet::IAC, telnet::DO, telnet::optComPort};
        loopback::send(fd, accept.data(), accept.size());
        // The client's SET-BAUDRATE: IAC SB COM-PORT 1, then the speed in four bytes.
        const Bytes setBaud = {telnet::IAC, telnet::SB, telnet::optComPort, telnet::setBaudRate};
        Bytes received;
        size_t searched = 0;
        while (!stop_) {
            if (!readable(fd, 50)) continue;
            uint8_t buffer[4096];
            const intptr_t n = loopback::receive(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            received.insert(received.end(), buffer, buffer + n);
            for (;;) {
                const auto at = std::search(received.begin() + static_cast<long>(searched), received.end(),
                                            setBaud.begin(), setBaud.end());
                if (received.end() - at < static_cast<long>(setBaud.size() + 4)) break;
                const auto value = at + static_cast<long>(setBaud.size());
                const uint32_t speed = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                                       (uint32_t{value[2]} << 8) | uint32_t{value[3]};
                searched = static_cast<size_t>(value - received.begin()) + 4;
                if (confirms_) {
                    std::this_thread::sleep_for(delay_);
                    Bytes answer = {telnet::IAC, telnet::SB, telnet::optComPort,
                                    static_cast<uint8_t>(telnet::serverOffset + telnet::setBaudRate)};
                    for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<uint8_t>(speed >> shift));
                    answer.insert(answer.end(), {telnet::IAC, telnet::SE});
                    loopback::send(fd, answer.data(), answer.size());
                }
                std::lock_guard<std::mutex> lock(mutex_);
                speeds_.push_back(speed);
                changed_.notify_all();
            }
        }
        closeSocket(fd);
    }

    bool confirms_;
    std::chrono::milliseconds delay_;
    Socket listener_ = noSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> speeds_;
};

// One engine with its comms thread on a network port, as a front end runs it.
struct EngineOnNetwork {
    NetworkCommDevice port;
    DeviceLink link{port};
    PayloadSet payloads;
    UpgradeSettings settings;
    PortList ports;
    WatchedUi ui;
    std::unique_ptr<ThreadMailbox> mailbox = createThreadMailbox();
    UpgradeEngine engine{port, link, payloads, settings, ports, [] { return monotonicNow(); }, ui, *mailbox};
    std::thread thread;
    std::atomic<int> result{-99};

    EngineOnNetwork() {
        const Bytes record = fixtures::pattern(1027, 7);
        payloads.xgateImage.append(record.data());
        payloads.xgateImage.label = "F2.30";
    }
    ~EngineOnNetwork() {
        if (thread.joinable()) {
            mailbox->post(MsgDialogClosed);
            thread.join();
        }
        port.close();
    }
    void start() {
        engine.probeEnded();
        thread = std::thread([this] { result = engine.run(); });
    }
    // Posts message once the engine's thread has a queue to take it (a Windows thread has none
    // until it runs); false when the guard ran out first.
    bool post(uint32_t message) {
        const auto end = std::chrono::steady_clock::now() + hangGuard;
        while (!mailbox->post(message)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    int stop() {
        EXPECT_TRUE(post(MsgDialogClosed));
        thread.join();
        return result;
    }
};

// Settings applied during the scan that name a network port: the port opens at once, while the
// settings message is handled, and the upgrade starts on it as on a local port (the message that
// is being handled does not count as one that waits).
TEST(EngineNetwork, SettingsThatNameANetworkPortStartTheUpgradeOnIt) {
    DeviceServer server(true, 50ms);
    EngineOnNetwork e;
    e.start();  // nothing to scan: the engine waits for the settings
    e.settings.portName = server.name();  // what the settings dialog writes before it posts
    e.settings.speed = 19200;
    ASSERT_TRUE(e.post(MsgSettingsApplied));
    ASSERT_TRUE(e.ui.waitFor([](const std::vector<UiMessage>& m) {
        return WatchedUi::sawStatus(m, u"Please Wait...") ||
               !WatchedUi::eventsIn(m, EngineEvent::Kind::PortNotOpened).empty();
    }));
    for (const EngineEvent& n : e.ui.events(EngineEvent::Kind::PortNotOpened))
        ADD_FAILURE() << "the port chosen in the settings did not open: " << n.status.message();
    const auto opened = e.ui.events(EngineEvent::Kind::PortOpened);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].port, utf16ToUtf8(server.name()));
    // The user's speed for the start of the upgrade, then the boot loader's.
    ASSERT_TRUE(server.waitForSettings(2));
    EXPECT_EQ(server.speeds()[0], 19200u);
    EXPECT_EQ(server.speeds()[1], 115200u);
    EXPECT_EQ(e.stop(), 0);
}

// The engine hands its wake-up to the port: a close posted while a scan's open waits for the
// server's answer ends that wait at once (the open is interrupted, not timed out), and the run.
TEST(EngineNetwork, ACloseEndsTheWaitOfAScanOpen) {
    DeviceServer server(false);
    EngineOnNetwork e;
    // Long enough that a wait the close does not end runs into the bound, not into the close.
    e.port.setBounds(5, 5);
    e.ports.append(server.name());
    e.start();
    ASSERT_TRUE(server.waitForSettings(1)) << "the scan did not open the port";
    EXPECT_EQ(e.stop(), 0);
    const auto notOpened = e.ui.events(EngineEvent::Kind::PortNotOpened);
    ASSERT_EQ(notOpened.size(), 1u);
    EXPECT_EQ(notOpened[0].port, utf16ToUtf8(server.name()));
    EXPECT_NE(notOpened[0].status.message().find("opening was interrupted"), std::string::npos)
        << notOpened[0].status.message();
    EXPECT_EQ(server.speeds(), std::vector<uint32_t>{9600});
}

}  // namespace
