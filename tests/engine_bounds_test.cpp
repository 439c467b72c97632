// The engine in simulated time: hand-overs between the phases, the bounds on every wait of a
// running upgrade, and the failure paths of the port and the wait.
#include <gtest/gtest.h>
#include "engine_harness.h"
#include "log_capture.h"

namespace {

const Bytes gpsQuery = {0x10, 0x07, 0x50, 0x71, 0x02, 0x23, 0x0D, 0x0A};
const Bytes clockQuery = {0x10, 0x07, 0x50, 0x76, 0x26, 0x0D, 0x0A};
const Bytes gpsStart = {0x10, 0x07, 0x50, 0x75, 0x67, 0x42, 0x0D, 0x0A};
const Bytes clockStart = {0x10, 0x07, 0x50, 0x61, 0x00, 0x31, 0x0D, 0x0A};
const Bytes transferExit = {0x40, 0x40, 0x50, 0x75, 0x78, 0x5D, 0x0D, 0x0A};

double seconds(TimeValue t) { return EngineBench::seconds(t); }

// Time of the first write equal to bytes at or after from; negative when there is none.
double firstWrite(const EngineBench& b, const Bytes& bytes, double from = 0) {
    for (const auto& [t, w] : b.waiter.writeLog)
        if (w == bytes && seconds(t) >= from) return seconds(t);
    return -1;
}

size_t countWrites(const EngineBench& b, const Bytes& bytes, double from = 0) {
    size_t n = 0;
    for (const auto& [t, w] : b.waiter.writeLog)
        if (w == bytes && seconds(t) >= from) ++n;
    return n;
}

// Time of the last chunk of a record frame (it ends with CR LF after "@@BW" and three bytes).
double lastRecordChunk(const EngineBench& b) {
    double last = -1;
    for (const auto& [t, w] : b.waiter.writeLog)
        if (w.size() >= 9 && std::string(w.end() - 9, w.end() - 5) == "@@BW") last = seconds(t);
    return last;
}

// The payload of a case: how many records or blocks each image holds (none: not loaded), the
// version the clock image names, and where the blocks' patterns start (the clock image's at seed,
// the non-XGATE image's at seed + 10, the receiver's at seed + 20).
struct Payload {
    size_t records = 0;          // XGATE clock records
    size_t nonXgateRecords = 0;  // non-XGATE clock records
    size_t gpsBlocks = 0;
    const char* clockVersion = "F2.20";
    uint32_t seed = 0;
};

// What most cases start from: the payload loaded, the simulated clock (as configured) on the
// port, and the button pressed once the clock is identified; the run stops when `until` shows.
void startUpgrade(EngineBench& b, const Payload& payload, const SimConfig& sim, const std::u16string& until) {
    if (payload.records > 0) fill(b.payloads.xgateImage, payload.records, payload.seed, payload.clockVersion);
    if (payload.nonXgateRecords > 0) fill(b.payloads.nonXgateImage, payload.nonXgateRecords, payload.seed + 10, "E1.13");
    if (payload.gpsBlocks > 0) fill(b.payloads.gpsImage, payload.gpsBlocks, payload.seed + 20, "1.50");
    b.attachSim(sim);
    pressOnceIdentified(b, until);
}

}  // namespace

TEST(EngineHandOver, ArchiveWithBothClockVariantsGoesOnToTheGpsUpgrade) {
    EngineBench b;
    SimConfig c;
    c.rebootSeconds = 3;
    startUpgrade(b, {.records = 3, .nonXgateRecords = 3, .gpsBlocks = 5, .seed = 200}, c, u"GPS Upgrade Finished.");
    const auto records = blocksOf(b.payloads.xgateImage);
    const auto blocks = blocksOf(b.payloads.gpsImage);
    b.run(300);
    EXPECT_TRUE(b.ui.sawStatus(u"GPS Upgrade Finished."));
    EXPECT_EQ(b.sim->records(), records);  // one clock upgrade, not a second one
    EXPECT_EQ(b.sim->summary().bootRequests, 1);
    EXPECT_EQ(b.sim->gpsBlocks(), blocks);
    EXPECT_EQ(b.payloads.nonXgateImage.count(), 3u);  // the variant the clock did not ask for
}

TEST(EngineHandOver, PressInsideTheFirstProbeWindowKeepsThePort) {
    EngineBench b;
    fill(b.payloads.xgateImage, 4, 230, "F2.20");
    b.attachSim({});
    // Start-up has opened the single port, sent the first query and armed its 0.5 s window.
    ASSERT_TRUE(b.port.open(u"COM1", {}));
    b.link.queryClockVersion();
    b.engine.probeStarted(b.now + TimeValue(0.5));
    b.engine.probeEnded();  // the window's initialisation
    b.waiter.message(b.now + TimeValue(0.002), MsgButtonPressed);  // before the reply is in
    b.waiter.stopWhen = [&b] { return b.ui.sawStatus(u"ZRV Upgrade Finished.") || b.ui.sawStatus(u"ZRV Upgrade Failed."); };
    b.run(60);
    EXPECT_TRUE(b.ui.sawStatus(u"ZRV Upgrade Finished."));
    for (const auto& e : b.port.events) EXPECT_NE(e.kind, FakeCommDevice::Event::Close);
    EXPECT_EQ(countWrites(b, clockQuery), 1u);  // no second query into the boot loader
}

