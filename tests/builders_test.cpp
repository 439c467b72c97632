#include <gtest/gtest.h>
#include <cstring>
#include "payload/loaders.h"
#include "payload/scramble.h"
#include "payload_fixtures.h"

using fixtures::Bytes;

namespace {
Bytes unscrambled(const uint8_t* block, size_t n) {
    Bytes copy(block, block + n);
    scrambleBlock(copy.data(), n);
    return copy;
}
uint32_t bigEndian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
std::string sRecords(uint32_t from, uint32_t to, char type = '1') {
    std::string text;
    for (uint32_t a = from; a < to; a += 32) text += fixtures::sRecord(type, a, fixtures::pattern(std::min(32u, to - a), a)) + "\n";
    return text;
}
}  // namespace

TEST(PagedAddress, Table) {
    const struct {
        uint32_t in, out;
    } cases[] = {{0x4000, 0xFD8000},   {0x8000, 0xFE8000},   {0xC000, 0xFF8000},   {0xF400, 0xFFB400},
                 {0x0000, 0xFD4000},   {0x3F8000, 0xFE8000}, {0x7F8000, 0xFE8000}, {0x3FC000, 0xFF8000},
                 {0xFEC000, 0xFF8000}, {0xFE8000, 0xFE8000}, {0xFD4000, 0xFD8000}, {0xABFE8000, 0xFE8000}};
    for (const auto& c : cases) EXPECT_EQ(pagedAddress(c.in), c.out) << std::hex << c.in;
}

TEST(ClockRecords, WindowOrderAndLayout) {
    const std::string text = sRecords(0x0000, 0x10000);
    BinFile::BufferReader reader(text.data(), static_cast<uint32_t>(text.size()));
    PayloadSet set;
    ASSERT_TRUE(loadSRecordImage(set, &reader));
    ASSERT_EQ(set.xgateImage.count(), 46u);
    const Bytes first = unscrambled(set.xgateImage.block(0), 1027);
    EXPECT_EQ(first[1], 0xFF);
    EXPECT_EQ(first[2], 0xB4);
    // Its data is the image block at 0xF400.
    const Bytes expected = fixtures::pattern(32, 0xF400);
    EXPECT_EQ(std::memcmp(first.data() + 3, expected.data(), 32), 0);
    const Bytes last = unscrambled(set.xgateImage.block(45), 1027);
    EXPECT_EQ(last[1], 0xFD);
    EXPECT_EQ(last[2], 0x80);
}

TEST(ClockRecords, RomImageThresholdAndHalfRecords) {
    std::string exact;
    // 5 lines of 2054 digits + CRLF = 10280 bytes; one 512-byte line (1030 + LF = 1031): 11311 in all
    for (uint32_t i = 0; i < 5; ++i) exact += fixtures::romLine(0xFE8000 + i * 1024, fixtures::pattern(1024, i)) + "\r\n";
    exact += fixtures::romLine(0xFEA000, fixtures::pattern(512, 9)) + "\n";
    const size_t missing = 12000 - exact.size();
    // A record line counts with its trailing white space: pad the last line to reach exactly 12000.
    std::string at12000 = exact;
    at12000.insert(at12000.size() - 1, std::string(missing, ' '));
    ASSERT_EQ(at12000.size(), 12000u);
    std::string below = exact;
    below.insert(below.size() - 1, std::string(missing - 1, ' '));
    PayloadSet set;
    BinFile::BufferReader r1(below.data(), static_cast<uint32_t>(below.size()));
    EXPECT_FALSE(loadRomImage(set, &r1));
    EXPECT_TRUE(set.xgateImage.empty());
    BinFile::BufferReader r2(at12000.data(), static_cast<uint32_t>(at12000.size()));
    EXPECT_TRUE(loadRomImage(set, &r2));
    ASSERT_EQ(set.xgateImage.count(), 6u);
    const Bytes half = unscrambled(set.xgateImage.block(0), 1027);
    EXPECT_EQ(half[1], 0xFE);
    EXPECT_EQ(half[2], 0xA0);
    for (int i = 3 + 512; i < 1027; ++i) EXPECT_EQ(half[i], 0xFF);
}

TEST(GpsFromSRecords, HeaderAndPacking) {
    const std::string text = sRecords(0x1000, 0x1100, '2');
    BinFile::BufferReader reader(text.data(), static_cast<uint32_t>(text.size()));
    PayloadSet set;
    ASSERT_TRUE(buildGpsFromSRecords(set, &reader));
    ASSERT_EQ(set.gpsImage.count(), 3u);
    const Bytes header = unscrambled(set.gpsImage.block(0), 128);
    EXPECT_EQ(std::string(header.begin() + 3, header.begin() + 13), std::string(gpsImageMarker));
    EXPECT_EQ(bigEndian(header.data() + 13), 0x1000u);
    EXPECT_EQ(bigEndian(header.data() + 17), 0x100u);
    EXPECT_LT(header[1], 63);
    EXPECT_EQ(header[2] % 16, 0);
    EXPECT_LE(header[2], 0xE0);
    const Bytes data = fixtures::pattern(32, 0x1000);
    EXPECT_EQ(std::memcmp(set.gpsImage.block(1), data.data(), 32), 0);

    const std::string gaps = fixtures::sRecord('1', 0, fixtures::pattern(16, 1)) + "\n" +
                             fixtures::sRecord('1', 0x1000, fixtures::pattern(16, 2)) + "\n";
    BinFile::BufferReader r2(gaps.data(), static_cast<uint32_t>(gaps.size()));
    PayloadSet g;
    ASSERT_TRUE(buildGpsFromSRecords(g, &r2));
    ASSERT_EQ(g.gpsImage.count(), 2u);
    const Bytes h = unscrambled(g.gpsImage.block(0), 128);
    EXPECT_EQ(bigEndian(h.data() + 13), 0u);
    EXPECT_EQ(bigEndian(h.data() + 17), 0x1010u);
    EXPECT_EQ(std::memcmp(g.gpsImage.block(1) + 16, fixtures::pattern(16, 2).data(), 16), 0);
    for (int i = 32; i < 128; ++i) EXPECT_EQ(g.gpsImage.block(1)[i], 0);

    // Failure leaves gpsImage as it was; an image without data gives no payload.
    const std::string bad = "S1\n";
    BinFile::BufferReader r3(bad.data(), 3);
    EXPECT_FALSE(buildGpsFromSRecords(g, &r3));
    EXPECT_EQ(g.gpsImage.count(), 2u);
    const std::string empty = fixtures::sRecord('9', 0, {}) + "\n";
    BinFile::BufferReader r4(empty.data(), static_cast<uint32_t>(empty.size()));
    EXPECT_FALSE(buildGpsFromSRecords(g, &r4));
}
