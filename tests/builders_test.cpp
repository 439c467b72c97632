#include <gtest/gtest.h>
#include <cstring>
#include "payload/builders.h"
#include "payload/scramble.h"
#include "payload_fixtures.h"

using fixtures::Bytes;

namespace {
// Relies on scrambleBlock being its own inverse: a second pass restores the plain bytes. Working
// on a copy leaves the block in the PayloadSet as it was built.
Bytes unscrambled(const uint8_t* block, size_t n) {
    Bytes copy(block, block + n);
    scrambleBlock(copy.data(), n);
    return copy;
}
uint32_t bigEndian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// The end address is exclusive, and the last record is shorter when the range is no multiple of
// 32. Seeding the pattern with the record's address lets a test recompute the bytes expected
// there. Type '1' holds 16-bit addresses, so ranges above 0xFFFF need '2'.
std::string sRecords(uint32_t from, uint32_t to, char type = '1') {
    std::string text;
    for (uint32_t a = from; a < to; a += 32) text += fixtures::sRecord(type, a, fixtures::pattern(std::min(32u, to - a), a)) + "\n";
    return text;
}
}  // namespace

// Several inputs share one result, which is why loading has to look for clashes. From 0x4000 up, a
// 16-bit address gives its page by the upper two bits and its offset from 0x8000 by the lower 14:
// 0xF400 is 0x3400 into its 16 KB, so page 0xFF, 0xB400. 0x0000 lands at 0x4000 in page 0xFD,
// below the range that is sent.
TEST(PagedAddress, Table) {
    const struct {
        uint32_t in, out;
    } cases[] = {{0x4000, 0xFD8000},   {0x8000, 0xFE8000},   {0xC000, 0xFF8000},   {0xF400, 0xFFB400},
                 {0x0000, 0xFD4000},   {0x3F8000, 0xFE8000}, {0x7F8000, 0xFE8000}, {0x3FC000, 0xFF8000},
                 {0xFEC000, 0xFF8000}, {0xFE8000, 0xFE8000}, {0xFD4000, 0xFD8000}, {0xABFE8000, 0xFE8000}};
    for (const auto& c : cases) EXPECT_EQ(pagedAddress(c.in), c.out) << std::hex << c.in;
}

// In a record, byte 1 is the page, byte 2 the high byte of the address, and 1024 data bytes start
// at byte 3. Of the 64 KB, 0x4000 to 0xF7FF is sent: 0xB800 bytes, or 46 blocks. They are stored
// from the highest address down, so record 0 is 0xF400 (page 0xFF, 0xB400) and record 45 is 0x4000
// (page 0xFD, 0x8000).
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
    // The loader wants at least 12000 bytes of record lines. With 11311 present, 689 spaces reach
    // the limit and 688 stop one byte short of it.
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
    // The 512-byte line has the highest address, so its record comes first. Its data ends at byte
    // 514; the unused half of the block has to read 0xFF.
    const Bytes half = unscrambled(set.xgateImage.block(0), 1027);
    EXPECT_EQ(half[1], 0xFE);
    EXPECT_EQ(half[2], 0xA0);
    for (int i = 3 + 512; i < 1027; ++i) EXPECT_EQ(half[i], 0xFF);
}

// Eight records of 32 bytes fill two data blocks of 128 behind one header block. The header has
// the ten-character marker at byte 3, then the start address at 13 and the length of the address
// range at 17, both big-endian.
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

    // Data is packed without the gap between records, but the header's length still counts it. 16
    // bytes at 0 and 16 at 0x1000 span 0x1010, yet take 32 bytes of one data block, whose other 96
    // stay zero.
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

namespace {
Status loadClock(PayloadSet& set, const std::string& text) {
    BinFile::BufferReader reader(text.data(), static_cast<uint32_t>(text.size()));
    return loadSRecordImage(set, &reader);
}
std::string lines(std::initializer_list<std::string> records) {
    std::string text;
    for (const std::string& r : records) text += r + "\n";
    return text;
}
// Its 16 bytes claim the whole 1 KB block around the address, because clashes are judged by block:
// 0x3F8100 collides with 0x8000 although their offsets differ.
std::string s1k(char type, uint32_t address) { return fixtures::sRecord(type, address, fixtures::pattern(16, address)); }
}  // namespace

