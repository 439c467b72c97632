// The simulated clock's logic, driven with the tool's own frames.
#include <gtest/gtest.h>
#include <cstring>
#include "fake_comm_device.h"
#include "payload/scramble.h"
#include "protocol/device_link.h"
#include "sim_clock.h"

using Bytes = std::vector<uint8_t>;

namespace {
// The tool's side: a DeviceLink on a fake port whose writes are handed to the simulator.
struct Bench {
    FakeCommDevice port;
    DeviceLink link{port};
    SimClock sim;
    double t = 0;
    explicit Bench(SimConfig c = {}) : sim(std::move(c)) {}

    // Hands what the tool wrote to the device at the given host speed.
    void deliver(uint32_t speed) {
        const Bytes bytes = port.written();
        port.clearEvents();
        sim.receive(bytes.data(), bytes.size(), speed, t);
    }
    // The clock upgrade command at the user speed, then the boot request at the fast one.
    void askForBootKey() {
        link.startClockUpgrade();
        deliver(9600);
        link.requestBoot();
        deliver(115200);
    }
    // What the device sent, as long as it was sent at the host's speed.
    Bytes collect(uint32_t hostSpeed) {
        Bytes out;
        for (auto& o : sim.output())
            if (o.speed == hostSpeed) out.insert(out.end(), o.bytes.begin(), o.bytes.end());
        sim.output().clear();
        return out;
    }
    // The last reply the link completed in the bytes; none when there was none.
    LinkEvent parse(const Bytes& bytes) {
        const uint8_t* cursor = bytes.data();
        LinkEvent last;
        while (cursor < bytes.data() + bytes.size())
            if (LinkEvent e = link.parse(cursor, static_cast<uint32_t>(bytes.data() + bytes.size() - cursor))) last = e;
        return last;
    }
};
}  // namespace

TEST(SimClock, AnswersVersionQueriesAtTheUserSpeedOnly) {
    SimConfig config;
    config.clockMajor = 0xE1;
    config.clockMinor = 13;
    config.gpsVersion = "0150";
    Bench b(config);
    b.link.queryClockVersion();
    b.deliver(9600);
    EXPECT_TRUE(b.parse(b.collect(9600)));
    EXPECT_EQ(b.link.clockVersion(), "E1.13");
    b.link.queryGpsVersion();
    b.deliver(9600);
    EXPECT_TRUE(b.parse(b.collect(9600)));
    EXPECT_EQ(b.link.gpsVersion(), "01.50");
    b.link.queryClockVersion();
    b.deliver(115200);  // wrong speed: noise
    EXPECT_TRUE(b.collect(9600).empty());
    EXPECT_EQ(b.sim.summary().noiseIn, 7);
}

TEST(SimClock, BootLoaderEchoesRecordsAndRebuildsTheImage) {
    SimConfig config;
    config.withholdKey = 1;
    config.expectRecords = 2;
    Bench b(config);
    b.link.startClockUpgrade();
    b.deliver(9600);
    EXPECT_EQ(b.sim.mode(), SimClock::Mode::BootRequest);
    b.link.requestBoot();
    b.deliver(115200);
    EXPECT_TRUE(b.collect(115200).empty());  // the first request is withheld
    b.link.requestBoot();
    b.deliver(115200);
    const LinkEvent key = b.parse(b.collect(115200));
    EXPECT_EQ(key.kind, LinkEvent::Kind::BootKey);
    EXPECT_EQ(key.recordSize, 1027);
    for (int r = 0; r < 2; ++r) {
        Bytes record(1027);
        record[0] = static_cast<uint8_t>(0x11 * (r + 1));
        record[1] = 0xFE;
        record[2] = static_cast<uint8_t>(0x80 + 4 * r);
        for (int i = 3; i < 1027; ++i) record[i] = static_cast<uint8_t>(i + r);
        Bytes plain = record;
        scrambleBlock(record.data(), record.size());
        ASSERT_TRUE(b.link.queueRecord(record.data(), 1027));
        while (b.link.unsent() > 0) b.link.sendPaced();
        b.deliver(115200);
        EXPECT_EQ(b.parse(b.collect(115200)).kind, LinkEvent::Kind::RecordAcked);
        const uint32_t address = 0xFE0000u | static_cast<uint32_t>(plain[2]) << 8;
        ASSERT_EQ(b.sim.clockImage().count(address), 1u);
        EXPECT_EQ(b.sim.clockImage().at(address), Bytes(plain.begin() + 3, plain.end()));
        EXPECT_EQ(b.sim.records()[static_cast<size_t>(r)], record);
    }
    EXPECT_EQ(b.sim.mode(), SimClock::Mode::Rebooting);
    EXPECT_EQ(b.sim.summary().bootRequests, 2);
    EXPECT_EQ(b.sim.summary().echoBytes, 2 * 1042);
    b.t = 10;
    b.sim.tick(b.t);
    EXPECT_EQ(b.sim.mode(), SimClock::Mode::Normal);
}

