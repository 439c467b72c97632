// The engine's whole state machine in simulated time against the simulated clock.
#include <gtest/gtest.h>
#include <algorithm>
#include "engine_harness.h"
#include "base/text.h"
#include "log_capture.h"
#include "protocol/protocol_bytes.h"

using Bytes = std::vector<uint8_t>;


TEST(EngineScan, SecondOfThreePortsAnswers) {
    EngineBench b({u"COM1", u"COM2", u"COM3"});
    fill(b.payloads.xgateImage, 2, 1, "F2.20");
    b.port.openable = {u"COM1", u"COM2", u"COM3"};
    b.attachSim({});
    b.simPort = u"COM2";
    b.waiter.stopWhen = [&b] { return !b.link.clockVersion().empty() && b.link.state() == LinkState::Idle; };
    b.run(30);
    const auto status = b.ui.texts(UiMessage::StatusText);
    ASSERT_GE(status.size(), 3u);
    EXPECT_EQ(status[0], u"Scanning (COM1)...");
    EXPECT_EQ(status[1], u"Scanning (COM2)...");
    EXPECT_EQ(status.back(), u"Target COM2 (F2.20)");
    EXPECT_EQ(b.ui.texts(UiMessage::ButtonText).back(), u"Ok");
    EXPECT_EQ(b.ui.texts(UiMessage::TitleText).back(), u"Upgrade ZRV (New F2.20).");
    EXPECT_TRUE(b.port.isOpen);
    EXPECT_EQ(b.port.openName, u"COM2");
    EXPECT_FALSE(b.engine.state().scan.probeDeadline.isSet());
    EXPECT_EQ(b.engine.phase(), EnginePhase::Ready);
    EXPECT_EQ(b.engine.currentPort(), u"COM2");
}

TEST(EngineScan, UnopenablePortsAreSkippedAndTheScanCycles) {
    EngineBench b({u"COM1", u"COM2"});
    b.port.openable = {u"COM2"};
    // No payload: ports are opened but nothing is sent.
    b.waiter.stopWhen = [&b] { return b.ui.texts(UiMessage::StatusText).size() >= 4; };
    b.run(30);
    const auto status = b.ui.texts(UiMessage::StatusText);
    EXPECT_EQ(status, (std::vector<std::u16string>{u"Skipping (COM1)...", u"Scanning (COM2)...", u"Skipping (COM1)...",
                                                   u"Scanning (COM2)..."}));
    EXPECT_TRUE(b.port.written().empty());
}

TEST(EngineScan, IdentifiesByGpsVersionWithOnlyAGpsPayload) {
    EngineBench b;
    fill(b.payloads.gpsImage, 3, 1, "1.50");
    SimConfig c;
    c.gpsVersion = "0142";
    b.attachSim(c);
    b.waiter.stopWhen = [&b] { return !b.link.gpsVersion().empty() && b.link.state() == LinkState::Idle; };
    b.run(30);
    EXPECT_EQ(b.link.gpsVersion(), "01.42");
    EXPECT_EQ(b.ui.texts(UiMessage::StatusText).back(), u"Target COM1 (01.42)");
    const Bytes written = b.port.written();
    ASSERT_GE(written.size(), 8u);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 8), (Bytes{0x10, 0x07, 0x50, 0x71, 0x02, 0x23, 0x0D, 0x0A}));
}

TEST(EngineClock, XgateUpgradeWithRetriedBootKey) {
    EngineBench b;
    fill(b.payloads.xgateImage, 5, 10, "F2.20");
    const auto sent = blocksOf(b.payloads.xgateImage);
    SimConfig c;
    c.withholdKey = 2;
    b.attachSim(c);
    pressOnceIdentified(b, u"ZRV Upgrade Finished.");
    LogCapture log;
    b.run(60);
    EXPECT_EQ(b.sim->records(), sent);
    EXPECT_EQ(b.sim->summary().bootRequests, 3);
    EXPECT_TRUE(b.payloads.xgateImage.empty());  // cleared after the last record
    EXPECT_EQ(b.ui.values(UiMessage::ProgressRange), (std::vector<uint32_t>{6}));
    EXPECT_EQ(b.ui.values(UiMessage::ProgressPosition).back(), 5u);
    EXPECT_TRUE(b.ui.sawStatus(u"Please Wait..."));
    EXPECT_EQ(b.ui.texts(UiMessage::ButtonText).back(), u"Close");
    EXPECT_EQ(b.port.speed, 115200);  // the port stays fast
    // Speeds: open at 9600, then fast / user for each withheld key, then fast for good.
    EXPECT_EQ(speeds(b.port), (std::vector<int>{9600, 115200, 9600, 115200, 9600, 115200}));
    EXPECT_TRUE(log.has("upgrade result:ZRV Upgrade Finished."));
    EXPECT_TRUE(log.has("send upgrade start"));
}

