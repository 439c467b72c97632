// Measures a 46-record XGATE clock upgrade and a 500-block GPS upgrade against zrvsim pacing
// its line at 115200 bit/s: wall time from the first record or block to the final text, and the
// CPU time the engine thread used.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include "diag/clock.h"
#include "app/terminal/ui_mailbox.h"
#include "engine/thread_mailbox.h"
#include "engine/upgrade_engine.h"
#include "payload/scramble.h"
#include "serial/comm_device.h"
#include "sim_process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Passes everything to the real port and notes when the first record frame or XMODEM block leaves.
class TimedPort : public CommDevice {
public:
    explicit TimedPort(CommDevice& inner) : inner_(inner) {}
    SteadyClock::time_point firstTransfer{};
    Status open(const std::u16string& n, const LineSettings& l) override { return inner_.open(n, l); }
    Status configure(const LineSettings& l) override { return inner_.configure(l); }
    void close() override { inner_.close(); }
    bool isConfigured() const override { return inner_.isConfigured(); }
    bool isReadPending() const override { return inner_.isReadPending(); }
    WaitHandle readWaitHandle() const override { return inner_.readWaitHandle(); }
    WaitHandle writeWaitHandle() const override { return inner_.writeWaitHandle(); }
    WaitHandle startRead(uint8_t* b, uint32_t s) override { return inner_.startRead(b, s); }
    int32_t finishRead() override { return inner_.finishRead(); }
    bool write(const uint8_t* bytes, uint32_t count) override {
        const bool record = count >= 4 && std::memcmp(bytes, "@@BD", 4) == 0;
        const bool block = count == 133 && bytes[0] == 0x01;
        if ((record || block) && firstTransfer == SteadyClock::time_point{}) firstTransfer = SteadyClock::now();
        return inner_.write(bytes, count);
    }
    int32_t finishWrite() override { return inner_.finishWrite(); }
    bool sendBreak(std::chrono::milliseconds d) override { return inner_.sendBreak(d); }
    bool setRts(bool on) override { return inner_.setRts(on); }
    bool isRtsOn() const override { return inner_.isRtsOn(); }
    bool isCtsOn() override { return inner_.isCtsOn(); }
    bool isWriteQueueEmpty() const override { return inner_.isWriteQueueEmpty(); }
    intptr_t nativeHandle() const override { return inner_.nativeHandle(); }
    const Status& lastError() const override { return inner_.lastError(); }
    bool gathersReads() const override { return inner_.gathersReads(); }

private:
    CommDevice& inner_;
};

struct Measure {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

Measure run(const char* simPath, PayloadSet& payloads, const std::vector<std::string>& simOptions,
            const std::u16string& finalText) {
    std::vector<std::string> options = {"--pace"};
    options.insert(options.end(), simOptions.begin(), simOptions.end());
    SimProcess sim(simPath, options);
    const std::string& tty = sim.tty;
    auto real = createCommDevice();
    TimedPort port(*real);
    DeviceLink link(port);
    UpgradeSettings settings;
    PortList ports;
    ports.append(std::u16string(tty.begin(), tty.end()));
    UiMailbox ui;
    auto mailbox = createThreadMailbox();
    UpgradeEngine engine(port, link, payloads, settings, ports, [] { return monotonicNow(); }, ui, *mailbox);
    engine.state.probePending = false;
    double cpu = 0;
    std::thread thread([&] {
        engine.run();
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    });
    Measure m;
    bool started = false;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(100);
    SteadyClock::time_point end{};
    while (SteadyClock::now() < deadline && end == SteadyClock::time_point{}) {
        UiMessage msg;
        while (ui.take(msg)) {
            if (msg.kind != UiMessage::StatusText) continue;
            if (!started && msg.text.rfind(u"Target ", 0) == 0) {
                started = true;
                mailbox->post(MsgButtonPressed);
            }
            if (msg.text == finalText) {
                end = SteadyClock::now();
                m.ok = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mailbox->post(MsgDialogClosed);
    thread.join();
    port.close();
    sim.stop();
    if (m.ok) m.wall = std::chrono::duration<double>(end - port.firstTransfer).count();
    m.cpu = cpu;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const char* simPath = argc > 1 ? argv[1] : "zrvsim";
    const int records = 46;
    const int blocks = 500;

    PayloadSet clock;
    for (int i = 0; i < records; ++i) {
        uint8_t* r = clock.xgateImage.append(nullptr);
        r[0] = static_cast<uint8_t>(i);
        r[1] = 0xFD;
        r[2] = static_cast<uint8_t>(i);
        for (int k = 3; k < 1027; ++k) r[k] = static_cast<uint8_t>(k * 31 + i);
        scrambleBlock(r, 1027);
    }
    const Measure c = run(simPath, clock, {"--expect-records", std::to_string(records)}, u"ZRV Upgrade Finished.");

    PayloadSet gps;
    for (int i = 0; i < blocks; ++i) {
        uint8_t* b = gps.gpsImage.append(nullptr);
        for (int k = 0; k < 128; ++k) b[k] = static_cast<uint8_t>(k * 7 + i);
    }
    const Measure g = run(simPath, gps, {}, u"GPS Upgrade Finished.");

    if (!c.ok || !g.ok) {
        std::printf("upgrade did not finish: clock %s, gps %s\n", c.ok ? "ok" : "failed", g.ok ? "ok" : "failed");
        return 1;
    }
    const double clockFloor = records * 8 * 0.02;
    const double gpsFloor = blocks * 134.0 / 11520.0;
    std::printf("clock upgrade: %d records  wall %.3f s  floor %.3f s  engine cpu %.3f s\n", records, c.wall, clockFloor, c.cpu);
    std::printf("gps upgrade:   %d blocks   wall %.3f s  floor %.3f s  engine cpu %.3f s\n", blocks, g.wall, gpsFloor, g.cpu);
    std::printf("clock_ratio=%.3f gps_ratio=%.3f cpu_share=%.4f\n", c.wall / clockFloor, g.wall / gpsFloor,
                (c.cpu + g.cpu) / (c.wall + g.wall));
    return 0;
}
