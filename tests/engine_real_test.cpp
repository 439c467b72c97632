// The engine thread with the POSIX serial port against zrvsim over a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include "diag/clock.h"
#include "diag/log.h"
#include <cstdlib>
#include <iostream>
#include "engine/thread_mailbox.h"
#include "engine/upgrade_engine.h"
#include "payload/scramble.h"
#include "payload_fixtures.h"
#include "serial/comm_device.h"
#include "sim_process.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The simulated clock for one test, stopped (bounded) when the test's scope ends.
struct Simulator : SimProcess {
    explicit Simulator(const std::vector<std::string>& options) : SimProcess(ZRVSIM_PATH, options) {}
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

struct EngineRun {
    std::vector<std::u16string> statuses;
    int exitCode = -99;
};

// Runs the engine thread on the simulator's line, presses the button once the clock is
// identified and again (closing) when one of the final texts shows.
EngineRun runEngine(PayloadSet& payloads, const std::string& tty, double limitSeconds = 120) {
    if (std::getenv("ZRV_TEST_LOG")) addSink(&std::cout);
    auto port = createCommDevice();
    DeviceLink link(*port, payloads);
    SerialSettings settings;
    PortList ports;
    ports.append(std::u16string(tty.begin(), tty.end()));
    UiMailbox ui;
    auto mailbox = createThreadMailbox();
    UpgradeEngine engine(*port, link, payloads, settings, ports, [] { return monotonicNow(); }, ui, *mailbox);
    engine.state.probePending = false;
    EngineRun run;
    std::thread thread([&] { run.exitCode = engine.run(); });
    const auto start = std::chrono::steady_clock::now();
    bool started = false;
    bool closed = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(limitSeconds)) {
        UiMessage m;
        while (ui.take(m)) {
            if (m.kind != UiMessage::StatusText) continue;
            run.statuses.push_back(m.text);
            if (!started && m.text.rfind(u"Target ", 0) == 0) {
                started = true;
                mailbox->post(MsgButtonPressed);
            }
            if (!closed && (m.text == u"ZRV Upgrade Finished." || m.text == u"ZRV Upgrade Failed." ||
                            m.text == u"GPS Upgrade Finished." || m.text == u"GPS Upgrade Failed.")) {
                closed = true;
                mailbox->post(MsgButtonPressed);
            }
        }
        if (run.exitCode != -99) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (run.exitCode == -99) mailbox->post(MsgDialogClosed);
    thread.join();
    port->close();
    return run;
}

bool saw(const EngineRun& run, const std::u16string& text) {
    for (const auto& s : run.statuses)
        if (s == text) return true;
    return false;
}

}  // namespace

TEST(EngineReal, ClockUpgradeXgateAndNonXgate) {
    for (bool xgate : {true, false}) {
        std::remove("real_records.bin");
        PayloadSet payloads;
        TxFile& image = xgate ? payloads.xgateImage : payloads.nonXgateImage;
        fill(image, 6, xgate ? 10 : 20);
        const Bytes expected = concat(image);
        std::vector<std::string> options = {"--records", "real_records.bin", "--expect-records", "6"};
        if (!xgate) options.push_back("--non-xgate");
        Simulator sim(options);
        ASSERT_FALSE(sim.tty.empty());
        const EngineRun run = runEngine(payloads, sim.tty);
        sim.stop();
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(saw(run, u"ZRV Upgrade Finished.")) << xgate;
        EXPECT_EQ(fixtures::readFile("real_records.bin"), expected) << xgate;
    }
}

TEST(EngineReal, GpsUpgrade) {
    std::remove("real_gps.bin");
    PayloadSet payloads;
    fill(payloads.gpsImage, 40, 30);
    const Bytes expected = concat(payloads.gpsImage);
    Simulator sim({"--gps-image", "real_gps.bin"});
    const EngineRun run = runEngine(payloads, sim.tty);
    sim.stop();
    EXPECT_TRUE(saw(run, u"GPS Transfer Finished."));
    EXPECT_TRUE(saw(run, u"GPS Upgrade Finished."));
    EXPECT_EQ(fixtures::readFile("real_gps.bin"), expected);
}

TEST(EngineReal, CombinedUpgradeWithRebootWait) {
    std::remove("real_c_records.bin");
    std::remove("real_c_gps.bin");
    PayloadSet payloads;
    fill(payloads.xgateImage, 3, 40);
    fill(payloads.gpsImage, 12, 50);
    const Bytes records = concat(payloads.xgateImage);
    const Bytes blocks = concat(payloads.gpsImage);
    Simulator sim({"--records", "real_c_records.bin", "--gps-image", "real_c_gps.bin", "--reboot-seconds", "1"});
    const EngineRun run = runEngine(payloads, sim.tty, 60);
    sim.stop();
    EXPECT_TRUE(saw(run, u"Waiting for reboot."));
    EXPECT_TRUE(saw(run, u"GPS Upgrade Finished."));
    EXPECT_EQ(fixtures::readFile("real_c_records.bin"), records);
    EXPECT_EQ(fixtures::readFile("real_c_gps.bin"), blocks);
}

TEST(EngineReal, EchoFaultFailsAndWithheldKeysAreRetried) {
    {
        std::remove("real_f_records.bin");
        PayloadSet payloads;
        fill(payloads.xgateImage, 4, 60);
        Simulator sim({"--records", "real_f_records.bin", "--echo-fault", "2:500"});
        const EngineRun run = runEngine(payloads, sim.tty);
        sim.stop();
        EXPECT_TRUE(saw(run, u"ZRV Upgrade Failed."));
        // Only the first record was taken; no record followed the failed second one.
        EXPECT_EQ(fixtures::readFile("real_f_records.bin").size(), 1027u);
    }
    {
        std::remove("real_w_records.bin");
        PayloadSet payloads;
        fill(payloads.xgateImage, 2, 70);
        const Bytes expected = concat(payloads.xgateImage);
        Simulator sim({"--records", "real_w_records.bin", "--withhold-key", "2", "--expect-records", "2"});
        const EngineRun run = runEngine(payloads, sim.tty);
        sim.stop();
        EXPECT_TRUE(saw(run, u"ZRV Upgrade Finished."));
        EXPECT_EQ(fixtures::readFile("real_w_records.bin"), expected);
    }
}