TEST(EngineClock, NonXgateRecordsAndTheExactFrames) {
    EngineBench b;
    fill(b.payloads.nonXgateImage, 3, 20, "E1.13");
    const auto sent = blocksOf(b.payloads.nonXgateImage);
    SimConfig c;
    c.xgate = false;
    b.attachSim(c);
    pressOnceIdentified(b, u"ZRV Upgrade Finished.");
    b.run(60);
    EXPECT_EQ(b.sim->records(), sent);
    // Every record frame left in paced chunks of at most 128 bytes.
    Bytes all = b.port.written();
    Bytes frame = {'@', '@', 'B', 'D'};
    frame.insert(frame.end(), sent[0].begin(), sent[0].end());
    for (int x : {0x0D, 0x0A, 0x40, 0x40, 0x42, 0x57}) frame.push_back(static_cast<uint8_t>(x));
    frame.insert(frame.end(), sent[0].begin(), sent[0].begin() + 3);
    frame.push_back(0x0D);
    frame.push_back(0x0A);
    EXPECT_NE(std::search(all.begin(), all.end(), frame.begin(), frame.end()), all.end());
    for (const auto& w : b.port.writes()) EXPECT_LE(w.size(), 133u);
}

TEST(EngineClock, EchoFailureStopsTheUpgrade) {
    EngineBench b;
    fill(b.payloads.xgateImage, 4, 30, "F2.20");
    SimConfig c;
    c.echoFaultRecord = 2;
    c.echoFaultByte = 100;
    b.attachSim(c);
    pressOnceIdentified(b, u"ZRV Upgrade Failed.");
    b.run(60);
    EXPECT_EQ(b.sim->records().size(), 1u);
    EXPECT_EQ(b.link.echoFailures(), 1);
    EXPECT_EQ(b.payloads.xgateImage.count(), 4u);  // not cleared
    // No third record was queued.
    const Bytes all = b.port.written();
    const std::string text(all.begin(), all.end());
    size_t frames = 0;
    for (size_t at = text.find("@@BD"); at != std::string::npos; at = text.find("@@BD", at + 1)) ++frames;
    EXPECT_EQ(frames, 2u);
}

TEST(EngineGps, TransferWithNakCanAndWrappingBlockNumbers) {
    EngineBench b;
    fill(b.payloads.gpsImage, 300, 40, "1.50");
    const auto sent = blocksOf(b.payloads.gpsImage);
    SimConfig c;
    c.nakBlock = 7;
    c.nakCount = 2;
    c.canBlock = 260;
    b.attachSim(c);
    pressOnceIdentified(b, u"GPS Upgrade Finished.");
    LogCapture log;
    b.run(600);
    EXPECT_EQ(b.sim->gpsBlocks(), sent);
    EXPECT_TRUE(b.ui.sawStatus(u"GPS Transfer Finished."));
    EXPECT_TRUE(log.has("no more gps data to send: await confirmation"));
    EXPECT_EQ(b.ui.values(UiMessage::ProgressRange).back(), 301u);
    EXPECT_EQ(b.ui.values(UiMessage::ProgressPosition).back(), 300u);
    EXPECT_EQ(b.port.speed, 9600);  // back at the user speed
    EXPECT_EQ(b.link.state(), LinkState::Idle);
}

TEST(EngineGps, RestartedReceiverAndFailedConfirmation) {
    for (int variant = 0; variant < 2; ++variant) {
        EngineBench b;
        fill(b.payloads.gpsImage, 10, 50, "1.50");
        SimConfig c;
        if (variant == 0) c.restartBlock = 4;
        else c.confirmFail = true;
        b.attachSim(c);
        pressOnceIdentified(b, u"GPS Upgrade Failed.");
        b.run(120);
        EXPECT_TRUE(b.ui.sawStatus(u"GPS Upgrade Failed.")) << variant;
        EXPECT_EQ(b.link.state(), LinkState::GpsTransferExit);
        const Bytes exit = {0x40, 0x40, 0x50, 0x75, 0x78, 0x5D, 0x0D, 0x0A};
        EXPECT_EQ(b.port.writes().back(), exit);
    }
}