// A key lost on the way (the host was still switching its speed): the host asks again, and the
// boot loader answers with the key alone, the request not echoed as the start of a record.
TEST(SimClock, ABootRequestAgainIsAnsweredWithTheKeyAlone) {
    Bench b;
    b.askForBootKey();
    b.collect(115200);  // lost
    ASSERT_EQ(b.sim.mode(), SimClock::Mode::BootRecords);
    b.t = 1.0;
    b.askForBootKey();
    const Bytes reply = b.collect(115200);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "@@Bx\r\n");
    EXPECT_EQ(b.sim.summary().bootRequests, 2);
    EXPECT_EQ(b.sim.summary().echoBytes, 0);
}

// A host that lost its line mid-record (an adapter pulled out) comes back with a boot request:
// the boot loader drops the partial frame and answers with its key.
TEST(SimClock, ABootRequestWithinACutRecordFrameIsAnswered) {
    Bench b;
    b.askForBootKey();
    ASSERT_EQ(b.parse(b.collect(115200)).kind, LinkEvent::Kind::BootKey);
    Bytes record(1027, 0x5A);
    ASSERT_TRUE(b.link.queueRecord(record.data(), 1027));
    while (b.link.unsent() > 0) b.link.sendPaced();
    Bytes partial = b.port.written();
    partial.resize(300);
    b.port.clearEvents();
    b.sim.receive(partial.data(), partial.size(), 115200, b.t);
    b.collect(115200);  // the echo
    b.t += 1;  // the adapter is plugged in again
    b.askForBootKey();  // the upgrade command is noise to a boot loader at the fast speed
    EXPECT_EQ(b.parse(b.collect(115200)).kind, LinkEvent::Kind::BootKey);
    EXPECT_EQ(b.sim.summary().bootRequests, 2);
    EXPECT_TRUE(b.sim.records().empty());
}

TEST(SimClock, EchoFaultIsSeenByTheTool) {
    SimConfig config;
    config.echoFaultRecord = 1;
    config.echoFaultByte = 5;
    config.xgate = false;
    Bench b(config);
    b.askForBootKey();
    const LinkEvent key = b.parse(b.collect(115200));
    EXPECT_EQ(key.clock, ClockKind::NonXgate);
    EXPECT_EQ(key.recordSize, 515);
    const Bytes record(515, 0x42);
    ASSERT_TRUE(b.link.queueRecord(record.data(), 515));
    while (b.link.unsent() > 0) b.link.sendPaced();
    b.deliver(115200);
    const Bytes echo = b.collect(115200);
    const uint8_t* cursor = echo.data();
    EXPECT_EQ(b.link.parse(cursor, static_cast<uint32_t>(echo.size())).kind, LinkEvent::Kind::EchoMismatch);
    EXPECT_EQ(cursor - echo.data(), 5);
    EXPECT_EQ(b.link.echoFailures(), 1);
}