// Start-up's own probe of the port it opened gets no answer: the port is given up when the window
// passes, and the scan goes on over the port list.
TEST(EngineHandOver, AFirstProbeWithoutAnswerHandsOverToTheScan) {
    EngineBench b({u"COM1", u"COM2"});
    fill(b.payloads.xgateImage, 1, 235, "F2.20");
    b.attachSim({});
    b.simPort = u"COM2";
    ASSERT_TRUE(b.port.open(u"COM1", {}));
    b.link.queryClockVersion();
    b.settings.portName = u"COM1";
    b.engine.probeStarted(b.now + TimeValue(0.5));
    b.engine.probeEnded();  // the window's initialisation: a press would start on COM1
    EXPECT_EQ(b.engine.phase(), EnginePhase::Ready);
    EXPECT_EQ(b.engine.currentPort(), u"COM1");
    const TimeValue start = b.now;
    b.waiter.stopWhen = [&b] { return !b.ui.events(EngineEvent::Kind::Identified).empty(); };
    b.run(10);
    const auto identified = b.ui.events(EngineEvent::Kind::Identified);
    ASSERT_EQ(identified.size(), 1u);
    EXPECT_EQ(identified[0].port, "COM2");
    EXPECT_EQ(b.engine.phase(), EnginePhase::Ready);
    EXPECT_EQ(b.engine.currentPort(), u"COM2");
    EXPECT_EQ(b.ui.texts(UiMessage::StatusText).front(), u"Scanning (COM2)...");
    // COM1 was closed when its window ended, not before; then COM2 was opened and asked.
    std::vector<std::u16string> opened;
    size_t closes = 0;
    for (const auto& e : b.port.events) {
        if (e.kind == FakeCommDevice::Event::Open) opened.push_back(e.name);
        if (e.kind == FakeCommDevice::Event::Close) ++closes;
    }
    EXPECT_EQ(opened, (std::vector<std::u16string>{u"COM1", u"COM2"}));
    EXPECT_EQ(closes, 1u);
    EXPECT_EQ(countWrites(b, clockQuery), 2u);
    EXPECT_GE(seconds(b.now) - seconds(start), 0.5);
}

TEST(EngineHandOver, RebootWaitIsTwelveAndAHalfSeconds) {
    // A clock that takes 10 s to reboot still gets its GPS upgrade, because the engine waits
    // 12.5 s after the last record before it asks for the receiver.
    EngineBench b;
    SimConfig c;
    c.rebootSeconds = 10;
    startUpgrade(b, {.records = 2, .gpsBlocks = 4, .seed = 240}, c, u"GPS Upgrade Finished.");
    b.run(300);
    EXPECT_TRUE(b.ui.sawStatus(u"GPS Upgrade Finished."));
    const double last = lastRecordChunk(b);
    const double query = firstWrite(b, gpsQuery, last);
    ASSERT_GT(last, 0);
    EXPECT_GE(query - last, 12.5);
    EXPECT_LT(query - last, 12.5 + 0.5);
    EXPECT_EQ(countWrites(b, gpsQuery, last), 1u);  // answered at the first probe
}

TEST(EngineHandOver, SlowRebootIsProbedAgainForTheGpsReceiver) {
    // 14 s: the first probe after the wait times out, the port is opened again and asked for
    // the GPS version, never for the clock's (the other clock variant is still loaded).
    EngineBench b;
    SimConfig c;
    c.rebootSeconds = 14;
    startUpgrade(b, {.records = 2, .nonXgateRecords = 2, .gpsBlocks = 4, .seed = 260}, c, u"GPS Upgrade Finished.");
    b.run(300);
    EXPECT_TRUE(b.ui.sawStatus(u"GPS Upgrade Finished."));
    const double last = lastRecordChunk(b);
    EXPECT_GE(countWrites(b, gpsQuery, last), 2u);
    EXPECT_EQ(countWrites(b, clockQuery, last), 0u);
    EXPECT_EQ(b.sim->gpsBlocks(), blocksOf(b.payloads.gpsImage));
}

TEST(EngineHandOver, NoCWithinTwoSecondsRestartsAtTheUserSpeed) {
    EngineBench b;
    SimConfig c;
    c.holdOffer = 3.0;
    startUpgrade(b, {.gpsBlocks = 4, .seed = 280}, c, u"GPS Upgrade Finished.");
    b.run(120);
    EXPECT_TRUE(b.ui.sawStatus(u"GPS Upgrade Finished."));
    EXPECT_EQ(countWrites(b, gpsStart), 2u);
    EXPECT_EQ(speeds(b.port), (std::vector<int>{9600, 115200, 9600, 115200, 9600}));
    const double first = firstWrite(b, gpsStart);
    const double second = firstWrite(b, gpsStart, first + 0.001);
    EXPECT_NEAR(second - first, 3.0, 0.05);  // 1 s at the user speed, 2 s waiting for 'C'
}

TEST(EngineHandOver, RecordChunksLeaveAtLeastTwentyMillisecondsApart) {
    EngineBench b;
    startUpgrade(b, {.records = 2, .seed = 290}, {}, u"ZRV Upgrade Finished.");
    b.run(60);
    std::vector<std::pair<double, size_t>> chunks;
    bool inRecords = false;
    for (const auto& [t, w] : b.waiter.writeLog) {
        inRecords = inRecords || (w.size() >= 4 && std::string(w.begin(), w.begin() + 4) == "@@BD");
        if (inRecords) chunks.emplace_back(seconds(t), w.size());
    }
    ASSERT_EQ(chunks.size(), 18u);  // 1042 bytes a record frame: 8 chunks of 128 and one of 18
    for (size_t i = 1; i < chunks.size(); ++i) {
        EXPECT_GE(chunks[i].first - chunks[i - 1].first, 0.02 - 1e-9) << i;
        EXPECT_LT(chunks[i].first - chunks[i - 1].first, 0.2) << i;
    }
}