TEST(EngineGps, NakAndCanAnsweringTheEndOfTransmission) {
    EngineBench b;
    fill(b.payloads.gpsImage, 2, 60, "1.50");
    b.attachSim({});
    // Replies to EOT are scripted: NAK, then CAN (a restart from block 1), then ACK.
    int eots = 0;
    auto simDevice = b.waiter.device;
    b.waiter.device = [&, simDevice](const Bytes& bytes, int speed, TimeValue t) {
        if (bytes == Bytes{0x04} && eots < 2) {
            b.waiter.input(t + TimeValue(0.001), Bytes{static_cast<uint8_t>(eots++ == 0 ? 0x15 : 0x18)});
            return;
        }
        simDevice(bytes, speed, t);
    };
    pressOnceIdentified(b, u"never");
    const Bytes eot = {0x04};
    // Stops once the engine has answered the second scripted reply.
    b.waiter.stopWhen = [&] {
        const auto writes = b.port.writes();
        const auto second = std::find(std::find(writes.begin(), writes.end(), eot) + 1, writes.end(), eot);
        return second != writes.end() && second + 1 != writes.end();
    };
    b.run(120);
    EXPECT_EQ(eots, 2);
    const auto writes = b.port.writes();
    const auto first = std::find(writes.begin(), writes.end(), eot);
    ASSERT_NE(first, writes.end());
    ASSERT_NE(first + 1, writes.end());
    EXPECT_EQ(*(first + 1), eot);  // NAK: the end of transmission again
    ASSERT_NE(first + 2, writes.end());
    EXPECT_EQ((first + 2)->size(), 133u);  // CAN: block 1 again
    EXPECT_EQ((*(first + 2))[1], 1);
    EXPECT_EQ(b.engine.state().transfer.number, 1);
}

TEST(EngineCombined, RebootWaitThenGpsWithoutAPress) {
    EngineBench b;
    fill(b.payloads.xgateImage, 3, 70, "F2.20");
    fill(b.payloads.gpsImage, 5, 80, "1.50");
    const auto records = blocksOf(b.payloads.xgateImage);
    const auto blocks = blocksOf(b.payloads.gpsImage);
    SimConfig c;
    c.rebootSeconds = 3;
    b.attachSim(c);
    pressOnceIdentified(b, u"GPS Upgrade Finished.");
    b.run(120);
    EXPECT_EQ(b.sim->records(), records);
    EXPECT_EQ(b.sim->gpsBlocks(), blocks);
    EXPECT_TRUE(b.ui.sawStatus(u"Waiting for reboot."));
    EXPECT_EQ(b.ui.texts(UiMessage::TitleText).front(), u"Combined Upgrade (ZRV F2.20, GPS 1.50).");
    // The receiver's answer after the reboot started its upgrade: no new identification.
    EXPECT_EQ(b.ui.events(EngineEvent::Kind::Identified).size(), 1u);
    EXPECT_EQ(b.ports.count(), 1u);
    // The button is disabled at the start of each upgrade and again during the reboot wait.
    size_t disabled = 0;
    for (const auto& m : b.ui.messages)
        if (m.kind == UiMessage::ButtonEnabled && m.value == 0) ++disabled;
    EXPECT_GE(disabled, 2u);
}