// A clock whose records were cut stays in its boot loader however long the line is quiet: it
// answers no version query, only a boot request (with its key), and takes the whole image again
// (the next run's own link); the echo fault that cut it strikes once. One started there behaves
// the same.
TEST(SimClock, ACutUpgradeLeavesTheClockInItsBootLoader) {
    const auto lastEvent = [](DeviceLink& link, const Bytes& bytes) {
        const uint8_t* cursor = bytes.data();
        LinkEvent last;
        while (cursor < bytes.data() + bytes.size())
            if (LinkEvent e = link.parse(cursor, static_cast<uint32_t>(bytes.data() + bytes.size() - cursor))) last = e;
        return last.kind;
    };
    // A record as a run's link sends it; cut: only its first bytes reach the clock (the tool
    // stops at the wrong echo).
    const auto sendRecord = [&lastEvent](Bench& b, DeviceLink& link, uint8_t fill, size_t cut = 0) {
        const Bytes record(1027, fill);
        EXPECT_TRUE(link.queueRecord(record.data(), 1027));
        while (link.unsent() > 0) link.sendPaced();
        Bytes sent = b.port.written();
        if (cut > 0) sent.resize(cut);
        b.port.clearEvents();
        b.sim.receive(sent.data(), sent.size(), 115200, b.t);
        return lastEvent(link, b.collect(115200));
    };
    for (const bool startThere : {false, true}) {
        SCOPED_TRACE(startThere ? "started in its boot loader" : "records cut by an echo fault");
        SimConfig config;
        config.startInBootLoader = startThere;
        config.echoFaultRecord = startThere ? 0 : 2;
        config.echoFaultByte = 10;
        config.expectRecords = 2;
        Bench b(config);
        if (!startThere) {
            DeviceLink cutRun(b.port);
            cutRun.startClockUpgrade();
            b.deliver(9600);
            cutRun.requestBoot();
            b.deliver(115200);
            ASSERT_EQ(lastEvent(cutRun, b.collect(115200)), LinkEvent::Kind::BootKey);
            ASSERT_EQ(sendRecord(b, cutRun, 0x31), LinkEvent::Kind::RecordAcked);
            ASSERT_EQ(sendRecord(b, cutRun, 0x32, 300), LinkEvent::Kind::EchoMismatch);
        }
        b.t += 60;  // long quiet: no reboot
        b.sim.tick(b.t);
        b.link.queryClockVersion();
        b.deliver(9600);
        EXPECT_TRUE(b.collect(9600).empty());
        b.link.requestBoot();
        b.deliver(115200);
        EXPECT_EQ(b.parse(b.collect(115200)).kind, LinkEvent::Kind::BootKey);
        b.t += 60;  // the key came, no record yet: still no reboot
        b.sim.tick(b.t);
        EXPECT_EQ(b.sim.mode(), SimClock::Mode::BootRecords);
        b.askForBootKey();
        ASSERT_EQ(b.parse(b.collect(115200)).kind, LinkEvent::Kind::BootKey);
        EXPECT_EQ(sendRecord(b, b.link, 0x41), LinkEvent::Kind::RecordAcked);
        EXPECT_EQ(sendRecord(b, b.link, 0x42), LinkEvent::Kind::RecordAcked);
        EXPECT_EQ(b.sim.mode(), SimClock::Mode::Rebooting);  // two records of this session
        EXPECT_EQ(b.sim.records().size(), startThere ? 2u : 3u);  // the cut record is not among them
    }
}

