/*
 * Drives a DeviceLink over a fake port and checks both directions: the bytes that commands, record
 * frames and XMODEM blocks write, and the events that parse makes of incoming bytes. What parse
 * recognises depends on the receive state, so a test first sends the command that sets the state
 * and then feeds a reply. Half-received frames and lines stay in the link between calls. A sent
 * record is expected back as an echo, which has to be consumed before its acknowledgement counts.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "fake_comm_device.h"
#include "log_capture.h"
#include "protocol/device_link.h"

using Bytes = std::vector<uint8_t>;

namespace {
using Kind = LinkEvent::Kind;
struct Link {
    // Declared before link, which is built from it; members are initialised in the order of their
    // declaration.
    FakeCommDevice port;
    DeviceLink link{port};
    // The whole event of the latest feed, for the fields that feed's result leaves out, such as
    // confirmedOk, clock, recordSize and reply.
    LinkEvent last;
    // Parses the bytes from the start; returns the event's kind and how many bytes were consumed.
    std::pair<Kind, size_t> feed(const Bytes& bytes) {
        const uint8_t* cursor = bytes.data();
        // parse moves cursor past what it has used, so the distance from the start shows whether
        // it stopped at an event or read on to the end.
        last = link.parse(cursor, static_cast<uint32_t>(bytes.size()));
        return {last.kind, static_cast<size_t>(cursor - bytes.data())};
    }
    // Puts the link into a receive state the way the engine does: by sending the command.
    void await(LinkState state) {
        switch (state) {
            case LinkState::AwaitClockVersion: link.queryClockVersion(); break;
            case LinkState::AwaitGpsVersion: link.queryGpsVersion(); break;
            case LinkState::AwaitBootKey: link.requestBoot(); break;
            case LinkState::AwaitGpsConfirmation: link.awaitConfirmation(); break;
            case LinkState::AwaitXmodemStart: link.awaitXmodemStart(); break;
            case LinkState::AwaitXmodemReply: link.sendEndOfTransfer(); break;
            case LinkState::GpsUpgradeStarting: link.startGpsUpgrade(); break;
            case LinkState::ClockUpgradeStarting: link.startClockUpgrade(); break;
            case LinkState::GpsTransferExit: link.exitGpsTransfer(); break;
            // Takes Idle and the states without a case here. AwaitRecordAck is one of those; tests
            // reach it through queueRecord.
            default: link.setIdle(); break;
        }
        // Drops the command's own bytes so that they don't mix with what the test looks for on the
        // port later.
        port.clearEvents();
    }
};
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Builds a reply as the device sends it: "@@", the payload, the XOR of the payload, CR and LF. For
// P v F2 14 the XOR runs 50, 26, D4, C0, which is the checksum in the hand-written reply below.
Bytes frame(Bytes payload) {
    uint8_t x = 0;
    for (uint8_t b : payload) x ^= b;
    Bytes out = {'@', '@'};
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(x);
    out.push_back(0x0D);
    out.push_back(0x0A);
    return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

TEST(Crc, XmodemCheckValue) {
    const std::string check = "123456789";
    // 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits.
    EXPECT_EQ(crcXmodem(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
    // The CRC starts at 0 and no bytes leave it there; with length 0 the null pointer must not be
    // read.
    EXPECT_EQ(crcXmodem(nullptr, 0), 0);
}

TEST(ClockVersionFrames, ChecksumsAndCarriageReturnsInData) {
    Link t;
    t.await(LinkState::AwaitClockVersion);
    LogCapture log;
    const Bytes reply = {0x40, 0x40, 0x50, 0x76, 0xF2, 0x14, 0xC0, 0x0D, 0x0A};
    EXPECT_EQ(t.feed(reply), std::make_pair(Kind::Version, reply.size()));
    // The major byte is shown in hex and the minor in decimal: F2 and 14 give "F2.20".
    EXPECT_EQ(t.link.clockVersion(), "F2.20");
    // The length runs from P to the CR: neither the "@@" nor the LF is counted.
    EXPECT_EQ(t.link.frameLength(), 6u);
    EXPECT_TRUE(log.has("version(6): 50 76 f2 14 c0 0d"));
    EXPECT_EQ(t.link.state(), LinkState::AwaitClockVersion);  // the parser never changes the state

    const struct {
        uint8_t major, minor;
        const char* version;
    } versions[] = {{0xE1, 13, "E1.13"}, {0x05, 7, "5.7"}, {0xF2, 0x0D, "F2.13"}};
    // In two of these rows the minor byte is 13, the same value as CR. The checksum follows it
    // instead of an LF, so it must be kept as data and not end the frame.
    for (const auto& v : versions) {
        EXPECT_EQ(t.feed(frame({'P', 'v', v.major, v.minor})).first, Kind::Version);
        EXPECT_EQ(t.link.clockVersion(), v.version);
    }
    // A checksum byte of 0x0D ends the frame there, fails and is dropped.
    StreamCapture out(std::cout);
    EXPECT_EQ(t.feed({'@', '@', 'P', 'v', 0x59, 0x72, 0x0D, 0x0A}).first, Kind::None);  // P^v^0x59^0x72 = 0x0D
    // The dropped frame leaves the version from the last row of the loop in place.
    EXPECT_EQ(t.link.clockVersion(), "F2.13");
    EXPECT_EQ(out.text(), std::string("cs mismatch \x0D\n"));
}

TEST(ClockVersionFrames, FramingRecovers) {
    Link t;
    t.await(LinkState::AwaitClockVersion);
    const Bytes body = frame({'P', 'v', 0xE1, 13});
    const Bytes tail(body.begin() + 2, body.end());
    EXPECT_EQ(t.feed(text("@x") + body).first, Kind::Version);  // a stray byte between '@'s
    StreamCapture out(std::cout);
    const Bytes other = frame({'P', 'v', 0xA2, 1});
    // The same frame without its "@@", to see whether the parser takes a payload with no start
    // before it.
    const Bytes otherTail(other.begin() + 2, other.end());
    EXPECT_EQ(t.feed(text("@@@") + otherTail).first, Kind::None);  // the third '@' is payload
    // The extra '@' enters the XOR as 0x40, so the checksum can't match and the earlier version
    // stays.
    EXPECT_EQ(t.link.clockVersion(), "E1.13");
    EXPECT_EQ(t.feed(otherTail).first, Kind::None);  // after a mismatch a full "@@" is needed
    EXPECT_EQ(t.feed(other).first, Kind::Version);
    EXPECT_EQ(t.link.clockVersion(), "A2.1");
    // Two replies in one chunk: one event, the second version stays.
    EXPECT_EQ(t.feed(frame({'P', 'v', 0xF2, 20}) + frame({'P', 'v', 0xF3, 1})), std::make_pair(Kind::Version, size_t{18}));
    // A frame of four payload bytes is 9 bytes long, so the 18 consumed are both frames. A version
    // reply doesn't stop the parse, unlike a boot key, which leaves the bytes after it unread.
    EXPECT_EQ(t.link.clockVersion(), "F3.1");
    // Split across calls.
    const Bytes whole = frame({'P', 'v', 0xA1, 2});
    // The cut falls after "@@Pv". The link has to hold this part, because the second call brings
    // neither the start nor the type again.
    EXPECT_EQ(t.feed(Bytes(whole.begin(), whole.begin() + 4)).first, Kind::None);
    EXPECT_EQ(t.feed(Bytes(whole.begin() + 4, whole.end())).first, Kind::Version);
    EXPECT_EQ(t.link.clockVersion(), "A1.2");
}

TEST(GpsVersionFrames, OnlyTheGpsReplyCounts) {
    Link t;
    t.await(LinkState::AwaitGpsVersion);
    // This clock reply is well formed, but in the GPS state it makes no event and does not set the
    // clock version either.
    EXPECT_EQ(t.feed(frame({'P', 'v', 0xF2, 20})).first, Kind::None);
    EXPECT_TRUE(t.link.clockVersion().empty());
    EXPECT_EQ(t.feed(frame({'P', 'q', 0x0B, 0x01, '0', '1', '5', '0'})).first, Kind::Version);
    EXPECT_EQ(t.link.gpsVersion(), "01.50");
    // With 0x02 in place of 0x01 as the fourth payload byte the frame is ignored, even though its
    // checksum is right.
    EXPECT_EQ(t.feed(frame({'P', 'q', 0x0B, 0x02, '9', '9', '9', '9'})).first, Kind::None);
    EXPECT_EQ(t.link.gpsVersion(), "01.50");
}

TEST(GpsVersionFrames, AReplyNeedsItsFourVersionCharacters) {
    // Two or three version characters: the checksum and CR must not stand in for the rest.
    for (const Bytes& body : {Bytes{'P', 'q', 0x0B, 0x01, '0', '1'}, Bytes{'P', 'q', 0x0B, 0x01, '0', '1', '5'}}) {
        // A new link for each body, so that nothing held from the shorter one can complete the
        // longer. The checksums are right, so what fails these replies is their length.
        Link t;
        t.await(LinkState::AwaitGpsVersion);
        EXPECT_EQ(t.feed(frame(body)).first, Kind::None) << body.size();
        EXPECT_TRUE(t.link.gpsVersion().empty()) << t.link.gpsVersion();
    }
}

TEST(Lines, GpsConfirmation) {
    Link t;
    t.await(LinkState::AwaitGpsConfirmation);
    // A line ended by CR LF is an event whatever it says; confirmedOk tells whether it held "ok",
    // which need not stand at its start.
    EXPECT_EQ(t.feed(text("no\r\n")), std::make_pair(Kind::Confirmation, size_t{4}));
    EXPECT_FALSE(t.last.confirmedOk);
    EXPECT_EQ(t.feed(text("image ok\r\n")).first, Kind::Confirmation);
    EXPECT_TRUE(t.last.confirmedOk);
    EXPECT_EQ(t.feed(text("ok\rx\n")).first, Kind::None);  // the x cancels the pending LF
    t.link.awaitConfirmation();                            // a fresh line
    // An empty line is an event too. It is not a confirmation, which also shows that the "ok" held
    // from before was dropped.
    EXPECT_EQ(t.feed(text("\r\n")).first, Kind::Confirmation);
    EXPECT_FALSE(t.last.confirmedOk);
    EXPECT_EQ(t.feed(text("ok\n")).first, Kind::None);  // an LF without CR is an ordinary byte
}

TEST(Lines, BootKeyNamesTheClock) {
    Link t;
    t.await(LinkState::AwaitBootKey);
    LogCapture log;
    EXPECT_EQ(t.feed(text("@@Bx\r\n")), std::make_pair(Kind::BootKey, size_t{6}));
    // The letter after "@@B" decides the clock and with it the record size: x means Xgate with
    // 1027 bytes, r means NonXgate with 515.
    EXPECT_EQ(t.last.clock, ClockKind::Xgate);
    EXPECT_EQ(t.last.recordSize, 1027);
    EXPECT_TRUE(log.has("got a line @@Bx"));
    EXPECT_TRUE(log.has("got key response"));
    // A line that is no key is passed over. The event ends the parse right after the key's LF, at
    // 7 + 6 = 13 bytes, and "rest" stays unread for the caller.
    EXPECT_EQ(t.feed(text("hello\r\n@@Br\r\nrest")), std::make_pair(Kind::BootKey, size_t{13}));
    EXPECT_EQ(t.last.clock, ClockKind::NonXgate);
    EXPECT_EQ(t.last.recordSize, 515);
    EXPECT_TRUE(log.has("got a line hell"));
    EXPECT_TRUE(log.has("got non xgate clock response"));
}

TEST(RecordFrames, QueueEchoAndAcknowledge) {
    Link t;
    Bytes record(1027);
    // Neighbouring bytes differ, so a shifted or repeated chunk would show in the comparison.
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(t.link.queueRecord(record.data(), 1027));
    // A record goes out as two parts: 4 + 1027 + 2 bytes for "@@BD", the record and CR LF, then 4
    // + 3 + 2 for "@@BW" with the record's first three bytes. That makes 1042, and the same number
    // is awaited as echo.
    EXPECT_EQ(t.link.unsent(), 1042u);
    EXPECT_EQ(t.link.echoPending(), 1042u);
    EXPECT_EQ(t.link.state(), LinkState::AwaitRecordAck);
    const Bytes expected = text("@@BD") + record + Bytes{0x0D, 0x0A} + text("@@BW") +
                           Bytes(record.begin(), record.begin() + 3) + Bytes{0x0D, 0x0A};
    // Nine paced chunks: eight of 128 and one of 18.
    int calls = 0;
    while (t.link.unsent() > 0) {
        t.link.sendPaced();
        ++calls;
    }
    EXPECT_EQ(calls, 9);
    const auto writes = t.port.writes();
    ASSERT_EQ(writes.size(), 9u);
    EXPECT_EQ(writes[0].size(), 128u);
    EXPECT_EQ(writes[8].size(), 18u);
    EXPECT_EQ(t.port.written(), expected);
    // The echo is consumed silently, then "@@Bw" acknowledges.
    EXPECT_EQ(t.feed(expected).first, Kind::None);
    EXPECT_EQ(t.link.echoPending(), 0u);
    // The echo itself holds "@@BW", which differs from the acknowledgement just in the case of one
    // letter, so the echo must be used up by count before lines are read.
    EXPECT_EQ(t.feed(text("@@Bw\r\n")).first, Kind::RecordAcked);
}

TEST(RecordFrames, EchoMismatch) {
    Link t;
    LogCapture log;
    const Bytes record(1027, 0x55);
    ASSERT_TRUE(t.link.queueRecord(record.data(), 1027));
    Bytes echo = text("@@BD") + record;
    echo[4] ^= 1;  // the fifth byte
    // Four bytes match and the fifth, the first of the record, does not. The parse stops there and
    // leaves the rest of the echo unread.
    EXPECT_EQ(t.feed(echo), std::make_pair(Kind::EchoMismatch, size_t{5}));
    EXPECT_EQ(t.link.echoFailures(), 1);
    // 1 is the failure count, and 1038 is 1042 less the four bytes that matched.
    EXPECT_TRUE(log.has("ECHO FAILURE 1/1038"));
}

TEST(Ring, RefusesAWholeFrameThatDoesNotFitAndWraps) {
    Link t;
    // A frame is 15 bytes longer than its record. Two large ones need 2084 bytes, more than the
    // ring's 2048, while a large and a small one need 1042 + 530 = 1572.
    const Bytes first(1027, 0x11), second(1027, 0x22), small(515, 0x33);
    ASSERT_TRUE(t.link.queueRecord(first.data(), 1027));
    // A second frame beside the unechoed first would not fit: refused whole, nothing queued.
    EXPECT_FALSE(t.link.queueRecord(second.data(), 1027));
    EXPECT_EQ(t.link.unsent(), 1042u);
    EXPECT_EQ(t.link.echoPending(), 1042u);
    EXPECT_TRUE(t.link.queueRecord(small.data(), 515));  // 1042 + 530 fits
    while (t.link.unsent() > 0) t.link.sendPaced();
    Bytes sent = t.port.written();
    // Sending alone doesn't free the ring, as bytes are kept until their echo is compared. Without
    // this feed the third frame would be refused like the second.
    EXPECT_EQ(t.feed(sent).first, Kind::None);  // both echoes
    // The third frame crosses the end of the 2048-byte ring and still goes out whole.
    t.port.clearEvents();
    // The first two frames used 1572 bytes, so this one has 476 left before the ring's end and
    // continues at its start.
    ASSERT_TRUE(t.link.queueRecord(second.data(), 1027));
    while (t.link.unsent() > 0) t.link.sendPaced();
    const Bytes expected = text("@@BD") + second + Bytes{0x0D, 0x0A} + text("@@BW") + Bytes(3, 0x22) + Bytes{0x0D, 0x0A};
    EXPECT_EQ(t.port.written(), expected);
    EXPECT_EQ(t.feed(expected + text("@@Bw\r\n")).first, Kind::RecordAcked);
}

TEST(Commands, FramesByteForByte) {
    Link t;
    const struct {
        bool (DeviceLink::*command)();
        Bytes bytes;
        LinkState state;
    } table[] = {
        {&DeviceLink::queryGpsVersion, {0x10, 0x07, 0x50, 0x71, 0x02, 0x23, 0x0D, 0x0A}, LinkState::AwaitGpsVersion},
        {&DeviceLink::queryClockVersion, {0x10, 0x07, 0x50, 0x76, 0x26, 0x0D, 0x0A}, LinkState::AwaitClockVersion},
        {&DeviceLink::startClockUpgrade, {0x10, 0x07, 0x50, 0x61, 0x00, 0x31, 0x0D, 0x0A}, LinkState::ClockUpgradeStarting},
        {&DeviceLink::startGpsUpgrade, {0x10, 0x07, 0x50, 0x75, 0x67, 0x42, 0x0D, 0x0A}, LinkState::GpsUpgradeStarting},
        {&DeviceLink::exitGpsTransfer, {0x40, 0x40, 0x50, 0x75, 0x78, 0x5D, 0x0D, 0x0A}, LinkState::GpsTransferExit},
        {&DeviceLink::requestBoot, {0x40, 0x40, 0x42, 0x52, 0x0D, 0x0A}, LinkState::AwaitBootKey},
        {&DeviceLink::sendEndOfTransfer, {0x04}, LinkState::AwaitXmodemReply},
    };
    // One link runs through the whole table, so a command sets its state whatever the one before
    // it left.
    for (const auto& row : table) {
        t.port.clearEvents();
        EXPECT_TRUE((t.link.*row.command)());
        EXPECT_EQ(t.port.written(), row.bytes);
        EXPECT_EQ(t.link.state(), row.state);
        // Every checksummed frame XORs to zero over payload and checksum.
        if (row.bytes.size() > 6 && row.bytes[0] == 0x10) {
            uint8_t x = 0;
            // Skips the two leading bytes and the CR LF. For the clock query that leaves 50, 76
            // and the checksum 26, which cancel out.
            for (size_t i = 2; i + 2 < row.bytes.size(); ++i) x ^= row.bytes[i];
            EXPECT_EQ(x, 0);
        }
    }
}

TEST(Commands, AVersionQueryForgetsTheGpsVersion) {
    Link t;
    t.await(LinkState::AwaitGpsVersion);
    ASSERT_EQ(t.feed(frame({'P', 'q', 0x0B, 0x01, '0', '1', '5', '0'})).first, Kind::Version);
    // A clock query clears the GPS version, so a caller who needs both has to keep the GPS text
    // first or ask for the clock's version before it.
    t.link.queryClockVersion();
    EXPECT_TRUE(t.link.gpsVersion().empty());
    ASSERT_EQ(t.feed(frame({'P', 'v', 0xF2, 20})).first, Kind::Version);
    t.link.queryGpsVersion();
    EXPECT_TRUE(t.link.gpsVersion().empty());
    EXPECT_EQ(t.link.clockVersion(), "F2.20");  // the clock's stays
}

TEST(Xmodem, BlocksAndReplies) {
    Link t;
    const Bytes zeros(128, 0);
    // A block is 133 bytes: 0x01, the number, its complement, 128 data bytes and the CRC, which is
    // 0 for zeros since it starts at 0.
    t.link.sendXmodemBlock(1, zeros.data());
    Bytes expected = {0x01, 0x01, 0xFE};
    expected.insert(expected.end(), 128, 0);
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(t.port.written(), expected);
    t.port.clearEvents();
    // The number is sent as one byte, so 257 goes out as 1 with the complement 0xFE.
    t.link.sendXmodemBlock(257, zeros.data());
    EXPECT_EQ(t.port.written()[1], 0x01);
    EXPECT_EQ(t.port.written()[2], 0xFE);
    EXPECT_EQ(t.link.state(), LinkState::AwaitXmodemReply);
    // 0x41 is no reply and is skipped; the NAK after it makes the event, hence two bytes.
    EXPECT_EQ(t.feed({0x41, 0x15}), std::make_pair(Kind::XmodemReply, size_t{2}));
    EXPECT_EQ(t.last.reply, XmodemReply::Nak);
    const struct {
        uint8_t byte;
        XmodemReply reply;
    } replies[] = {{0x06, XmodemReply::Ack}, {0x18, XmodemReply::Cancel}, {0x43, XmodemReply::Restart}};
    // 0x43 is the letter C. While a reply is awaited it means Restart; in the start state below
    // the same byte is the receiver's call to begin.
    for (const auto& r : replies) {
        EXPECT_EQ(t.feed({r.byte}).first, Kind::XmodemReply);
        EXPECT_EQ(t.last.reply, r.reply);
    }
    t.await(LinkState::AwaitXmodemStart);
    // NAK and ACK don't start a transfer. The first C does and ends the parse, so the second one
    // is left unread.
    EXPECT_EQ(t.feed({0x15, 0x06, 'C', 'C'}), std::make_pair(Kind::XmodemStart, size_t{3}));
    for (LinkState s : {LinkState::Idle, LinkState::GpsUpgradeStarting, LinkState::ClockUpgradeStarting,
                        LinkState::GpsTransferExit}) {
        t.await(s);
        // These states expect no input. The 8 bytes are used up without an event, so a late
        // acknowledgement can't be taken for an answer to the next command.
        EXPECT_EQ(t.feed(text("@@Bw\r\nC\x06")), std::make_pair(Kind::None, size_t{8}));
    }
}