TEST(ClockWindow, RefusesImagesNoClockHolds) {
    const struct {
        std::string text;
        std::string why;
    } cases[] = {
        // Address bits 24 to 31 name no clock memory.
        {lines({s1k('3', 0x12345400)}), "S-record at 0x12345400 lies outside the clock's flash window (line 1)"},
        // A linear address of page 0x04; a paged address of page 0x80.
        {lines({s1k('1', 0x4000), s1k('2', 0x010000)}), "S-record at 0x10000 lies outside the clock's flash window (line 2)"},
        {lines({s1k('2', 0x808010)}), "S-record at 0x808010 lies outside the clock's flash window (line 1)"},
        // Two image blocks, one record: 16-bit and paged, linear and 16-bit, paged and paged.
        {lines({s1k('1', 0x4000), s1k('2', 0xFD8000)}),
         "S-record at 0xFD8000 goes to the same clock address (page FD, 0x8000) as the one at 0x4000 (line 2)"},
        {lines({s1k('2', 0x3F8100), s1k('1', 0x8000)}),
         "S-record at 0x8000 goes to the same clock address (page FE, 0x8000) as the one at 0x3F8100 (line 2)"},
        {lines({s1k('2', 0x80C000), s1k('1', 0x5000), s1k('2', 0x81C000)}),
         "S-record at 0x81C000 goes to the same clock address (page FF, 0x8000) as the one at 0x80C000 (line 3)"},
        {lines({s1k('2', 0xFD4000), s1k('2', 0xFD8000), s1k('2', 0x7F4000)}),
         "S-record at 0xFD8000 goes to the same clock address (page FD, 0x8000) as the one at 0xFD4000 (line 2)"},
    };
    for (const auto& c : cases) {
        PayloadSet set;
        // Gives the image an entry before the load, so that the emptiness check below shows a
        // refused load discards old clock records. A failed GPS build, by contrast, keeps its old
        // blocks.
        set.xgateImage.append(nullptr);
        const Status loaded = loadClock(set, c.text);
        EXPECT_FALSE(loaded) << c.text;
        EXPECT_EQ(loaded.message(), c.why);
        EXPECT_TRUE(set.xgateImage.empty()) << c.why;
    }
}

TEST(ClockWindow, SaneImagesLoadAsBefore) {
    // The page and address fields are bytes 1 and 2 of the first and last record, and the order
    // runs downwards, so the first is the highest. Three full pages are 48 blocks, less two for
    // the dropped 2 KB: 46. In "paged low" just 0xC000 to 0xC7FF remains, giving two records at
    // 0x8400 and 0x8000.
    const struct {
        const char* name;
        std::string text;
        uint8_t firstPage, firstAddress, lastPage, lastAddress;
        size_t records;
    } cases[] = {
        // A 16-bit image of all 64 KB: below 0x4000 and from 0xF800 nothing is sent.
        {"16-bit", sRecords(0x0000, 0x10000), 0xFF, 0xB4, 0xFD, 0x80, 46},
        // The same pages as paged addresses, each page in full (its last 2 KB of page 0xFF dropped).
        {"paged", sRecords(0xFD8000, 0xFDC000, '2') + sRecords(0xFE8000, 0xFEC000, '2') + sRecords(0xFF8000, 0xFFC000, '2'),
         0xFF, 0xB4, 0xFD, 0x80, 46},
        // Linear addresses of the three pages, in both of their forms.
        {"linear 3F", sRecords(0x3F4000, 0x400000, '2'), 0xFF, 0xB4, 0xFD, 0x80, 46},
        {"linear 7F", sRecords(0x7F4000, 0x800000, '2'), 0xFF, 0xB4, 0xFD, 0x80, 46},
        // Paged addresses that go below the window are dropped like a 16-bit image's first 16 KB.
        {"paged low", sRecords(0x800000, 0x804000, '2') + sRecords(0xC000, 0xC800), 0xFF, 0x84, 0xFF, 0x80, 2},
        // Records written twice to one block (a later record overwrites) are no alias.
        {"rewritten", sRecords(0x8000, 0x8400) + sRecords(0x8000, 0x8400), 0xFE, 0x80, 0xFE, 0x80, 1},
    };
    for (const auto& c : cases) {
        PayloadSet set;
        const Status loaded = loadClock(set, c.text);
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.message();
        ASSERT_EQ(set.xgateImage.count(), c.records) << c.name;
        const Bytes first = unscrambled(set.xgateImage.block(0), 1027);
        const Bytes last = unscrambled(set.xgateImage.block(c.records - 1), 1027);
        EXPECT_EQ(first[1], c.firstPage) << c.name;
        EXPECT_EQ(first[2], c.firstAddress) << c.name;
        EXPECT_EQ(last[1], c.lastPage) << c.name;
        EXPECT_EQ(last[2], c.lastAddress) << c.name;
    }
}