TEST(EngineScanFaults, SettingsNamingAPortThatDoesNotOpenResumeTheScan) {
    EngineBench b({u"COM1"});
    b.port.openable = {u"COM1"};
    fill(b.payloads.xgateImage, 1, 300, "F2.20");  // no clock on the line: COM1 stays silent
    b.waiter.message(b.now + TimeValue(0.7), MsgButtonPressed);
    bool applied = false;
    size_t statusesAtApply = 0;
    b.waiter.tick = [&](TimeValue t) {
        if (!applied && b.engine.phase() == EnginePhase::Paused) {
            applied = true;
            b.settings.portName = u"COM7";
            statusesAtApply = b.ui.texts(UiMessage::StatusText).size();
            b.waiter.message(t + TimeValue(0.3), MsgSettingsApplied);
        }
    };
    b.waiter.stopWhen = [&] { return applied && b.ui.texts(UiMessage::StatusText).size() >= statusesAtApply + 2; };
    LogCapture log;
    b.run(30);
    ASSERT_TRUE(applied);
    EXPECT_TRUE(b.engine.recover());
    EXPECT_EQ(b.engine.phase(), EnginePhase::Scanning);
    EXPECT_TRUE(log.has("serial speed 9600"));
    const auto status = b.ui.texts(UiMessage::StatusText);
    EXPECT_EQ(status.back(), u"Scanning (COM1)...");  // the scan goes on where it was
}

TEST(EngineScanFaults, ReplyWhilePausedIsNotHandled) {
    EngineBench b;
    fill(b.payloads.xgateImage, 1, 310, "F2.20");
    b.attachSim({});
    // The press comes before the reply to the scan's query.
    b.waiter.message(b.now + TimeValue(0.001), MsgButtonPressed);
    b.waiter.stopWhen = [&b] { return b.engine.phase() == EnginePhase::Paused && !b.port.isOpen; };
    b.run(10);
    EXPECT_EQ(b.engine.phase(), EnginePhase::Paused);
    EXPECT_TRUE(b.link.clockVersion().empty());
    EXPECT_EQ(b.link.state(), LinkState::AwaitClockVersion);
    EXPECT_FALSE(b.waiter.hitLimit());  // the probe window closed the port
}

// While the settings are wanted no port is opened. The end of the probe window that was out at
// the press is not disarmed when it passes: it comes round again on every pass, each time moving
// the scan's place on by one port (the wait stays a whole pass long: no busy loop). Settings naming
// a port that does not open let the scan go on from that place.
TEST(EngineScanFaults, ProbeWindowPassesOnEveryPassWhilePaused) {
    EngineBench b({u"COM1", u"COM2", u"COM3"});
    b.port.openable = {u"COM1", u"COM2", u"COM3"};
    fill(b.payloads.xgateImage, 1, 330, "F2.20");  // no clock on the line
    b.waiter.message(b.now + TimeValue(0.1), MsgButtonPressed);  // inside COM1's probe window
    // Passes to watch while paused: enough to go round the three ports several times.
    constexpr size_t pausedPasses = 12;
    std::vector<std::pair<double, size_t>> paused;  // (time, scan cursor) at each pass, port closed
    size_t statusesAtPause = 0;
    size_t statusesAtApply = 0;
    bool applied = false;
    b.waiter.tick = [&](TimeValue t) {
        if (applied || b.engine.phase() != EnginePhase::Paused || b.port.isOpen) return;
        if (paused.empty()) statusesAtPause = b.ui.texts(UiMessage::StatusText).size();
        paused.emplace_back(seconds(t), b.engine.state().scan.cursor);
        EXPECT_TRUE(b.engine.state().scan.probeDeadline.isSet()) << paused.size();
        if (paused.size() == pausedPasses) {
            applied = true;
            statusesAtApply = b.ui.texts(UiMessage::StatusText).size();
            b.settings.portName = u"COM7";
            b.waiter.message(t, MsgSettingsApplied);
        }
    };
    b.waiter.stopWhen = [&] { return applied && b.ui.texts(UiMessage::StatusText).size() >= statusesAtApply + 2; };
    b.run(30);
    ASSERT_TRUE(applied);
    for (size_t i = 1; i < paused.size(); ++i) {
        EXPECT_EQ(paused[i].second, (paused[i - 1].second + 1) % 3) << "pass " << i;
        EXPECT_GE(paused[i].first - paused[i - 1].first, 0.2) << "pass " << i;
    }
    EXPECT_EQ(statusesAtApply, statusesAtPause);  // nothing scanned or skipped while paused
    const auto status = b.ui.texts(UiMessage::StatusText);
    const std::u16string resumed = u"Scanning (COM" + std::u16string(1, u'1' + paused.back().second) + u")...";
    EXPECT_EQ(status.at(statusesAtApply), u"Skipping (COM7)...");
    EXPECT_EQ(status.at(statusesAtApply + 1), resumed);
}

// A read that fails because the line is gone, or because it runs other than it was set (a device
// server's word), ends the upgrade at once with the port's cause; nothing more is sent.
TEST(EngineLineFaults, FailedReadDuringAnUpgradeEndsIt) {
    struct Row {
        ErrorKind kind;
        const char* cause;
    };
    const Row rows[] = {
        {ErrorKind::LineLost, "line lost: read failed: hang-up"},
        {ErrorKind::Unsupported, "the device server runs the line at 9600 bit/s, not 115200"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cause);
        EngineBench b;
        startUpgrade(b, {.records = 6, .seed = 320}, {}, u"ZRV Upgrade Failed.");
        bool failed = false;
        size_t writesAtFailure = 0;
        b.onceWhen(failed, [&b] { return b.sim->summary().records >= 2; }, [&](TimeValue) {
            b.port.failReadKind = row.kind;
            if (row.kind == ErrorKind::Unsupported) b.port.failReadText = row.cause;
            b.port.failReads = 1;
            writesAtFailure = b.port.writes().size();
        });
        LogCapture log;
        b.waiter.stopWhen = nullptr;
        b.waiter.message(b.now + TimeValue(20), MsgButtonPressed);  // Close, once the result shows
        EXPECT_EQ(b.run(60), 0);
        EXPECT_FALSE(b.waiter.hitLimit());
        EXPECT_TRUE(b.ui.sawStatus(u"ZRV Upgrade Failed."));
        EXPECT_TRUE(log.has(std::string("upgrade abandoned: ") + row.cause));
        EXPECT_EQ(b.ui.cause().rfind(row.cause, 0), 0u) << b.ui.cause();
        EXPECT_FALSE(b.port.isOpen);
        EXPECT_LE(b.port.writes().size(), writesAtFailure + 1);  // nothing after the failure
        EXPECT_EQ(b.ui.texts(UiMessage::ButtonText).back(), u"Close");
    }
}

