// Windows side of the network port test under Wine: the Winsock port against a real device
// server on the loopback, which the Linux side (network_wine.py) starts in front of the
// simulated clock and checks. Each mode prints what it saw; the exit code says whether it held.
//   upgrade NAME RECORDS GPS  a combined upgrade through the port NAME; the records and GPS
//                             blocks sent are written to RECORDS and GPS for comparison
//   open NAME SECONDS         opens NAME within a connect bound of SECONDS; prints why not
//   probe HOST:PORT           asks the server whether it answers RFC 2217
#include <windows.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "engine/thread_mailbox.h"
#include "engine/upgrade_engine.h"
#include "payload/scramble.h"
#include "payload_fixtures.h"
#include "serial/comm_device_network.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only a guard against a hang: a passing upgrade ends within seconds.
constexpr auto hangGuard = std::chrono::seconds(120);

// The window's side: the status texts the engine posts, for the main thread to wait on.
class WatchedUi : public UiChannel {
public:
    void post(UiMessage m) override {
        if (m.kind != UiMessage::StatusText) return;
        std::lock_guard<std::mutex> lock(mutex_);
        std::cout << "status: " << utf16ToUtf8(m.text) << std::endl;
        statuses_.push_back(std::move(m.text));
        changed_.notify_all();
    }
    // The first status text past seen that starts with one of prefixes; empty when the guard ran out.
    std::u16string waitFor(size_t& seen, const std::vector<std::u16string>& prefixes) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto end = std::chrono::steady_clock::now() + hangGuard;
        for (;;) {
            for (; seen < statuses_.size(); ++seen)
                for (const std::u16string& prefix : prefixes)
                    if (statuses_[seen].rfind(prefix, 0) == 0) return statuses_[seen++];
            if (changed_.wait_until(lock, end) == std::cv_status::timeout) return {};
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::u16string> statuses_;
};

void fill(TxFile& file, size_t count, uint32_t seed) {
    for (size_t i = 0; i < count; ++i) {
        Bytes block = fixtures::pattern(static_cast<size_t>(file.blockSize()), seed + static_cast<uint32_t>(i));
        if (file.blockSize() == 1027) {
            block[0] = static_cast<uint8_t>(seed + i);
            block[1] = 0xFD;
            block[2] = static_cast<uint8_t>(0x80 + 4 * i);
            scrambleBlock(block.data(), block.size());
        }
        file.append(block.data());
    }
}

Bytes concat(const TxFile& file) {
    Bytes out;
    for (size_t i = 0; i < file.count(); ++i) out.insert(out.end(), file.block(i), file.block(i) + file.blockSize());
    return out;
}

// The engine thread on the port a name opens (the build's own choice of port for it), pressing
// the button once the clock is identified and again once a final text shows.
int upgrade(const std::string& name, const std::string& recordsFile, const std::string& gpsFile) {
    PayloadSet payloads;
    fill(payloads.xgateImage, 3, 40);
    fill(payloads.gpsImage, 12, 50);
    fixtures::writeFile(recordsFile, concat(payloads.xgateImage));
    fixtures::writeFile(gpsFile, concat(payloads.gpsImage));
    const std::unique_ptr<CommDevice> port = createCommDevice();
    DeviceLink link(*port);
    UpgradeSettings settings;
    PortList ports;
    ports.append(utf8ToUtf16(name));
    WatchedUi ui;
    const std::unique_ptr<ThreadMailbox> mailbox = createThreadMailbox();
    UpgradeEngine engine(*port, link, payloads, settings, ports, [] { return monotonicNow(); }, ui, *mailbox, EngineOptions{});
    engine.probeEnded();
    int exitCode = -1;
    std::thread thread([&] { exitCode = engine.run(); });
    size_t seen = 0;
    std::u16string result;
    if (!ui.waitFor(seen, {u"Target "}).empty()) {
        mailbox->post(MsgButtonPressed);
        result = ui.waitFor(seen, {u"GPS Upgrade Finished.", u"GPS Upgrade Failed.", u"ZRV Upgrade Failed."});
    }
    // The engine's thread may not have taken its queue yet: the close is posted until it ends.
    mailbox->post(result.empty() ? MsgDialogClosed : MsgButtonPressed);
    thread.join();
    port->close();
    std::cout << "result: " << (result.empty() ? "none within the guard" : utf16ToUtf8(result)) << std::endl;
    return result == u"GPS Upgrade Finished." && exitCode == 0 ? 0 : 1;
}

int open(const std::string& name, double seconds) {
    NetworkCommDevice port;
    port.setBounds(seconds, NetworkCommDevice::defaultConfirmSeconds);
    const Status opened = port.open(utf8ToUtf16(name), LineSettings{});
    std::cout << (opened ? std::string("opened") : "not opened: " + opened.message()) << std::endl;
    port.close();
    return opened ? 0 : 1;
}

int probe(const std::string& server) {
    const ServerProbe found = probeDeviceServer(server, 2.0);
    std::cout << "probe: " << (found.reachable ? (found.rfc2217 ? "rfc2217=yes" : "rfc2217=no") : "unreachable (" + found.why + ")")
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    addSink(&std::cout);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "upgrade" && argc == 5) return upgrade(argv[2], argv[3], argv[4]);
    if (mode == "open" && argc == 4) return open(argv[2], std::atof(argv[3]));
    if (mode == "probe" && argc == 3) return probe(argv[2]);
    std::cerr << "usage: network_wine_peer upgrade NAME RECORDS GPS | open NAME SECONDS | probe HOST:PORT\n";
    return 2;
}