TEST(EngineClose, DuringGpsTransferExitsHalfASecondLater) {
    // The transfer ends alike for both closes; this one also says where.
    EngineBench b({u"COM1"}, [](EngineOptions& o) { o.closeAfterRecordWithCause = true; });
    fill(b.payloads.gpsImage, 200, 90, "1.50");
    b.attachSim({});
    pressOnceIdentified(b, u"never");
    b.waiter.stopWhen = nullptr;
    bool closed = false;
    TimeValue closedAt;
    b.onceWhen(closed, [&b] { return b.sim->summary().blocks >= 20; }, [&](TimeValue t) {
        closedAt = t;
        b.waiter.message(t, MsgDialogClosed);
    });
    EXPECT_EQ(b.run(600), 0);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(b.waiter.hitLimit());
    // The run ended from the transfer's exit.
    const std::vector<EngineEvent> phases = b.ui.events(EngineEvent::Kind::PhaseChanged);
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[phases.size() - 2].from, EnginePhase::GpsTransfer);
    EXPECT_EQ(phases[phases.size() - 2].phase, EnginePhase::Ending);
    EXPECT_EQ(phases.back().phase, EnginePhase::Ended);
    const Bytes exit = {0x40, 0x40, 0x50, 0x75, 0x78, 0x5D, 0x0D, 0x0A};
    EXPECT_EQ(b.port.writes().back(), exit);
    EXPECT_GE((b.now - closedAt).toMilliseconds(), 500);
    EXPECT_LE((b.now - closedAt).toMilliseconds(), 800);
    EXPECT_EQ(b.port.speed, 9600);
    // The front ends learn where the transfer was left: the last block sent.
    int blockInFlight = 0;
    for (const Bytes& w : b.port.writes())
        if (w.size() == 133 && w[0] == 0x01 && w[2] == 0xFF - w[1]) blockInFlight = w[1];
    EXPECT_GT(blockInFlight, 20);
    const auto ended = b.ui.events(EngineEvent::Kind::Ended);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].outcome, UpgradeOutcome::Closed);
    EXPECT_EQ(ended[0].cause, "ended by the user at GPS block " + std::to_string(blockInFlight) +
                                  " of 200; the receiver was told to leave the transfer");
    EXPECT_EQ(b.ui.texts(UiMessage::StatusText).back(), interruptedText);  // no "Please Wait..." left standing
}

// A press while the receiver is told to leave the transfer (after a close) starts nothing: the run
// ends as the close asked.
TEST(EngineClose, APressWhileTheTransferIsLeftStartsNothing) {
    EngineBench b;
    fill(b.payloads.gpsImage, 200, 95, "1.50");
    b.attachSim({});
    pressOnceIdentified(b, u"never");
    b.waiter.stopWhen = nullptr;
    bool closed = false;
    TimeValue closedAt;
    b.onceWhen(closed, [&b] { return b.sim->summary().blocks >= 5; }, [&](TimeValue t) {
        closedAt = t;
        b.waiter.message(t, MsgDialogClosed);
        b.waiter.message(t + TimeValue(0.1), MsgButtonPressed);
    });
    LogCapture log;
    EXPECT_EQ(b.run(60), 0);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(b.waiter.hitLimit());
    EXPECT_TRUE(log.has("button ignored: the run is ending"));
    const Bytes gpsStart = {0x10, 0x07, 0x50, 0x75, 0x67, 0x42, 0x0D, 0x0A};
    const Bytes exit = {0x40, 0x40, 0x50, 0x75, 0x78, 0x5D, 0x0D, 0x0A};
    const auto writes = b.port.writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), gpsStart), 1);
    EXPECT_EQ(writes.back(), exit);
    EXPECT_GE((b.now - closedAt).toMilliseconds(), 500);
    EXPECT_LE((b.now - closedAt).toMilliseconds(), 800);
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::Closed);
}

TEST(EngineClose, DuringClockUpgradeEndsAtOnce) {
    EngineBench b;
    fill(b.payloads.xgateImage, 10, 100, "F2.20");
    b.attachSim({});
    pressOnceIdentified(b, u"never");
    b.waiter.stopWhen = nullptr;
    size_t writesAtClose = 0;
    bool closed = false;
    b.onceWhen(closed, [&b] { return b.sim->summary().records >= 2; }, [&](TimeValue t) {
        writesAtClose = b.port.writes().size();
        b.waiter.message(t, MsgDialogClosed);
    });
    EXPECT_EQ(b.run(600), 0);
    EXPECT_FALSE(b.waiter.hitLimit());
    EXPECT_LE(b.port.writes().size(), writesAtClose + 1);  // at most a paced chunk already due
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::Closed);
    EXPECT_EQ(b.ui.cause(), "");  // the window's close: no cause, as it always was
    EXPECT_FALSE(b.ui.sawStatus(interruptedText));  // nor a status of its own
}