// One data byte per 1 KB over the whole 24-bit address space: most of it aliases the few records
// of the window or lies outside it. It is refused at the first such record, long before its end.
TEST(ClockWindow, SpreadOutImageRefusedWhileParsing) {
    std::string spread;
    for (uint32_t a = 0; a < 0x1000000; a += 1024) spread += fixtures::sRecord('2', a, {static_cast<uint8_t>(a >> 10)}) + "\n";
    // Only the paged addresses of page 0xFF, over and over: every 16 KB the same records again.
    std::string aliases;
    // Sixteen records run from 0x80C000 to 0x80FC00. Offset 0x3C00 marks the last block of the 16
    // KB, and adding 0xC400 there leads to 0x81C000 in the next page. That is record 17, the first
    // to repeat a clock block.
    for (uint32_t a = 0x80C000; a < 0x1000000; a += (a & 0x3FFF) == 0x3C00 ? 0xC400 : 1024)
        aliases += fixtures::sRecord('2', a, {static_cast<uint8_t>(a >> 10)}) + "\n";
    const struct {
        const std::string& text;
        std::string why;
    } cases[] = {
        {spread, "S-record at 0x10000 lies outside the clock's flash window (line 65)"},
        {aliases, "S-record at 0x81C000 goes to the same clock address (page FF, 0x8000) as the one at 0x80C000 (line 17)"},
    };
    for (const auto& c : cases) {
        BinFile::BufferReader reader(c.text.data(), static_cast<uint32_t>(c.text.size()));
        PayloadSet set;
        const Status loaded = loadSRecordImage(set, &reader);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(loaded.message(), c.why);
        EXPECT_TRUE(set.xgateImage.empty());
        EXPECT_LT(reader.position(), 2000) << "of " << c.text.size() << " bytes";
    }
}

// A map that holds any blocks, built without the window's gate, is held to the same rule.
TEST(ClockWindow, BuildingFromAnUnguardedMap) {
    // Here buildClockRecords must find the bad blocks itself. Its messages speak of image blocks
    // and give no line number, as the blocks were written straight into the map.
    const Bytes data = fixtures::pattern(1024, 4);
    BlockMap outside(1024, 0xFF);
    outside.write(0x4000, data.data(), 1024);
    outside.write(0x10400, data.data(), 1024);
    PayloadSet set;
    Status built = buildClockRecords(set, outside);
    EXPECT_EQ(built.message(), "image block at 0x10400 lies outside the clock's flash window");
    EXPECT_TRUE(set.xgateImage.empty());
    BlockMap alias(1024, 0xFF);
    alias.write(0x4000, data.data(), 1024);
    alias.write(0xFD8000, data.data(), 1024);
    built = buildClockRecords(set, alias);
    EXPECT_EQ(built.message(), "image block at 0xFD8000 goes to the same clock address (page FD, 0x8000) as the one at 0x4000");
    // Both blocks belong to page 0xFD without clashing: 0x0000 maps to 0x4000 there and is
    // dropped, 0x4000 maps to 0x8000 and becomes the one record.
    BlockMap sane(1024, 0xFF);
    sane.write(0x0000, data.data(), 1024);
    sane.write(0x4000, data.data(), 1024);
    ASSERT_TRUE(buildClockRecords(set, sane));
    EXPECT_EQ(set.xgateImage.count(), 1u);
}

