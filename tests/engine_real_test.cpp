// The engine thread with the POSIX serial port against zrvsim over a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "log_capture.h"
#include <cstdlib>
#include <iostream>
#include "app/terminal/ui_mailbox.h"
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
    std::vector<std::string> phases;  // "Scanning -> Ready", as the PhaseChanged events came
    int exitCode = -99;
    std::u16string result;  // the last final text
    bool startPressed = false;  // the clock was identified and the upgrade asked for
    double seconds = -1;        // from the start press to that text
};

bool isFinal(const std::u16string& text) {
    return text == u"ZRV Upgrade Finished." || text == u"ZRV Upgrade Failed." || text == u"GPS Upgrade Finished." ||
           text == u"GPS Upgrade Failed.";
}

// Runs the engine thread on the simulator's line, presses the button once the clock is
// identified and again (closing) when one of the final texts shows.
EngineRun runEngine(PayloadSet& payloads, const std::string& tty, double limitSeconds = 120,
                    const EngineBounds& bounds = {}) {
    if (std::getenv("ZRV_TEST_LOG")) addSink(&std::cout);
    auto port = createCommDevice();
    DeviceLink link(*port);
    UpgradeSettings settings;
    PortList ports;
    ports.append(std::u16string(tty.begin(), tty.end()));
    UiMailbox ui;
    auto mailbox = createThreadMailbox();
    EngineOptions options;
    options.bounds = bounds;
    UpgradeEngine engine(*port, link, payloads, settings, ports, [] { return monotonicNow(); }, ui, *mailbox, options);
    engine.probeEnded();
    EngineRun run;
    std::thread thread([&] { run.exitCode = engine.run(); });
    const auto start = std::chrono::steady_clock::now();
    auto pressed = start;
    bool started = false;
    bool closed = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(limitSeconds)) {
        UiMessage m;
        while (ui.take(m)) {
            if (m.kind == UiMessage::Event && m.event->kind == EngineEvent::Kind::PhaseChanged)
                run.phases.push_back(std::string(phaseName(m.event->from)) + " -> " + phaseName(m.event->phase));
            if (m.kind != UiMessage::StatusText) continue;
            run.statuses.push_back(m.text);
            if (!started && m.text.rfind(u"Target ", 0) == 0) {
                started = true;
                run.startPressed = true;
                pressed = std::chrono::steady_clock::now();
                mailbox->post(MsgButtonPressed);
            }
            if (!closed && isFinal(m.text)) {
                closed = true;
                run.result = m.text;
                run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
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

// The phase changes the log holds ("phase Scanning -> Ready"), in its order, as "Scanning -> Ready".
std::vector<std::string> loggedPhases(const std::string& log) {
    std::vector<std::string> phases;
    const std::string mark = " phase ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t from = at + mark.size();
        const size_t end = log.find('\n', from);
        phases.push_back(log.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
    return phases;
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
    const LogCapture log;
    const EngineRun run = runEngine(payloads, sim.tty, 60);
    sim.stop();
    // Every phase of the run, once, in its order: in the log and as the front ends are told.
    const std::vector<std::string> phases = {"Scanning -> Ready",          "Ready -> Starting",
                                             "Starting -> ClockUpgrade",   "ClockUpgrade -> RebootWait",
                                             "RebootWait -> AfterReboot",  "AfterReboot -> GpsTransfer",
                                             "GpsTransfer -> Ended"};
    EXPECT_EQ(loggedPhases(log.text()), phases);
    EXPECT_EQ(run.phases, phases);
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

// A mailbox whose wake-up event cannot be made says so, takes no message and fails every wait,
// rather than wait on no descriptor at all and miss every message.
TEST(ThreadMailbox, WithoutItsWakeUpEventItSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks objects with the help of descriptors of its own: with none
    // free it reports every object as broken.
    GTEST_SKIP() << "no descriptor can be taken away under the sanitizers";
#endif
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest = dup(0);
    close(lowest);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);  // no descriptor is free
    LogCapture log;
    setrlimit(RLIMIT_NOFILE, &none);
    auto mailbox = createThreadMailbox();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(log.has("thread mailbox: cannot make its wake-up event: Too many open files")) << log.text();
    EXPECT_FALSE(mailbox->post(MsgButtonPressed));
    EXPECT_EQ(mailbox->wait(nullptr, 0, TimeValue(0.01)), EngineWaiter::Failed);
    uint32_t message = 0;
    EXPECT_EQ(mailbox->takeMessage(message), 0);

    // With its event, a posted message wakes the wait.
    auto working = createThreadMailbox();
    EXPECT_TRUE(working->post(MsgButtonPressed));
    EXPECT_EQ(working->wait(nullptr, 0, TimeValue(1.0)), EngineWaiter::Message);
    EXPECT_EQ(working->takeMessage(message), 1);
    EXPECT_EQ(message, MsgButtonPressed);
}

// Wait after wait on one mailbox, each says what woke it: the lowest signalled handle, else the
// message queue, else the time-out. With a message waiting throughout, a wait whose handles are
// quiet says Message, whatever the wait before it saw on handles it no longer waits on. The
// waits follow each other with nothing in between.
TEST(ThreadMailbox, EachWaitSaysWhatWokeIt) {
    int quiet[2], quieter[2], ready[2];
    ASSERT_EQ(pipe(quiet), 0);
    ASSERT_EQ(pipe(quieter), 0);
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(write(ready[1], "x", 1), 1);  // never read: its end stays readable
    const WaitHandle q{quiet[0], POLLIN}, q2{quieter[0], POLLIN}, r{ready[0], POLLIN}, none{};
    using R = EngineWaiter::Result;
    const struct {
        const char* what;
        WaitHandle handles[2];
        R woke;
    } steps[] = {
        {"slot 1 ready", {q, r}, R::WriteReady},
        {"no handle waited on", {none, none}, R::Message},
        {"slot 1 ready again", {q, r}, R::WriteReady},
        {"slot 0 quiet, slot 1 not waited on", {q, none}, R::Message},
        {"both slots quiet", {q, q2}, R::Message},
        {"both slots ready: the lower", {r, r}, R::ReadReady},
    };
    constexpr size_t count = sizeof steps / sizeof steps[0];
    auto mailbox = createThreadMailbox();
    ASSERT_TRUE(mailbox->post(MsgButtonPressed));
    R woke[count];
    for (size_t i = 0; i < count; ++i) woke[i] = mailbox->wait(steps[i].handles, 2, TimeValue(1.0));
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(woke[i], steps[i].woke) << steps[i].what;
    uint32_t message = 0;
    EXPECT_EQ(mailbox->takeMessage(message), 1);
    EXPECT_EQ(mailbox->takeMessage(message), 0);
    EXPECT_EQ(mailbox->wait(steps[4].handles, 2, TimeValue(0.01)), R::Timeout) << "nothing";
    for (int fd : {quiet[0], quiet[1], quieter[0], quieter[1], ready[0], ready[1]}) close(fd);
}

// Bytes of a file in blocks of size.
std::vector<Bytes> blocksIn(const Bytes& data, size_t size) {
    std::vector<Bytes> out;
    for (size_t at = 0; at + size <= data.size(); at += size) out.emplace_back(data.begin() + at, data.begin() + at + size);
    return out;
}

std::vector<Bytes> blocksOf(const TxFile& file) { return blocksIn(concat(file), static_cast<size_t>(file.blockSize())); }

bool isPrefix(const std::vector<Bytes>& got, const std::vector<Bytes>& sent) {
    return got.size() <= sent.size() && std::equal(got.begin(), got.end(), sent.begin());
}

// Every payload against every way the clock can fail, for real on a pseudo-terminal. The bounds
// are shortened so the matrix runs in real time; their default values are tested in simulated time.
TEST(EngineFaultMatrix, EveryPayloadAgainstEveryFault) {
    enum Payload { Xgate, NonXgate, Gps, Combined };
    struct Row {
        const char* name;
        Payload payload;
        std::vector<std::string> options;
        const char16_t* text;
        double bound;  // seconds from the start press to the final text
    };
    // Bytes before the records: version query 7, upgrade command 8, boot request 6; before the
    // blocks: version query 8, upgrade command 8.
    const std::string inRecord2 = std::to_string(21 + 1042 + 300);
    const std::string inBlock6 = std::to_string(16 + 5 * 133 + 50);
    const std::vector<Row> rows = {
        {"XGATE", Xgate, {}, u"ZRV Upgrade Finished.", 10},
        {"non-XGATE", NonXgate, {"--non-xgate"}, u"ZRV Upgrade Finished.", 10},
        {"GPS", Gps, {}, u"GPS Upgrade Finished.", 10},
        {"combined", Combined, {}, u"GPS Upgrade Finished.", 30},
        {"combined, non-XGATE clock", Combined, {"--non-xgate"}, u"GPS Upgrade Finished.", 30},
        {"XGATE, echo fault", Xgate, {"--echo-fault", "2:100"}, u"ZRV Upgrade Failed.", 5},
        {"non-XGATE, echo fault", NonXgate, {"--non-xgate", "--echo-fault", "3:7"}, u"ZRV Upgrade Failed.", 5},
        {"XGATE, boot keys withheld", Xgate, {"--withhold-key", "2"}, u"ZRV Upgrade Finished.", 15},
        {"XGATE, silent in record 2", Xgate, {"--mute-after-byte", inRecord2}, u"ZRV Upgrade Failed.", 2 + 3},
        {"XGATE, hang-up in record 2", Xgate, {"--close-at-byte", inRecord2}, u"ZRV Upgrade Failed.", 3},
        {"GPS, no 'C' for 4 s", Gps, {"--hold-c", "4"}, u"GPS Upgrade Finished.", 15},
        {"GPS, block 3 refused for good", Gps, {"--nak-block", "3:-1"}, u"GPS Upgrade Failed.", 6},
        {"GPS, silent in block 6", Gps, {"--mute-after-byte", inBlock6}, u"GPS Upgrade Failed.", 10 * 1 + 5},
        {"GPS, hang-up in block 6", Gps, {"--close-at-byte", inBlock6}, u"GPS Upgrade Failed.", 5},
        {"GPS, receiver restarts", Gps, {"--restart-block", "4"}, u"GPS Upgrade Failed.", 5},
        {"GPS, CAN in block 5", Gps, {"--can-block", "5"}, u"GPS Upgrade Finished.", 10},
        {"GPS, no confirmation", Gps, {"--confirm-never"}, u"GPS Upgrade Failed.", 2 + 5},
        {"GPS, failed confirmation", Gps, {"--confirm-fail"}, u"GPS Upgrade Failed.", 5},
        {"combined, reboot of 14 s", Combined, {"--reboot-seconds", "14"}, u"GPS Upgrade Finished.", 35},
        {"combined, no return from the reboot", Combined, {"--mute-after-reboot"}, u"GPS Upgrade Failed.",
         12.5 + 4 + 6},
    };
    EngineBounds bounds;
    bounds.recordReply = 2;
    bounds.xmodemReply = 1;
    bounds.confirmation = 2;
    bounds.rebootAnswer = 4;
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string records = "matrix_records_" + std::to_string(index) + ".bin";
        const std::string gps = "matrix_gps_" + std::to_string(index++) + ".bin";
        std::remove(records.c_str());
        std::remove(gps.c_str());
        PayloadSet payloads;
        if (row.payload == Xgate || row.payload == Combined) fill(payloads.xgateImage, row.payload == Xgate ? 4 : 3, 500);
        if (row.payload == NonXgate || row.payload == Combined)
            fill(payloads.nonXgateImage, row.payload == NonXgate ? 4 : 3, 600);
        if (row.payload == Gps || row.payload == Combined) fill(payloads.gpsImage, row.payload == Gps ? 30 : 20, 700);
        const bool xgateClock = std::find(row.options.begin(), row.options.end(), "--non-xgate") == row.options.end();
        const std::vector<Bytes> sentRecords = blocksOf(xgateClock ? payloads.xgateImage : payloads.nonXgateImage);
        const std::vector<Bytes> sentBlocks = blocksOf(payloads.gpsImage);
        std::vector<std::string> options = {"--records", records, "--gps-image", gps, "--reboot-seconds", "1"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        Simulator sim(options);
        ASSERT_FALSE(sim.tty.empty());
        const EngineRun run = runEngine(payloads, sim.tty, 90, bounds);
        EXPECT_EQ(sim.stop(), 0);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(utf16ToUtf8(run.result), utf16ToUtf8(row.text));
        // Every row's result comes from an upgrade that started: a run that ended before the
        // clock was identified would match a failure row with nothing sent at all.
        EXPECT_TRUE(run.startPressed);
        EXPECT_LE(run.seconds, row.bound);
        const std::vector<Bytes> gotRecords = blocksIn(fixtures::readFile(records), xgateClock ? 1027 : 515);
        const std::vector<Bytes> gotBlocks = blocksIn(fixtures::readFile(gps), 128);
        const bool finished = run.result == u"ZRV Upgrade Finished." || run.result == u"GPS Upgrade Finished.";
        if (finished) {
            // A finished upgrade stored exactly the payload.
            EXPECT_EQ(gotRecords, sentRecords);
            EXPECT_EQ(gotBlocks, sentBlocks);
        } else {
            // A failed one took nothing that differs from it.
            EXPECT_TRUE(isPrefix(gotRecords, sentRecords));
            EXPECT_TRUE(isPrefix(gotBlocks, sentBlocks));
        }
    }
}