// The terminal's way: the record in flight at a close is answered first, so the boot loader is
// never left inside a record, and nothing follows it.
TEST(EngineClose, TheRecordInFlightIsAnsweredBeforeTheEnd) {
    EngineBench b({u"COM1"}, [](EngineOptions& o) { o.closeAfterRecordWithCause = true; });
    fill(b.payloads.xgateImage, 10, 100, "F2.20");
    b.attachSim({});
    pressOnceIdentified(b, u"never");
    b.waiter.stopWhen = nullptr;
    bool closed = false;
    int recordsAtClose = 0;
    // Within the third record: part of it is on the line, the rest still to go.
    b.onceWhen(closed, [&b] { return b.sim->summary().records == 2 && b.link.unsent() > 0; }, [&](TimeValue t) {
        recordsAtClose = b.sim->summary().records;
        b.waiter.message(t, MsgDialogClosed);
    });
    EXPECT_EQ(b.run(600), 0);
    EXPECT_FALSE(b.waiter.hitLimit());
    ASSERT_TRUE(closed);
    EXPECT_EQ(recordsAtClose, 2);
    EXPECT_EQ(b.sim->summary().records, 3);
    // Three whole record frames, not a byte of a fourth.
    EXPECT_EQ(b.sim->summary().echoBytes, 3L * static_cast<long>(wire::recordFrameSize(wire::xgateRecordSize)));
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::Closed);
    EXPECT_EQ(b.ui.cause(),
              "ended by the user after record 3 of 10; the clock waits in its boot loader (-r finishes the upgrade)");
    EXPECT_EQ(b.ui.texts(UiMessage::StatusText).back(), interruptedText);
}

// A record in flight at a close that gets no answer ends by its own bound.
TEST(EngineClose, ARecordInFlightWithoutAnAnswerEndsByItsBound) {
    EngineBench b({u"COM1"}, [](EngineOptions& o) { o.closeAfterRecordWithCause = true; });
    fill(b.payloads.xgateImage, 10, 100, "F2.20");
    SimConfig c;
    c.muteAfterByte = 1500;  // the query, the commands and the first record frame, then part of the second
    b.attachSim(c);
    pressOnceIdentified(b, u"never");
    b.waiter.stopWhen = nullptr;
    bool closed = false;
    b.onceWhen(closed, [&b] { return b.sim->summary().records == 1 && b.link.unsent() > 0; },
               [&](TimeValue t) { b.waiter.message(t, MsgDialogClosed); });
    EXPECT_EQ(b.run(600), 0);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(b.waiter.hitLimit());
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::ClockFailed);
    EXPECT_EQ(b.ui.cause(), "no reply to record 2 within 5 s");
}

// A query asks the clock and then its receiver; a receiver that stays silent leaves the clock
// identified without it.
TEST(EngineScan, AskingBothVersions) {
    for (const bool receiverAnswers : {true, false}) {
        SCOPED_TRACE(receiverAnswers ? "receiver answers" : "receiver silent");
        EngineBench b({u"COM1"},
                      [](EngineOptions& o) { o.askBothVersions = BothVersions::Always; });  // and no payload at all
        if (receiverAnswers) {
            SimConfig c;
            c.gpsVersion = "0142";
            b.attachSim(c);
        } else {
            b.waiter.device = [&b](const Bytes& bytes, int, TimeValue t) {
                if (bytes.size() > 4 && bytes[3] == 'v') b.waiter.input(t + TimeValue(0.01), {0x40, 0x40, 0x50, 0x76, 0xF2, 0x14, 0xC0, 0x0D, 0x0A});
            };
        }
        b.waiter.stopWhen = [&b] { return !b.ui.events(EngineEvent::Kind::Identified).empty(); };
        b.run(30);
        const auto identified = b.ui.events(EngineEvent::Kind::Identified);
        ASSERT_EQ(identified.size(), 1u);
        EXPECT_EQ(identified[0].clockVersion, "F2.20");
        EXPECT_EQ(identified[0].gpsVersion, receiverAnswers ? "01.42" : "");
        EXPECT_EQ(b.ui.events(EngineEvent::Kind::PortOpened).size(), 1u);  // asked on one opening
    }
}

