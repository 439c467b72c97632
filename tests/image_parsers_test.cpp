/*
 * Checks how a block map fills from raw writes and from two text formats. The helpers put a string
 * behind a reader and run one parser on a map; the tests then look blocks up by index, the address
 * divided by the block size. The ROM parser reports the characters it took, the S-record parser a
 * status that names the bad line. What the parsers only log is read through a LogCapture, which
 * must exist before the parse.
 */
#include <gtest/gtest.h>
#include "log_capture.h"
#include "payload/block_map.h"
#include "payload_fixtures.h"

using fixtures::Bytes;

namespace {
uint32_t parseRom(BlockMap& map, const std::string& text) {
    BinFile::BufferReader reader(text.data(), static_cast<uint32_t>(text.size()));
    return parseRomImage(map, &reader);
}
Status parseS(BlockMap& map, const std::string& text) {
    BinFile::BufferReader reader(text.data(), static_cast<uint32_t>(text.size()));
    return parseSRecords(map, &reader);
}
// Builds a 40-byte footer: the six-letter mark, 20 bytes of unit, 10 of version, and the length in
// 4, low byte first. A unit over 20 characters or a version over 10 would make the unsigned
// subtraction wrap, so callers keep within those widths.
std::string footer(const std::string& unit, const std::string& version, uint32_t romLength) {
    std::string f = "qorvil";
    f += unit + std::string(20 - unit.size(), '\0');
    f += version + std::string(10 - version.size(), '\0');
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(romLength >> (8 * i)));
    return f;
}
}  // namespace

TEST(BlockMap, WritesAcrossBlocksWithFill) {
    BlockMap map(16, 0xFF);
    const Bytes data = fixtures::pattern(16, 1);
    // 0x1F8 is offset 8 of block 0x1F, so eight bytes end that block and eight open block 0x20;
    // the other halves keep the fill.
    map.write(0x1F8, data.data(), 16);
    ASSERT_EQ(map.count(), 2u);
    const auto& first = map.blocks().at(0x1F);
    const auto& second = map.blocks().at(0x20);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(first[i], 0xFF);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(first[i], data[i - 8]);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(second[i], data[8 + i]);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(second[i], 0xFF);
    EXPECT_EQ(map.firstIndex(), 0x1Fu);
    EXPECT_EQ(map.lastIndex(), 0x20u);
    const uint8_t top[4] = {1, 2, 3, 4};
    map.write(0xFFFFFFFE, top, 4);  // the address space ends: no wrap to 0
    EXPECT_EQ(map.blocks().count(0), 0u);
}

// The gate is asked once per new block, before its memory is given, with the first address written
// to it; dropped bytes go nowhere, and a refusal stops the write there.
TEST(BlockMap, GateKeepsDropsAndRefuses) {
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    BlockMap map(16, 0xFF, [&](uint32_t index, uint32_t address, std::string& why) {
        asked.emplace_back(index, address);
        // 5 is odd too, so the refusal must be tested before odd blocks are dropped.
        if (index == 5) {
            why = "at " + std::to_string(address) + " is refused";
            return BlockAdmission::Refuse;
        }
        return index % 2 == 1 ? BlockAdmission::Drop : BlockAdmission::Keep;
    });
    const Bytes data = fixtures::pattern(40, 9);
    // Addresses 4 to 43: block 0 takes 12 bytes and the dropped block 1 uses up 16, so block 2
    // starts with data[28].
    EXPECT_TRUE(map.write(4, data.data(), 40));  // blocks 0, 1, 2
    EXPECT_EQ(map.count(), 2u);
    EXPECT_EQ(map.blocks().at(2)[0], data[28]);
    EXPECT_TRUE(map.write(8, data.data(), 4));  // block 0 exists: not asked again
    EXPECT_EQ(map.blocks().at(0)[8], data[0]);
    // 0x44 is 68: block 4 takes 12 bytes and stays written, then address 80 opens block 5.
    EXPECT_FALSE(map.write(0x44, data.data(), 40));  // blocks 4, 5 (refused), 6 never reached
    EXPECT_EQ(map.refusal(), "at 80 is refused");
    EXPECT_EQ(map.blocks().count(4), 1u);
    EXPECT_EQ(map.blocks().count(6), 0u);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 4}, {1, 16}, {2, 32}, {4, 0x44}, {5, 80}};
    EXPECT_EQ(asked, expected);
}

TEST(HexValue, DigitsAndErrors) {
    EXPECT_EQ(hexValue("aF", 2), 0xAFu);
    EXPECT_EQ(hexValue("09", 2), 9u);
    EXPECT_THROW(hexValue("g0", 2), BinFile::DecodeException);
    EXPECT_THROW(hexValue(" 1", 2), BinFile::DecodeException);
    EXPECT_STREQ(BinFile::DecodeException().what(), "DecodeException");
}