TEST(SimClock, XmodemReceiverWithFaults) {
    SimConfig config;
    config.nakBlock = 2;
    config.nakCount = 1;
    Bench b(config);
    b.link.startGpsUpgrade();
    b.deliver(9600);
    EXPECT_EQ(b.sim.mode(), SimClock::Mode::GpsOffer);
    b.t = 1.0;
    b.sim.tick(b.t);
    EXPECT_TRUE(b.collect(9600).empty());  // 'C' is sent at 115200
    b.t = 2.0;
    b.sim.tick(b.t);
    b.link.awaitXmodemStart();
    EXPECT_EQ(b.parse(b.collect(115200)).kind, LinkEvent::Kind::XmodemStart);
    std::vector<Bytes> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(Bytes(128, static_cast<uint8_t>(i + 1)));
    auto sendBlock = [&](int n) {
        b.link.sendXmodemBlock(n, blocks[static_cast<size_t>(n - 1)].data());
        b.deliver(115200);
        const LinkEvent e = b.parse(b.collect(115200));
        EXPECT_EQ(e.kind, LinkEvent::Kind::XmodemReply);
        return e.reply;
    };
    EXPECT_EQ(sendBlock(1), XmodemReply::Ack);
    EXPECT_EQ(sendBlock(1), XmodemReply::Ack);  // duplicate: ACK, not stored
    EXPECT_EQ(sendBlock(2), XmodemReply::Nak);  // injected NAK
    EXPECT_EQ(sendBlock(2), XmodemReply::Ack);
    // A corrupted block is NAKed.
    b.link.sendXmodemBlock(3, blocks[2].data());
    Bytes wire = b.port.written();
    b.port.clearEvents();
    wire[50] ^= 1;
    b.sim.receive(wire.data(), wire.size(), 115200, b.t);
    EXPECT_EQ(b.parse(b.collect(115200)).reply, XmodemReply::Nak);
    EXPECT_EQ(sendBlock(3), XmodemReply::Ack);
    b.link.sendEndOfTransfer();
    b.deliver(115200);
    const Bytes reply = b.collect(115200);
    const uint8_t* cursor = reply.data();
    const LinkEvent ack = b.link.parse(cursor, static_cast<uint32_t>(reply.size()));
    EXPECT_EQ(ack.reply, XmodemReply::Ack);
    b.link.awaitConfirmation();
    const LinkEvent confirmation = b.parse(Bytes(cursor, reply.data() + reply.size()));
    EXPECT_EQ(confirmation.kind, LinkEvent::Kind::Confirmation);
    EXPECT_TRUE(confirmation.confirmedOk);
    EXPECT_EQ(b.sim.gpsBlocks(), blocks);
    EXPECT_EQ(b.sim.summary().duplicates, 1);
    EXPECT_EQ(b.sim.summary().naks, 2);
    EXPECT_EQ(b.sim.summary().sessions, 1);
}

// A receiver whose sender went away mid-transfer (an adapter pulled out) gives the transfer up
// after a silence, as an XMODEM receiver does, and the clock answers again; until then it waits.
TEST(SimClock, AReceiverLeftMidTransferGivesUpAfterASilence) {
    Bench b;
    b.link.startGpsUpgrade();
    b.deliver(9600);
    b.t = 2.0;
    b.sim.tick(b.t);
    b.link.awaitXmodemStart();
    ASSERT_EQ(b.parse(b.collect(115200)).kind, LinkEvent::Kind::XmodemStart);
    const Bytes block(128, 9);
    b.link.sendXmodemBlock(1, block.data());
    b.deliver(115200);
    ASSERT_EQ(b.parse(b.collect(115200)).reply, XmodemReply::Ack);
    b.t = 2.0 + 11.0;  // a sender would have sent the block again by now
    b.sim.tick(b.t);
    EXPECT_EQ(b.sim.mode(), SimClock::Mode::GpsTransfer);
    b.t = 2.0 + 15.0;
    b.sim.tick(b.t);
    EXPECT_EQ(b.sim.mode(), SimClock::Mode::Normal);
    b.link.queryGpsVersion();
    b.deliver(9600);
    EXPECT_TRUE(b.parse(b.collect(9600)));
    EXPECT_EQ(b.sim.summary().sessions, 0);  // no upgrade was finished
}

TEST(SimClock, CanRestartAndExit) {
    SimConfig config;
    config.canBlock = 2;
    config.restartBlock = 3;
    config.startInGps = true;
    Bench b(config);
    const Bytes data(128, 7);
    auto reply = [&](int n) {
        b.link.sendXmodemBlock(n, data.data());
        b.deliver(115200);
        return b.parse(b.collect(115200)).reply;
    };
    EXPECT_EQ(reply(1), XmodemReply::Ack);
    EXPECT_EQ(reply(2), XmodemReply::Cancel);  // CAN: start over
    EXPECT_EQ(reply(1), XmodemReply::Ack);
    EXPECT_EQ(reply(2), XmodemReply::Ack);
    EXPECT_EQ(reply(3), XmodemReply::Restart);  // 'C': the receiver restarted
    b.link.exitGpsTransfer();
    b.deliver(115200);
    EXPECT_EQ(b.sim.mode(), SimClock::Mode::Normal);
}