TEST(EngineButtons, PauseSettingsAndUnavailableData) {
    EngineBench b({u"COM1"});
    b.port.openable = {u"COM9"};  // the scan finds nothing
    fill(b.payloads.xgateImage, 2, 110, "F2.20");
    b.attachSim({});
    b.waiter.message(b.now + TimeValue(1.0), MsgButtonPressed);
    b.waiter.stopWhen = [&b] { return b.ui.sawStatus(u"ZRV Upgrade Finished."); };
    bool applied = false;
    b.onceWhen(applied, [&b] { return b.engine.phase() == EnginePhase::Paused; }, [&b](TimeValue t) {
        b.settings.portName = u"COM9";  // what the settings dialog writes before it posts
        b.waiter.message(t + TimeValue(0.5), MsgSettingsApplied);
    });
    LogCapture log;
    b.run(120);
    EXPECT_TRUE(applied);
    bool openSettings = false;
    for (const auto& m : b.ui.messages) openSettings = openSettings || m.kind == UiMessage::OpenSettings;
    EXPECT_TRUE(openSettings);
    EXPECT_TRUE(b.engine.recover());
    EXPECT_EQ(b.engine.currentPort(), u"COM9");
    EXPECT_TRUE(log.has("serial speed 9600"));
    EXPECT_TRUE(b.ui.sawStatus(u"ZRV Upgrade Finished."));  // started without identification
    EXPECT_EQ(b.ui.events(EngineEvent::Kind::Ended).at(0).port, "COM9");
    EXPECT_EQ(b.sim->summary().versionQueries, 0);

    EngineBench none;
    none.waiter.message(none.now + TimeValue(0.1), MsgSettingsApplied);
    none.settings.portName = u"COM1";
    none.waiter.stopWhen = [&none] { return none.ui.outcome() != UpgradeOutcome::None; };
    none.run(10);
    EXPECT_TRUE(none.ui.sawStatus(u"Upgrade Data Unavailable"));
    EXPECT_EQ(none.ui.texts(UiMessage::ButtonText).back(), u"Close");
}

// The terminal's settings ask the port they name, at their line, before anything is written
// blind: a clock there is identified (and the button upgrades it as any clock found), a silent
// port or one that does not open leaves the settings wanted again, with nothing sent.
TEST(EngineButtons, SettingsProbeAsksThePortGivenFirst) {
    const struct {
        const char* name;
        std::u16string port;
        uint32_t speed;
        EngineEvent::Kind says;
        EnginePhase phase;
    } cases[] = {
        {"a clock answers", u"COM9", 9600, EngineEvent::Kind::Identified, EnginePhase::Ready},
        {"the clock runs at another speed", u"COM9", 19200, EngineEvent::Kind::PortSilent, EnginePhase::Paused},
        {"the port does not open", u"COM7", 9600, EngineEvent::Kind::PortNotOpened, EnginePhase::Paused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineBench b({u"COM1"});
        b.port.openable = {u"COM9"};  // the scan finds nothing
        fill(b.payloads.xgateImage, 2, 110, "F2.30");
        b.attachSim({});
        b.simPort = u"COM9";
        b.waiter.message(b.now + TimeValue(1.0), MsgButtonPressed);
        bool asked = false;
        b.onceWhen(asked, [&b] { return b.engine.phase() == EnginePhase::Paused; }, [&b, &c](TimeValue t) {
            b.settings.portName = c.port;  // what the prompt writes before it posts
            b.settings.speed = c.speed;
            b.waiter.message(t + TimeValue(0.5), MsgProbeSettings);
        });
        const auto said = [&b, &c] {
            std::vector<EngineEvent> out;
            for (const EngineEvent& e : b.ui.events(c.says))
                if (e.port == utf16ToUtf8(c.port)) out.push_back(e);
            return out;
        };
        b.waiter.stopWhen = [&b, &said] {
            return !said().empty() && b.link.state() == LinkState::Idle && b.engine.phase() != EnginePhase::Scanning;
        };
        LogCapture log;
        b.run(30);
        ASSERT_TRUE(asked);
        EXPECT_EQ(said().size(), 1u);
        EXPECT_EQ(b.engine.phase(), c.phase);
        EXPECT_FALSE(b.engine.recover());
        EXPECT_EQ(b.engine.currentPort(), c.port);
        EXPECT_TRUE(log.has("asking " + utf16ToUtf8(c.port) + " at " + std::to_string(c.speed) + " bit/s"));
        EXPECT_EQ(b.sim->summary().versionQueries, c.says == EngineEvent::Kind::Identified ? 1 : 0);
        EXPECT_EQ(log.has("no clock answered on COM9 within 0.5 s"), c.says == EngineEvent::Kind::PortSilent);
        if (c.says == EngineEvent::Kind::PortSilent) {
            EXPECT_GT(b.sim->summary().noiseIn, 0);  // asked, at 19200
        }
        EXPECT_EQ(b.sim->summary().bootRequests, 0);  // nothing written blind
        EXPECT_EQ(b.port.isOpen, c.phase == EnginePhase::Ready);
    }

    // The clock found by the settings is upgraded as one the scan found: identified first.
    EngineBench b({u"COM1"});
    b.port.openable = {u"COM9"};
    fill(b.payloads.xgateImage, 2, 110, "F2.30");
    b.attachSim({});
    b.waiter.message(b.now + TimeValue(1.0), MsgButtonPressed);
    bool asked = false;
    b.onceWhen(asked, [&b] { return b.engine.phase() == EnginePhase::Paused; }, [&b](TimeValue t) {
        b.settings.portName = u"COM9";
        b.waiter.message(t + TimeValue(0.5), MsgProbeSettings);
        b.waiter.message(t + TimeValue(2.0), MsgButtonPressed);
    });
    b.waiter.stopWhen = [&b] { return b.ui.outcome() != UpgradeOutcome::None; };
    b.run(120);
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::ClockFinished);
    EXPECT_EQ(b.ui.events(EngineEvent::Kind::Identified).at(0).port, "COM9");
    EXPECT_FALSE(b.engine.recover());
}