TEST(EngineLineFaults, AReadThatTimesOutDuringAnUpgradeIsRetried) {
    // Some drivers end a read that saw no byte in time with an error, not with 0 bytes.
    EngineBench b;
    startUpgrade(b, {.records = 4, .seed = 325}, {}, u"ZRV Upgrade Finished.");
    const auto sent = blocksOf(b.payloads.xgateImage);
    bool failed = false;
    b.onceWhen(failed, [&b] { return b.sim->summary().records >= 1; }, [&b](TimeValue) {
        b.port.failReadKind = ErrorKind::Io;
        b.port.failReads = 3;
    });
    LogCapture log;
    b.run(60);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(b.ui.sawStatus(u"ZRV Upgrade Finished.")) << log.text();
    EXPECT_EQ(b.sim->records(), sent);
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::ClockFinished);
}

TEST(EngineLineFaults, FailedReadWhileIdentifiedIsRetried) {
    EngineBench b;
    fill(b.payloads.xgateImage, 1, 330, "F2.20");
    b.attachSim({});
    bool failed = false;
    double failedAt = 0;
    b.waiter.tick = [&](TimeValue t) {
        b.sim->tick(seconds(t));
        b.flushSim(t);
        if (!failed && !b.link.clockVersion().empty() && b.link.state() == LinkState::Idle) {
            failed = true;
            failedAt = seconds(t);
            b.port.failReads = 1;
            b.waiter.input(t + TimeValue(0.01), Bytes{0x55});
        }
    };
    b.waiter.stopWhen = [&] { return failed && seconds(b.now) > failedAt + 2; };
    b.run(30);
    ASSERT_TRUE(failed);
    EXPECT_EQ(b.port.failReads, 0);
    EXPECT_TRUE(b.port.isOpen);
    EXPECT_TRUE(b.port.readPending);  // a new read was started
    EXPECT_EQ(b.ui.texts(UiMessage::StatusText).back(), u"Target COM1 (F2.20)");
}

TEST(EngineLoop, MessageRetrievalErrorEndsTheRunWithMinusOne) {
    EngineBench b;
    b.waiter.failTake = true;
    b.waiter.message(b.now + TimeValue(0.3), MsgButtonPressed);
    EXPECT_EQ(b.run(10), -1);
    EXPECT_FALSE(b.waiter.hitLimit());
}

TEST(EngineLoop, WaitFailureIsLoggedAndEndsTheRun) {
    EngineBench b;
    b.waiter.stopWhen = [] { return true; };
    LogCapture log;
    EXPECT_EQ(b.run(10), -1);  // a failed wait is no orderly end
    EXPECT_TRUE(log.has("Wait FAILED."));
}

// Each wait of a running upgrade that the clock's contract leaves open ends within its bound,
// with the phase's failure text and a log line that names the bound.
TEST(EngineBounds, EveryStalledWaitEndsWithItsFailure) {
    enum Payload { Clock, Gps, Combined };
    struct Row {
        const char* name;
        Payload payload;
        std::function<void(SimConfig&)> fault;
        const char16_t* text;
        const char* cause;  // logged, and carried by the outcome to the front ends
        double minSeconds, maxSeconds;  // from the start of the upgrade to the failure
        bool exitSent;
        // Reads that bring no data, several a second (a device server's telnet traffic alone):
        // they are no sign of life from the clock.
        bool emptyReads = false;
    };
    const Row rows[] = {
        {"boot loader stops in record 2", Clock, [](SimConfig& c) { c.muteAfterByte = 21 + 1042 + 300; },
         u"ZRV Upgrade Failed.", "no reply to record 2 within 5 s", 5.0, 6.5, false},
        {"boot loader stops in record 2 while the line brings reads without data", Clock,
         [](SimConfig& c) { c.muteAfterByte = 21 + 1042 + 300; }, u"ZRV Upgrade Failed.",
         "no reply to record 2 within 5 s", 5.0, 6.5, false, true},
        {"boot loader chatters after record 2 and never acknowledges it", Clock,
         [](SimConfig& c) { c.chatterRecord = 2; }, u"ZRV Upgrade Failed.", "no reply to record 2 within 5 s", 5.0,
         6.5, false},
        {"receiver stops in block 6", Gps, [](SimConfig& c) { c.muteAfterByte = 16 + 5 * 133 + 50; },
         u"GPS Upgrade Failed.", "block 6 refused 10 times in a row (no reply within 10 s)", 100.0, 104.0, true},
        {"receiver refuses block 3 for good", Gps, [](SimConfig& c) { c.nakBlock = 3, c.nakCount = -1; },
         u"GPS Upgrade Failed.", "block 3 refused 10 times in a row (NAK)", 1.0, 4.0, true},
        {"no confirmation line", Gps, [](SimConfig& c) { c.confirmNever = true; }, u"GPS Upgrade Failed.",
         "no confirmation within 30 s of the end of transmission", 30.0, 34.0, true},
        {"clock does not come back from its reboot", Combined, [](SimConfig& c) { c.muteAfterReboot = true; },
         u"GPS Upgrade Failed.", "neither the clock nor its GPS receiver answered within 60 s after the reboot wait",
         72.5, 75.0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineBench b;
        SimConfig c;
        c.rebootSeconds = 2;
        row.fault(c);
        startUpgrade(b, {.records = row.payload != Gps ? 3u : 0u, .gpsBlocks = row.payload != Clock ? 10u : 0u, .seed = 400},
                     c, row.text);
        const auto records = blocksOf(b.payloads.xgateImage);
        const auto blocks = blocksOf(b.payloads.gpsImage);
        if (row.emptyReads)
            for (int i = 1; i <= 120; ++i) b.waiter.input(b.now + TimeValue(0.25 * i), {});
        LogCapture log;
        b.run(400);
        ASSERT_FALSE(b.waiter.hitLimit());
        EXPECT_TRUE(b.ui.sawStatus(row.text));
        EXPECT_TRUE(log.has(std::string("upgrade abandoned: ") + row.cause));
        EXPECT_EQ(b.ui.cause(), row.cause);
        const auto ended = b.ui.events(EngineEvent::Kind::Ended);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].cause, row.cause);
        const double took = seconds(b.now) - (row.payload == Gps ? firstWrite(b, gpsStart) : firstWrite(b, clockStart));
        EXPECT_GE(took, row.minSeconds);
        EXPECT_LE(took, row.maxSeconds);
        EXPECT_EQ(b.ui.texts(UiMessage::ButtonText).back(), u"Close");
        EXPECT_EQ(!b.port.writes().empty() && b.port.writes().back() == transferExit, row.exitSent);
        // What the clock took is a prefix of what was sent: nothing that differs.
        const auto& got = b.sim->records();
        ASSERT_LE(got.size(), records.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), records.begin()));
        const auto& gotBlocks = b.sim->gpsBlocks();
        ASSERT_LE(gotBlocks.size(), blocks.size());
        EXPECT_TRUE(std::equal(gotBlocks.begin(), gotBlocks.end(), blocks.begin()));
    }
}