// The gate keeps the map to the blocks that become records, however many blocks the file names.
TEST(ClockWindow, GuardedMapHoldsOnlyRecords) {
    std::string text = sRecords(0x0000, 0x10000);
    // Adds 128 pages of 16 blocks, all at offsets below 0x4000. The gate drops these 2048 records
    // without refusing the file, so the map keeps just the 46 blocks of the 16-bit image.
    for (uint32_t p = 0x80; p <= 0xFF; ++p)
        for (uint32_t l = 0; l < 0x4000; l += 1024) text += fixtures::sRecord('2', p << 16 | l, {1}) + "\n";
    ClockWindow window;
    BlockMap map(1024, 0xFF, window.gate());
    BinFile::BufferReader reader(text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_TRUE(parseSRecords(map, &reader));
    EXPECT_EQ(map.count(), 46u);
    EXPECT_TRUE(map.refusal().empty());
}

TEST(ClockWindow, RomImageRecords) {
    const Bytes data = fixtures::pattern(1024, 8);
    // These texts are one or two lines of 2055 bytes, well under the 12000 a ROM image needs. The
    // expected messages therefore also show that a window violation is reported ahead of
    // insufficient length.
    const struct {
        std::string text;
        std::string why;
    } cases[] = {
        {fixtures::romLine(0xFE8000, data) + "\n" + fixtures::romLine(0x048000, data) + "\n",
         "ROM image record at 0x48000 lies outside the clock's flash window"},
        {fixtures::romLine(0x7F0000, data) + "\n", "ROM image record at 0x7F0000 lies outside the clock's flash window"},
        {fixtures::romLine(0xFD4000, data) + "\n" + fixtures::romLine(0xFD8000, data) + "\n",
         "ROM image record at 0xFD8000 goes to the same clock address (page FD, 0x8000) as the one at 0xFD4000"},
    };
    for (const auto& c : cases) {
        PayloadSet set;
        BinFile::BufferReader reader(c.text.data(), static_cast<uint32_t>(c.text.size()));
        const Status loaded = loadRomImage(set, &reader);
        EXPECT_EQ(loaded.message(), c.why);
        EXPECT_TRUE(set.xgateImage.empty());
    }
    // Records of the window's pages below it (0xFD:0x4000) are dropped, the others become records.
    std::string sane;
    for (uint32_t a = 0xFD0000; a < 0xFD4000; a += 1024) sane += fixtures::romLine(a, data) + "\n";
    for (uint32_t a = 0xFE8000; a < 0xFE8000 + 8 * 1024; a += 1024) sane += fixtures::romLine(a, data) + "\n";
    PayloadSet set;
    BinFile::BufferReader reader(sane.data(), static_cast<uint32_t>(sane.size()));
    ASSERT_TRUE(loadRomImage(set, &reader));
    EXPECT_EQ(set.xgateImage.count(), 8u);
}

// The span reaches from the lowest address to the end of the highest record. 0xFFFFFFF0 + 16 is
// 0x100000000, so starting at 0 it is one more than 32 bits hold, and a 32-bit sum would wrap to
// 0. Starting at 0x10 brings it down to 0xFFFFFFF0.
TEST(GpsFromSRecords, SpanMustFitTheHeader) {
    const Bytes data = fixtures::pattern(16, 3);
    const std::string tooWide = fixtures::sRecord('3', 0, data) + "\n" + fixtures::sRecord('3', 0xFFFFFFF0, data) + "\n";
    PayloadSet set;
    BinFile::BufferReader r1(tooWide.data(), static_cast<uint32_t>(tooWide.size()));
    const Status refused = buildGpsFromSRecords(set, &r1);
    EXPECT_EQ(refused.message(),
              "the S-records span 0x0 to 0xFFFFFFFF: more than the GPS image header's 32-bit span field holds");
    EXPECT_TRUE(set.gpsImage.empty());
    // 16 bytes less fits exactly.
    const std::string widest = fixtures::sRecord('3', 0x10, data) + "\n" + fixtures::sRecord('3', 0xFFFFFFF0, data) + "\n";
    BinFile::BufferReader r2(widest.data(), static_cast<uint32_t>(widest.size()));
    ASSERT_TRUE(buildGpsFromSRecords(set, &r2));
    const Bytes header = unscrambled(set.gpsImage.block(0), 128);
    EXPECT_EQ(bigEndian(header.data() + 13), 0x10u);
    EXPECT_EQ(bigEndian(header.data() + 17), 0xFFFFFFF0u);
    ASSERT_EQ(set.gpsImage.count(), 2u);
    EXPECT_EQ(std::memcmp(set.gpsImage.block(1) + 16, data.data(), 16), 0);
}