TEST(EngineButtons, ClosableButtonEndsTheThread) {
    EngineBench b;  // nothing to send: the result offers Close
    b.settings.portName = u"COM1";
    b.waiter.message(b.now + TimeValue(0.1), MsgSettingsApplied);
    b.waiter.message(b.now + TimeValue(0.3), MsgButtonPressed);
    EXPECT_EQ(b.run(10), 0);
    EXPECT_FALSE(b.waiter.hitLimit());
    EXPECT_EQ(b.ui.texts(UiMessage::ButtonText).back(), u"Close");
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::DataUnavailable);
    EXPECT_EQ(b.ui.cause(), "no upgrade data is loaded for this clock");
}

// A port silent to the version query is asked once a run for a boot loader, at the fast speed. A
// clock found there is held ready in recover mode, and the start sends it the whole image; the
// silent port is never asked again.
TEST(EngineScan, FindsAClockLeftInItsBootLoaderAndFinishesIt) {
    const auto bootRequests = [](const ScriptWaiter& w) {
        size_t n = 0;
        const Bytes request(wire::bootRequest.begin(), wire::bootRequest.end());
        for (const auto& [at, bytes] : w.writeLog) n += bytes == request ? 1 : 0;
        return n;
    };
    {
        EngineBench b({u"COM1", u"COM2"}, [](EngineOptions& o) { o.findBootLoader = true; });
        fill(b.payloads.xgateImage, 2, 1, "F2.30");
        b.port.openable = {u"COM1", u"COM2"};
        b.waiter.stopWhen = [&b] { return b.ui.texts(UiMessage::StatusText).size() >= 6; };  // three passes
        b.run(60);
        EXPECT_EQ(bootRequests(b.waiter), 2u);  // once on each port
        EXPECT_TRUE(b.ui.events(EngineEvent::Kind::InBootLoader).empty());
    }
    EngineBench b({u"COM1", u"COM2"}, [](EngineOptions& o) { o.findBootLoader = true; });
    fill(b.payloads.xgateImage, 3, 1, "F2.30");
    const std::vector<Bytes> expected = blocksOf(b.payloads.xgateImage);  // the upgrade releases them
    b.port.openable = {u"COM1", u"COM2"};
    SimConfig c;
    c.startInBootLoader = true;
    c.expectRecords = 3;
    b.attachSim(c);
    b.simPort = u"COM2";
    bool pressed = false;
    b.onceWhen(pressed, [&b] { return b.engine.phase() == EnginePhase::Ready; },
               [&b](TimeValue t) { b.waiter.message(t, MsgButtonPressed); });
    b.waiter.stopWhen = [&b] { return b.ui.sawStatus(u"ZRV Upgrade Finished."); };
    b.run(120);
    const auto found = b.ui.events(EngineEvent::Kind::InBootLoader);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, "COM2");
    EXPECT_TRUE(found[0].xgate);
    EXPECT_TRUE(b.engine.recover());
    EXPECT_EQ(b.sim->records(), expected);
    EXPECT_EQ(b.ui.outcome(), UpgradeOutcome::ClockFinished);
}
