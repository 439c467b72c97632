#include <gtest/gtest.h>
#include <cstring>
#include "fake_comm_device.h"
#include "log_capture.h"
#include "payload/tx_file.h"
#include "protocol/device_link.h"

using Bytes = std::vector<uint8_t>;

namespace {
struct Link {
    FakeCommDevice port;
    PayloadSet payloads;
    DeviceLink link{port, payloads};
    // Parses the bytes from the start; returns the result and how many bytes were consumed.
    std::pair<bool, size_t> feed(const Bytes& bytes) {
        const uint8_t* cursor = bytes.data();
        const bool result = link.parse(cursor, static_cast<uint32_t>(bytes.size()));
        return {result, static_cast<size_t>(cursor - bytes.data())};
    }
};
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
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
    EXPECT_EQ(crcXmodem(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
    EXPECT_EQ(crcXmodem(nullptr, 0), 0);
}

TEST(ClockVersionFrames, ChecksumsAndCarriageReturnsInData) {
    Link t;
    t.link.state = AwaitClockVersion;
    LogCapture log;
    const Bytes reply = {0x40, 0x40, 0x50, 0x76, 0xF2, 0x14, 0xC0, 0x0D, 0x0A};
    EXPECT_EQ(t.feed(reply), std::make_pair(true, reply.size()));
    EXPECT_EQ(t.link.clockVersion, "F2.20");
    EXPECT_EQ(t.link.frameLength, 6u);
    EXPECT_TRUE(log.has("version(6): 50 76 f2 14 c0 0d"));
    EXPECT_EQ(t.link.state, AwaitClockVersion);  // the parser never changes the state

    const struct {
        uint8_t major, minor;
        const char* version;
    } versions[] = {{0xE1, 13, "E1.13"}, {0x05, 7, "5.7"}, {0xF2, 0x0D, "F2.13"}};
    for (const auto& v : versions) {
        EXPECT_TRUE(t.feed(frame({'P', 'v', v.major, v.minor})).first);
        EXPECT_EQ(t.link.clockVersion, v.version);
    }
    // A checksum byte of 0x0D ends the frame there, fails and is dropped.
    t.link.clockVersion = "old";
    StreamCapture out(std::cout);
    EXPECT_FALSE(t.feed({'@', '@', 'P', 'v', 0x59, 0x72, 0x0D, 0x0A}).first);  // P^v^0x59^0x72 = 0x0D
    EXPECT_EQ(t.link.clockVersion, "old");
    EXPECT_EQ(out.text(), std::string("cs mismatch \x0D\n"));
}

TEST(ClockVersionFrames, FramingRecovers) {
    Link t;
    t.link.state = AwaitClockVersion;
    const Bytes body = frame({'P', 'v', 0xE1, 13});
    const Bytes tail(body.begin() + 2, body.end());
    EXPECT_TRUE(t.feed(text("@x") + body).first);  // a stray byte between '@'s
    StreamCapture out(std::cout);
    t.link.clockVersion.clear();
    EXPECT_FALSE(t.feed(text("@@@") + tail).first);  // the third '@' is payload
    EXPECT_TRUE(t.link.clockVersion.empty());
    EXPECT_FALSE(t.feed(tail).first);  // after a mismatch a full "@@" is needed
    EXPECT_TRUE(t.feed(body).first);
    // Two replies in one chunk: true once, the second version stays.
    EXPECT_EQ(t.feed(frame({'P', 'v', 0xF2, 20}) + frame({'P', 'v', 0xF3, 1})), std::make_pair(true, size_t{18}));
    EXPECT_EQ(t.link.clockVersion, "F3.1");
    // Split across calls.
    const Bytes whole = frame({'P', 'v', 0xA1, 2});
    EXPECT_FALSE(t.feed(Bytes(whole.begin(), whole.begin() + 4)).first);
    EXPECT_TRUE(t.feed(Bytes(whole.begin() + 4, whole.end())).first);
    EXPECT_EQ(t.link.clockVersion, "A1.2");
}

TEST(GpsVersionFrames, OnlyTheGpsReplyCounts) {
    Link t;
    t.link.state = AwaitGpsVersion;
    EXPECT_FALSE(t.feed(frame({'P', 'v', 0xF2, 20})).first);
    EXPECT_TRUE(t.link.clockVersion.empty());
    EXPECT_TRUE(t.feed(frame({'P', 'q', 0x0B, 0x01, '0', '1', '5', '0'})).first);
    EXPECT_EQ(t.link.gpsVersion, "01.50");
    EXPECT_FALSE(t.feed(frame({'P', 'q', 0x0B, 0x02, '9', '9', '9', '9'})).first);
    EXPECT_EQ(t.link.gpsVersion, "01.50");
}

TEST(GpsVersionFrames, AReplyNeedsItsFourVersionCharacters) {
    // Two or three version characters: the checksum and CR must not stand in for the rest.
    for (const Bytes& body : {Bytes{'P', 'q', 0x0B, 0x01, '0', '1'}, Bytes{'P', 'q', 0x0B, 0x01, '0', '1', '5'}}) {
        Link t;
        t.link.state = AwaitGpsVersion;
        EXPECT_FALSE(t.feed(frame(body)).first) << body.size();
        EXPECT_TRUE(t.link.gpsVersion.empty()) << t.link.gpsVersion;
    }
}

TEST(Lines, GpsConfirmation) {
    Link t;
    t.link.state = AwaitGpsConfirmation;
    EXPECT_EQ(t.feed(text("no\r\n")), std::make_pair(true, size_t{4}));
    EXPECT_FALSE(t.link.confirmedOk);
    EXPECT_TRUE(t.feed(text("image ok\r\n")).first);
    EXPECT_TRUE(t.link.confirmedOk);
    EXPECT_FALSE(t.feed(text("ok\rx\n")).first);  // the x cancels the pending LF
    t.link.lineLength = 0;
    EXPECT_TRUE(t.feed(text("\r\n")).first);
    EXPECT_FALSE(t.link.confirmedOk);
    EXPECT_FALSE(t.feed(text("ok\n")).first);  // an LF without CR is an ordinary byte
}

TEST(Lines, BootKeySelectsThePayload) {
    Link t;
    t.link.state = AwaitBootKey;
    LogCapture log;
    EXPECT_EQ(t.feed(text("@@Bx\r\n")), std::make_pair(false, size_t{6}));
    EXPECT_EQ(t.link.recordSize, 1027);
    EXPECT_EQ(t.link.selectedClockPayload, nullptr);
    EXPECT_TRUE(log.has("got a line @@Bx"));
    EXPECT_TRUE(log.has("got key response"));
    t.payloads.nonXgateImage.append(nullptr);
    EXPECT_EQ(t.feed(text("hello\r\n@@Br\r\nrest")), std::make_pair(true, size_t{13}));
    EXPECT_EQ(t.link.recordSize, 515);
    EXPECT_EQ(t.link.selectedClockPayload, &t.payloads.nonXgateImage);
    EXPECT_TRUE(log.has("got non xgate clock response"));
    t.payloads.xgateImage.append(nullptr);
    EXPECT_TRUE(t.feed(text("@@Bx\r\n")).first);
    EXPECT_EQ(t.link.selectedClockPayload, &t.payloads.xgateImage);
}

TEST(RecordFrames, QueueEchoAndAcknowledge) {
    Link t;
    Bytes record(1027);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(t.link.queueRecord(1, 1027, record.data()));
    EXPECT_EQ(t.link.unsent, 1042u);
    EXPECT_EQ(t.link.echoPending, 1042u);
    EXPECT_EQ(t.link.writePos, 1042u);
    EXPECT_EQ(t.link.state, AwaitRecordAck);
    EXPECT_FALSE(t.link.recordAcked);
    const Bytes expected = text("@@BD") + record + Bytes{0x0D, 0x0A} + text("@@BW") +
                           Bytes(record.begin(), record.begin() + 3) + Bytes{0x0D, 0x0A};
    EXPECT_EQ(Bytes(t.link.ring, t.link.ring + 1042), expected);
    // Nine paced chunks: eight of 128 and one of 18.
    int calls = 0;
    while (t.link.unsent > 0) {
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
    EXPECT_FALSE(t.feed(expected).first);
    EXPECT_EQ(t.link.echoPending, 0u);
    EXPECT_TRUE(t.feed(text("@@Bw\r\n")).first);
    EXPECT_TRUE(t.link.recordAcked);
}

TEST(RecordFrames, EchoMismatch) {
    Link t;
    LogCapture log;
    const Bytes record(1027, 0x55);
    t.link.queueRecord(1, 1027, record.data());
    Bytes echo = text("@@BD") + record;
    echo[4] ^= 1;  // the fifth byte
    EXPECT_EQ(t.feed(echo), std::make_pair(true, size_t{5}));
    EXPECT_FALSE(t.link.recordAcked);
    EXPECT_EQ(t.link.echoFailures, 1);
    EXPECT_TRUE(log.has("ECHO FAILURE 1/1038"));
}

TEST(Ring, RefusesWhatDoesNotFitAndWraps) {
    Link t;
    const Bytes six(6, 1);
    t.link.echoPending = 2042;
    EXPECT_FALSE(t.link.queueBytes(six.data(), 6));
    EXPECT_EQ(t.link.unsent, 0u);
    EXPECT_TRUE(t.link.queueBytes(six.data(), 5));
    EXPECT_TRUE(t.link.queueBytes(six.data(), 0));
    // Sending across the end of the ring takes 2040..2047 and then 0.. in one write.
    Link w;
    w.link.sendPos = w.link.writePos = w.link.echoPos = 2040;
    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(w.link.queueBytes(data.data(), 20));
    EXPECT_EQ(w.link.writePos, 12u);
    w.link.sendPaced();
    EXPECT_EQ(w.port.writes(), (std::vector<Bytes>{data}));
}

TEST(Commands, FramesByteForByte) {
    Link t;
    t.link.clockVersion = "F2.20";
    t.link.gpsVersion = "01.50";
    const struct {
        bool (DeviceLink::*command)();
        Bytes bytes;
        uint32_t state;
    } table[] = {
        {&DeviceLink::queryGpsVersion, {0x10, 0x07, 0x50, 0x71, 0x02, 0x23, 0x0D, 0x0A}, AwaitGpsVersion},
        {&DeviceLink::queryClockVersion, {0x10, 0x07, 0x50, 0x76, 0x26, 0x0D, 0x0A}, AwaitClockVersion},
        {&DeviceLink::startClockUpgrade, {0x10, 0x07, 0x50, 0x61, 0x00, 0x31, 0x0D, 0x0A}, ClockUpgradeStarting},
        {&DeviceLink::startGpsUpgrade, {0x10, 0x07, 0x50, 0x75, 0x67, 0x42, 0x0D, 0x0A}, GpsUpgradeStarting},
        {&DeviceLink::exitGpsTransfer, {0x40, 0x40, 0x50, 0x75, 0x78, 0x5D, 0x0D, 0x0A}, GpsTransferExit},
        {&DeviceLink::requestBoot, {0x40, 0x40, 0x42, 0x52, 0x0D, 0x0A}, AwaitBootKey},
        {&DeviceLink::sendEndOfTransfer, {0x04}, AwaitXmodemReply},
    };
    for (const auto& row : table) {
        t.port.clearEvents();
        EXPECT_TRUE((t.link.*row.command)());
        EXPECT_EQ(t.port.written(), row.bytes);
        EXPECT_EQ(t.link.state, row.state);
        // Every checksummed frame XORs to zero over payload and checksum.
        if (row.bytes.size() > 6 && row.bytes[0] == 0x10) {
            uint8_t x = 0;
            for (size_t i = 2; i + 2 < row.bytes.size(); ++i) x ^= row.bytes[i];
            EXPECT_EQ(x, 0);
        }
    }
    EXPECT_TRUE(t.link.gpsVersion.empty());
    EXPECT_EQ(t.link.clockVersion, "F2.20");
}

TEST(Xmodem, BlocksAndReplies) {
    Link t;
    const Bytes zeros(128, 0);
    t.link.sendXmodemBlock(1, zeros.data());
    Bytes expected = {0x01, 0x01, 0xFE};
    expected.insert(expected.end(), 128, 0);
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(t.port.written(), expected);
    t.port.clearEvents();
    t.link.sendXmodemBlock(257, zeros.data());
    EXPECT_EQ(t.port.written()[1], 0x01);
    EXPECT_EQ(t.port.written()[2], 0xFE);
    EXPECT_EQ(t.link.state, AwaitXmodemReply);
    EXPECT_EQ(t.feed({0x41, 0x15}), std::make_pair(true, size_t{2}));
    EXPECT_EQ(t.link.xmodemReply, 1);
    const struct {
        uint8_t byte;
        int32_t reply;
    } replies[] = {{0x06, 0}, {0x18, 2}, {0x43, 3}};
    for (const auto& r : replies) {
        EXPECT_TRUE(t.feed({r.byte}).first);
        EXPECT_EQ(t.link.xmodemReply, r.reply);
    }
    t.link.state = AwaitXmodemStart;
    EXPECT_EQ(t.feed({0x15, 0x06, 'C', 'C'}), std::make_pair(true, size_t{3}));
    for (uint32_t s : {0u, 3u, 4u, 5u, 11u, 99u}) {
        t.link.state = s;
        EXPECT_EQ(t.feed(text("@@Bw\r\nC\x06")), std::make_pair(false, size_t{8}));
    }
}