TEST(RomImage, RecordLinesAndTotals) {
    const Bytes full = fixtures::pattern(1024, 2);
    BlockMap map(1024, 0xFF);
    // Six address digits, 2048 data digits, CR and LF make 2056.
    EXPECT_EQ(parseRom(map, fixtures::romLine(0xFE8000, full) + "\r\n"), 2056u);
    EXPECT_EQ(map.blocks().at(0xFE8000 / 1024), full);

    BlockMap half(1024, 0xFF);
    const Bytes data512 = fixtures::pattern(512, 3);
    EXPECT_EQ(parseRom(half, fixtures::romLine(0x4000, data512) + "\n"), 1031u);
    const auto& block = half.blocks().at(0x10);
    for (int i = 0; i < 512; ++i) EXPECT_EQ(block[i], data512[i]);
    for (int i = 512; i < 1024; ++i) EXPECT_EQ(block[i], 0xFF);

    BlockMap odd(1024, 0xFF);
    // The stray Z counts with its line (2054 + 1 + LF), the blank line adds nothing, and the last
    // record has no line end (6 + 1024).
    EXPECT_EQ(parseRom(odd, fixtures::romLine(0x4400, full) + "Z\n   \t\n" + fixtures::romLine(0x4400, data512)), 2056u + 1030u);
    EXPECT_EQ(odd.count(), 1u);
    EXPECT_EQ(odd.blocks().at(0x11)[0], data512[0]);  // the later record wins
    EXPECT_EQ(odd.blocks().at(0x11)[600], full[600]);

    BlockMap bad(1024, 0xFF);
    std::string broken = fixtures::romLine(0x4000, full);
    // Position 100 lies among the data digits; one bad digit costs the whole line, not just its
    // byte.
    broken[100] = 'x';
    EXPECT_EQ(parseRom(bad, broken + "\n"), 0u);
}

TEST(RomImage, RawTailAndFooter) {
    const std::string record = fixtures::romLine(0x4000, fixtures::pattern(1024, 5)) + "\n";
    LogCapture log;
    BlockMap map(1024, 0xFF);
    const std::string tail = std::string(1000, '\x01') + footer("ZRV-1000", "F2.20", 123456);
    // Only the record and its LF count, 2054 + 1. The 1000 in romread is the part of the tail
    // ahead of the footer.
    EXPECT_EQ(parseRom(map, record + "END\n" + tail), 2055u);
    EXPECT_TRUE(log.has("footer : unit(ZRV-1000) version(F2.20) romlength(123456) romread(1000)"));

    LogCapture none;
    BlockMap short1(1024, 0xFF);
    // One byte short of a footer, and below no tail at all: neither may be logged as one.
    parseRom(short1, record + "END\n" + footer("U", "V", 1).substr(0, 39));
    BlockMap noTail(1024, 0xFF);
    parseRom(noTail, record);
    EXPECT_FALSE(none.has("footer"));
}

TEST(SRecords, StrictForm) {
    const Bytes data = fixtures::pattern(16, 6);
    const std::string good = fixtures::sRecord('1', 0x1000, data);
    BlockMap map(16, 0xFF);
    EXPECT_TRUE(parseS(map, good + "\r\n" + fixtures::sRecord('2', 0x123450, data) + "\n" +
                                fixtures::sRecord('3', 0x89ABCDE0, data) + "\n\n" + fixtures::sRecord('6', 0, {1, 2, 3})));
    EXPECT_EQ(map.blocks().at(0x100), data);
    EXPECT_EQ(map.blocks().at(0x12345), data);
    EXPECT_EQ(map.blocks().at(0x89ABCDE), data);

    std::string lower = good;
    lower[0] = 's';
    std::string longer = good + "0";
    std::string checksum = good;
    checksum.back() = checksum.back() == '0' ? '1' : '0';
    // The last entry has a right checksum, 0xFC being the complement of 3, but its count leaves
    // two address bytes where type 3 needs four.
    const std::string badLines[] = {lower, longer, checksum, fixtures::sRecord('4', 0, data), good.substr(0, 3),
                                    "S1G3000000", "S102000", fixtures::sRecord('A', 0, data), "S3030000FC"};
    for (const std::string& line : badLines) {
        BlockMap m(16, 0xFF);
        const Status parsed = parseS(m, good + "\n\n" + line + "\n");
        EXPECT_FALSE(parsed) << line;
        EXPECT_EQ(parsed.message(), "line 3 is not a valid S-record") << line;  // blank lines count
    }
}

TEST(SRecords, NoDataRecordsAndLogLines) {
    LogCapture log;
    BlockMap map(16, 0xFF);
    // S5 carries its count in the address field, and 0x1234 is logged in decimal as 4660. An S1
    // record without data is valid but must not create a block.
    EXPECT_TRUE(parseS(map, fixtures::sRecord('0', 0, {'h', 'd', 'r', 0, 'x'}) + "\n" + fixtures::sRecord('5', 3, {}) +
                                "\n" + fixtures::sRecord('1', 0x20, {}) + "\n" + fixtures::sRecord('9', 0x1234, {}) + "\n"));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(log.has("Header: hdr"));
    EXPECT_TRUE(log.has("Count so far: 3"));
    EXPECT_TRUE(log.has("Start Address: 4660"));
}