TEST(EngineBounds, UnansweredBlockIsSentAgainAfterTenSeconds) {
    EngineBench b;
    fill(b.payloads.gpsImage, 5, 420, "1.50");
    b.attachSim({});
    // The receiver misses the first copy of block 3 entirely.
    bool dropped = false;
    auto device = b.waiter.device;
    b.waiter.device = [&, device](const Bytes& bytes, int speed, TimeValue t) {
        if (!dropped && bytes.size() == 133 && bytes[1] == 3) {
            dropped = true;
            return;
        }
        device(bytes, speed, t);
    };
    pressOnceIdentified(b, u"GPS Upgrade Finished.");
    LogCapture log;
    b.run(120);
    EXPECT_TRUE(b.ui.sawStatus(u"GPS Upgrade Finished."));
    EXPECT_TRUE(log.has("block 3 refused (no reply within 10 s) 1/10"));
    EXPECT_EQ(b.sim->gpsBlocks(), blocksOf(b.payloads.gpsImage));
    double first = -1, second = -1;
    for (const auto& [t, w] : b.waiter.writeLog) {
        if (w.size() != 133 || w[1] != 3) continue;
        (first < 0 ? first : second) = seconds(t);
    }
    EXPECT_NEAR(second - first, 10.0, 0.25);
}

TEST(EngineLineFaults, ALineThatCannotBeSwitchedEndsTheUpgrade) {
    // The port refuses the switch to 115200 bit/s (for the boot loader, for the GPS transfer).
    for (const bool gps : {false, true}) {
        SCOPED_TRACE(gps ? "GPS" : "clock");
        EngineBench b;
        const char16_t* failed = gps ? u"GPS Upgrade Failed." : u"ZRV Upgrade Failed.";
        startUpgrade(b, {.records = gps ? 0u : 3u, .gpsBlocks = gps ? 3u : 0u, .seed = 430}, {}, failed);
        bool armed = false;
        // The upgrade command is out: the next line change is refused.
        b.onceWhen(
            armed,
            [&b] {
                const LinkState s = b.link.state();
                return s != LinkState::AwaitClockVersion && s != LinkState::AwaitGpsVersion && s != LinkState::Idle;
            },
            [&b](TimeValue) { b.port.failConfigure = 1; });
        LogCapture log;
        b.run(30);
        EXPECT_TRUE(b.ui.sawStatus(failed));
        EXPECT_TRUE(log.has("upgrade abandoned: cannot switch the line to the transfer speed (115200 bit/s): "
                            "Failed to set comm device state: "));
        EXPECT_FALSE(b.port.isOpen);  // a port whose line cannot be set is closed
        EXPECT_EQ(b.ui.texts(UiMessage::ButtonText).back(), u"Close");
    }
}

// With verifyClock (the Linux tool) a clock upgrade waits for the reboot and asks the clock again.
TEST(EngineVerify, TheClockIsAskedAgainAfterItsReboot) {
    struct Row {
        const char* name;
        std::function<void(SimConfig&)> clock;
        UpgradeOutcome outcome;
        const char16_t* report;
        const char* verified;  // the version the Ended event carries
        double minSeconds, maxSeconds;  // from the last record to the result
    };
    const Row rows[] = {
        {"runs the new version", [](SimConfig& c) { c.afterRebootMajor = 0xF2, c.afterRebootMinor = 30; },
         UpgradeOutcome::ClockFinished, u"Clock now runs F2.30", "F2.30", 12.5, 13.5},
        {"still runs the old one", [](SimConfig&) {}, UpgradeOutcome::ClockNotConfirmed, u"Clock runs F2.20, not F2.30",
         "F2.20", 12.5, 13.5},
        {"does not come back", [](SimConfig& c) { c.muteAfterReboot = true; }, UpgradeOutcome::ClockNotConfirmed,
         nullptr, "", 72.5, 73.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineBench b({u"COM1"}, [](EngineOptions& o) { o.verifyClock = true; });
        fill(b.payloads.xgateImage, 2, 450, "F2.30");
        SimConfig c;
        c.rebootSeconds = 2;
        row.clock(c);
        b.attachSim(c);
        pressOnceIdentified(b, u"never");
        b.waiter.stopWhen = [&b] { return b.ui.outcome() != UpgradeOutcome::None; };
        b.run(200);
        EXPECT_EQ(b.ui.outcome(), row.outcome);
        EXPECT_TRUE(b.ui.sawStatus(u"Waiting for reboot."));
        EXPECT_TRUE(b.ui.sawStatus(u"Checking the clock's version..."));
        if (row.report != nullptr) {
            EXPECT_TRUE(b.ui.sawStatus(row.report));
        }
        // No GPS upgrade follows: the title stays the clock's, and the button never offers a
        // start again (only the identification's "Ok", then "Close").
        for (const auto& title : b.ui.texts(UiMessage::TitleText)) EXPECT_EQ(title, u"Upgrade ZRV (New F2.30).");
        EXPECT_EQ(b.ui.texts(UiMessage::ButtonText), (std::vector<std::u16string>{u"Ok", u"Close"}));
        EXPECT_EQ(b.ui.events(EngineEvent::Kind::Identified).size(), 1u);
        const auto ended = b.ui.events(EngineEvent::Kind::Ended);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].verifiedVersion, row.verified);
        const double took = seconds(b.now) - lastRecordChunk(b);
        EXPECT_GE(took, row.minSeconds);
        EXPECT_LE(took, row.maxSeconds);
        EXPECT_GT(countWrites(b, clockQuery, lastRecordChunk(b)), 0u);
    }
}