namespace {
// One block of firmware data that begins with text.
Bytes firmwareData(size_t size, const std::string& text) {
    Bytes data(size, 0xFF);  // erased flash around the text
    std::copy(text.begin(), text.end(), data.begin());
    return data;
}

// Upgrades the bench's clock with one record holding data, lets it reboot, and asks its version.
std::string clockVersionAfterUpgrade(Bench& b, const Bytes& data, bool xgate) {
    b.askForBootKey();
    b.parse(b.collect(115200));
    Bytes record;
    if (xgate) {
        record = {0x37, 0xFE, 0x80};
        record.insert(record.end(), data.begin(), data.end());
        scrambleBlock(record.data(), record.size());
    } else {
        record = data;
    }
    EXPECT_TRUE(b.link.queueRecord(record.data(), static_cast<uint32_t>(record.size())));
    while (b.link.unsent() > 0) b.link.sendPaced();
    b.deliver(115200);
    EXPECT_EQ(b.parse(b.collect(115200)).kind, LinkEvent::Kind::RecordAcked);
    b.t += 10;
    b.sim.tick(b.t);
    b.link.queryClockVersion();
    b.deliver(9600);
    EXPECT_TRUE(b.parse(b.collect(9600)));
    return b.link.clockVersion();
}

// Transfers one GPS block holding data, ends the transfer and asks the receiver's version.
std::string gpsVersionAfterUpgrade(Bench& b, const Bytes& data) {
    b.link.sendXmodemBlock(1, data.data());
    b.deliver(115200);
    EXPECT_EQ(b.parse(b.collect(115200)).reply, XmodemReply::Ack);
    b.link.sendEndOfTransfer();
    b.deliver(115200);
    b.collect(115200);
    b.link.queryGpsVersion();
    b.deliver(9600);
    EXPECT_TRUE(b.parse(b.collect(9600)));
    return b.link.gpsVersion();
}
}  // namespace

// After its reboot a clock runs the firmware it was sent: the version that firmware names, unless
// it is told to answer another or to stay on its own; firmware that names none leaves it as it was.
TEST(SimClock, AfterItsRebootTheClockRunsTheVersionItWasSent) {
    struct Case {
        const char* what;
        std::string text;  // at the start of the record's data
        bool xgate;
        void (*configure)(SimConfig&);
        const char* expected;
    };
    const auto none = [](SimConfig&) {};
    const Case cases[] = {
        {"XGATE record", "ZRV clock firmware F2.30", true, none, "F2.30"},
        {"non-XGATE record", "ZRV clock firmware E1.14", false, none, "E1.14"},
        {"untagged firmware", "firmware", true, none, "F2.20"},
        {"a tag without a version", "ZRV clock firmware 2.x3", true, none, "F2.20"},
        {"kept", "ZRV clock firmware F2.30", true, [](SimConfig& c) { c.keepVersion = true; }, "F2.20"},
        {"version given", "ZRV clock firmware F2.30", true,
         [](SimConfig& c) { c.afterRebootMajor = 0xF2, c.afterRebootMinor = 25; }, "F2.25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimConfig config;
        config.xgate = c.xgate;
        config.expectRecords = 1;
        c.configure(config);
        Bench b(config);
        EXPECT_EQ(clockVersionAfterUpgrade(b, firmwareData(c.xgate ? 1024 : 515, c.text), c.xgate), c.expected);
        EXPECT_EQ(b.sim.clockVersionText(), c.expected);
    }
}

// A receiver that confirmed its image runs the version the image names (as its four-character
// reply); one that refused it, or was told to keep its own, answers as before.
TEST(SimClock, AReceiverThatConfirmedItsImageRunsItsVersion) {
    struct Case {
        const char* what;
        std::string text;
        void (*configure)(SimConfig&);
        const char* expected;
    };
    const auto none = [](SimConfig&) {};
    const Case cases[] = {
        {"tagged", "ZRV GPS firmware 1.60", none, "01.60"},
        {"four characters", "ZRV GPS firmware 0207", none, "02.07"},
        {"untagged", "GPS firmware", none, "01.50"},
        {"too long to reply", "ZRV GPS firmware 101.6", none, "01.50"},
        {"refused", "ZRV GPS firmware 1.60", [](SimConfig& c) { c.confirmFail = true; }, "01.50"},
        {"kept", "ZRV GPS firmware 1.60", [](SimConfig& c) { c.keepVersion = true; }, "01.50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimConfig config;
        config.startInGps = true;
        c.configure(config);
        Bench b(config);
        EXPECT_EQ(gpsVersionAfterUpgrade(b, firmwareData(128, c.text)), c.expected);
    }
}