// With verifyClock a combined upgrade asks the clock before its receiver after the reboot, so that
// the cause names the part that stayed silent, and a clock back on another version than it was
// sent is not confirmed: its receiver (reached through it) is then left alone. The desktop tool
// asks only the receiver.
TEST(EngineVerify, ACombinedUpgradeChecksTheClockBeforeItsReceiverAfterTheReboot) {
    const auto takes = [](SimConfig& c) { c.afterRebootMajor = 0xF2, c.afterRebootMinor = 30; };
    struct Row {
        const char* name;
        std::function<void(SimConfig&)> clock;
        bool verify;
        UpgradeOutcome outcome;
        const char* cause;
        const char* verified;  // the version the Ended event carries
    };
    const Row rows[] = {
        {"both come back", takes, true, UpgradeOutcome::GpsFinished, "", "F2.30"},
        {"the clock comes back on its old version", [](SimConfig&) {}, true, UpgradeOutcome::ClockNotConfirmed,
         "after the reboot the clock runs F2.20, not F2.30; the GPS upgrade was not started", "F2.20"},
        {"the clock does not come back", [](SimConfig& c) { c.muteAfterReboot = true; }, true,
         UpgradeOutcome::GpsFailed,
         "the clock did not answer within 60 s after the reboot wait, so the GPS upgrade was not started", ""},
        {"the receiver does not", [takes](SimConfig& c) { takes(c), c.receiverMuteAfterReboot = true; }, true,
         UpgradeOutcome::GpsFailed, "the GPS receiver did not answer within 60 s after the reboot wait (the clock did)",
         "F2.30"},
        {"the desktop tool, the clock on its old version", [](SimConfig&) {}, false, UpgradeOutcome::GpsFinished, "",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineBench b({u"COM1"}, [&row](EngineOptions& o) { o.verifyClock = row.verify; });
        fill(b.payloads.xgateImage, 2, 470, "F2.30");
        fill(b.payloads.gpsImage, 3, 480, "1.60");
        SimConfig c;
        c.rebootSeconds = 2;
        row.clock(c);
        b.attachSim(c);
        pressOnceIdentified(b, u"never");
        b.waiter.stopWhen = [&b] { return b.ui.outcome() != UpgradeOutcome::None; };
        b.run(200);
        EXPECT_EQ(b.ui.outcome(), row.outcome);
        EXPECT_EQ(b.ui.cause(), row.cause);
        const auto ended = b.ui.events(EngineEvent::Kind::Ended);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].verifiedVersion, row.verified);
        // The clock is asked after its reboot when its version is checked.
        EXPECT_EQ(countWrites(b, clockQuery, lastRecordChunk(b)) > 0, row.verify);
        if (row.outcome == UpgradeOutcome::GpsFinished) {
            EXPECT_EQ(b.sim->gpsBlocks(), blocksOf(b.payloads.gpsImage));
        } else {
            EXPECT_EQ(countWrites(b, gpsStart), 0u);
            EXPECT_TRUE(b.sim->gpsBlocks().empty());
        }
        if (row.outcome == UpgradeOutcome::ClockNotConfirmed) {
            EXPECT_TRUE(b.ui.sawStatus(u"Clock runs F2.20, not F2.30"));
            EXPECT_TRUE(b.ui.sawStatus(u"ZRV Upgrade Not Confirmed."));
            EXPECT_FALSE(b.ui.sawStatus(u"GPS Upgrade Finished."));
        }
    }
}

// Where the front end names the command that finishes an upgrade left in the boot loader, a
// failure among the records names it; before the clock's key came, the clock only may wait there.
TEST(EngineVerify, AFailureInTheBootLoaderNamesTheNextStep) {
    struct Row {
        const char* name;
        std::function<void(SimConfig&)> clock;
        bool named;  // the front end gave the command
        const char* cause;
    };
    const Row rows[] = {
        {"echo differs", [](SimConfig& c) { c.echoFaultRecord = 2, c.echoFaultByte = 9; }, true,
         "the boot loader's echo of record 2 differs from what was sent; the clock waits in its boot loader: run "
         "zrvupdate --recover --port COM1 clock.qor"},
        {"boot loader falls silent", [](SimConfig& c) { c.muteAfterByte = 21 + 1042 + 300; }, true,
         "no reply to record 2 within 5 s; the clock waits in its boot loader: run zrvupdate --recover --port COM1 "
         "clock.qor"},
        {"echo differs, the desktop tool", [](SimConfig& c) { c.echoFaultRecord = 2, c.echoFaultByte = 9; }, false,
         "the boot loader's echo of record 2 differs from what was sent"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineBench b({u"COM1"}, [&row](EngineOptions& o) {
            if (row.named)
                o.recoverCommand = [](const std::string& port) {
                    return "zrvupdate --recover --port " + port + " clock.qor";
                };
        });
        fill(b.payloads.xgateImage, 3, 490, "F2.30");
        SimConfig c;
        row.clock(c);
        b.attachSim(c);
        pressOnceIdentified(b, u"never");
        b.waiter.stopWhen = [&b] { return b.ui.outcome() != UpgradeOutcome::None; };
        b.run(60);
        EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::ClockFailed);
        EXPECT_EQ(b.ui.cause(), row.cause);
    }
}

TEST(EngineVerify, ALineThatCannotGoBackToTheUserSpeedLeavesTheClockUnconfirmed) {
    EngineBench b({u"COM1"}, [](EngineOptions& o) { o.verifyClock = true; });
    fill(b.payloads.xgateImage, 2, 460, "F2.30");
    b.attachSim({});
    pressOnceIdentified(b, u"never");
    b.waiter.stopWhen = [&b] { return b.ui.outcome() != UpgradeOutcome::None; };
    bool refused = false;
    b.onceWhen(refused, [&b] { return b.sim->summary().records >= 2; }, [&b](TimeValue) { b.port.failConfigure = 1; });
    b.run(60);
    ASSERT_TRUE(refused);
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::ClockNotConfirmed);
    EXPECT_TRUE(b.ui.sawStatus(u"ZRV Upgrade Not Confirmed."));
    EXPECT_FALSE(b.ui.sawStatus(u"GPS Upgrade Failed."));
    EXPECT_EQ(b.ui.cause().rfind("cannot switch the line to the user speed (9600 bit/s)", 0), 0u) << b.ui.cause();
}

// A press of the button (or settings applied) while an upgrade runs, while the clock reboots, or
// after the result, never starts another upgrade.
TEST(EngineButtons, APressDuringAnUpgradeOrAfterItsResultStartsNothing) {
    struct Row {
        const char* name;
        bool gps;                                   // a combined upgrade (else the clock only)
        std::function<bool(EngineBench&)> when;     // the moment of the press
        uint32_t message;
    };
    const Row rows[] = {
        {"press during the records", false, [](EngineBench& b) { return b.sim->summary().records >= 1; },
         MsgButtonPressed},
        {"press during the reboot wait", true,
         [](EngineBench& b) { return b.engine.phase() == EnginePhase::RebootWait; }, MsgButtonPressed},
        {"settings during the search after the reboot", true,
         [](EngineBench& b) { return b.engine.phase() == EnginePhase::AfterReboot; },
         MsgSettingsApplied},
        {"settings after the result", false, [](EngineBench& b) { return b.ui.outcome() != UpgradeOutcome::None; },
         MsgSettingsApplied},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineBench b;
        SimConfig c;
        c.rebootSeconds = 2;
        startUpgrade(b, {.records = 3, .gpsBlocks = row.gps ? 4u : 0u, .seed = 470}, c, u"never");
        b.waiter.stopWhen = nullptr;
        bool pressed = false;
        TimeValue pressedAt;
        b.onceWhen(pressed, [&] { return row.when(b); }, [&](TimeValue t) {
            pressedAt = t;
            b.settings.portName = u"COM1";  // what the settings dialog writes before it posts
            b.waiter.message(t, row.message);
        });
        b.waiter.stopWhen = [&] {
            return pressed && b.ui.outcome() != UpgradeOutcome::None && seconds(b.now) > seconds(pressedAt) + 20;
        };
        b.run(300);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(b.ui.outcome(), row.gps ? UpgradeOutcome::GpsFinished : UpgradeOutcome::ClockFinished);
        EXPECT_EQ(b.sim->summary().bootRequests, 1);
        EXPECT_EQ(countWrites(b, clockStart), 1u);
        EXPECT_EQ(countWrites(b, gpsStart), row.gps ? 1u : 0u);
        for (const auto& m : b.ui.messages) EXPECT_NE(m.kind, UiMessage::OpenSettings);
    }
}

// What the front ends act on arrives as values: progress in bytes of the payload the clock
// asked for, every retry with its count, and the cause with the outcome.
TEST(EngineEvents, ProgressCountsTheBytesOfThePayloadTheClockAskedFor) {
    EngineBench b;  // an archive with both clock variants; the clock takes 515-byte records
    SimConfig c;
    c.xgate = false;
    c.rebootSeconds = 2;
    startUpgrade(b, {.records = 4, .nonXgateRecords = 3, .gpsBlocks = 5, .seed = 500}, c, u"GPS Upgrade Finished.");
    b.run(300);
    ASSERT_TRUE(b.ui.sawStatus(u"GPS Upgrade Finished."));
    std::map<EngineEvent::Transfer, std::vector<uint64_t>> done;
    std::map<EngineEvent::Transfer, uint64_t> total;
    for (const auto& e : b.ui.events(EngineEvent::Kind::TransferStarted)) total[e.transfer] = e.bytesTotal;
    for (const auto& e : b.ui.events(EngineEvent::Kind::Progress)) {
        done[e.transfer].push_back(e.bytesDone);
        EXPECT_EQ(e.bytesTotal, total[e.transfer]);
    }
    EXPECT_EQ(total[EngineEvent::Transfer::Clock], 3u * 515);
    EXPECT_EQ(done[EngineEvent::Transfer::Clock], (std::vector<uint64_t>{515, 1030, 1545}));
    EXPECT_EQ(total[EngineEvent::Transfer::Gps], 5u * 128);
    EXPECT_EQ(done[EngineEvent::Transfer::Gps].back(), 5u * 128);
    const auto ended = b.ui.events(EngineEvent::Kind::Ended);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].outcome, UpgradeOutcome::GpsFinished);
    EXPECT_EQ(ended[0].cause, "");
    // The events carry the blocks too, as the window's bar has them just before: a front end
    // reading only the events shows what the window shows.
    uint32_t range = 0, position = 0;
    size_t progressEvents = 0;
    for (const UiMessage& m : b.ui.messages) {
        if (m.kind == UiMessage::ProgressRange) range = m.value;
        if (m.kind == UiMessage::ProgressPosition) position = m.value;
        if (m.kind != UiMessage::Event) continue;
        const EngineEvent& e = *m.event;
        if (e.kind != EngineEvent::Kind::Progress && e.kind != EngineEvent::Kind::TransferStarted) continue;
        ++progressEvents;
        EXPECT_EQ(e.blocksTotal + 1, range);
        EXPECT_EQ(e.blocksDone, position);
    }
    EXPECT_EQ(progressEvents, 2u + 3u + 6u);  // each transfer's start, 3 records, 5 blocks and the end
}

TEST(EngineEvents, EveryRetryIsToldWithItsCount) {
    EngineBench b;
    SimConfig c;
    c.nakBlock = 3;
    c.nakCount = 2;
    startUpgrade(b, {.gpsBlocks = 5, .seed = 530}, c, u"GPS Upgrade Finished.");
    b.run(120);
    ASSERT_TRUE(b.ui.sawStatus(u"GPS Upgrade Finished."));
    std::vector<std::string> retries;
    for (const auto& e : b.ui.events(EngineEvent::Kind::Retrying)) retries.push_back(e.text);
    EXPECT_EQ(retries, (std::vector<std::string>{"block 3 refused (NAK), sent again (2 of 10)",
                                                 "block 3 refused (NAK), sent again (3 of 10)"}));
}

// A wait that ran out is told as a retry in its own words (not as a refusal), with its count.
TEST(EngineEvents, ARetryAfterATimeOutSaysSo) {
    using Lost = std::function<bool(const Bytes&)>;
    const struct {
        const char* name;
        bool clock;
        int withheldKeys;
        Lost lost;  // the one write the clock does not hear
        std::vector<std::string> retries;
        const char16_t* result;
    } cases[] = {
        {"the first copy of block 3 is lost", false, 0,
         [](const Bytes& w) { return w.size() == 133 && w[1] == 3; },
         {"no reply to block 3, sent again (2 of 10)"}, u"GPS Upgrade Finished."},
        {"the first end of transmission is lost", false, 0,
         [](const Bytes& w) { return w == Bytes{0x04}; },
         {"no reply to end of transmission, sent again (2 of 10)"}, u"GPS Upgrade Finished."},
        {"the boot loader leaves two requests unanswered", true, 2, nullptr,
         {"no key from the boot loader: asking the boot loader again",
          "no key from the boot loader: asking the boot loader again"},
         u"ZRV Upgrade Finished."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineBench b;
        if (c.clock) fill(b.payloads.xgateImage, 2, 560, "F2.20");
        else fill(b.payloads.gpsImage, 4, 570, "1.50");
        SimConfig config;
        config.withholdKey = c.withheldKeys;
        b.attachSim(config);
        if (c.lost) {
            auto device = b.waiter.device;
            b.waiter.device = [dropped = false, device, lost = c.lost](const Bytes& bytes, int speed,
                                                                      TimeValue t) mutable {
                if (!dropped && lost(bytes)) {
                    dropped = true;
                    return;
                }
                device(bytes, speed, t);
            };
        }
        pressOnceIdentified(b, c.result);
        b.run(120);
        ASSERT_TRUE(b.ui.sawStatus(c.result));
        std::vector<std::string> retries;
        for (const auto& e : b.ui.events(EngineEvent::Kind::Retrying)) retries.push_back(e.text);
        EXPECT_EQ(retries, c.retries);
    }
}

TEST(EngineEvents, APortThatDoesNotOpenSaysWhy) {
    EngineBench b({u"COM1", u"COM2"});
    fill(b.payloads.xgateImage, 1, 540, "F2.20");
    b.port.openable = {u"COM2"};
    b.attachSim({});
    b.waiter.stopWhen = [&b] { return !b.ui.events(EngineEvent::Kind::Identified).empty(); };
    b.run(10);
    const auto notOpened = b.ui.events(EngineEvent::Kind::PortNotOpened);
    ASSERT_FALSE(notOpened.empty());
    EXPECT_EQ(notOpened[0].port, "COM1");
    EXPECT_EQ(notOpened[0].status.kind(), ErrorKind::NotFound);
    EXPECT_EQ(notOpened[0].status.message(), "no such port");
    const auto identified = b.ui.events(EngineEvent::Kind::Identified);
    ASSERT_EQ(identified.size(), 1u);
    EXPECT_EQ(identified[0].port, "COM2");
    EXPECT_FALSE(identified[0].clockVersion.empty());

    // The port chosen in the settings: its failure is not dropped.
    EngineBench s({u"COM1"});
    fill(s.payloads.xgateImage, 1, 550, "F2.20");
    s.port.openable = {u"COM1"};
    bool applied = false;
    s.onceWhen(applied, [&s] { return s.now > TimeValue(1000, 100000000); }, [&s](TimeValue t) {
        s.settings.portName = u"COM7";  // what the settings dialog writes before it posts
        s.waiter.message(t, MsgSettingsApplied);
    });
    s.waiter.stopWhen = [&s] { return s.now > TimeValue(1001, 0); };
    s.run(10);
    bool named = false;
    for (const auto& e : s.ui.events(EngineEvent::Kind::PortNotOpened)) named = named || e.port == "COM7";
    EXPECT_TRUE(named);
    EXPECT_TRUE(s.ui.sawStatus(u"Skipping (COM7)..."));
}

TEST(EngineLineFaults, AReadThatCannotStartOnALostLineEndsTheUpgradeAtOnce) {
    EngineBench b;
    startUpgrade(b, {.records = 6, .seed = 560}, {}, u"ZRV Upgrade Failed.");
    bool lost = false;
    TimeValue lostAt;
    b.onceWhen(lost, [&b] { return b.sim->summary().records >= 2; }, [&](TimeValue t) {
        lostAt = t;
        b.port.failStartRead = true;
    });
    b.run(60);
    ASSERT_TRUE(lost);
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::ClockFailed);
    EXPECT_EQ(b.ui.cause(), "line lost: read failed: hang-up");
    EXPECT_LT(seconds(b.now) - seconds(lostAt), 1.0);  // not left to the 5 s bound
}
