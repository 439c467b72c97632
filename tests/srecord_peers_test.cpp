// S-records written by real tools (srec_cat, objcopy) parse to exactly the bytes they were made from.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include "payload/block_map.h"
#include "payload/builders.h"
#include "payload_fixtures.h"

namespace {
// The shell's command -v exits with 0 when it finds the tool, and std::system passes that status
// back; the output is discarded because only the status counts.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
// Only whether CI is set matters, not its value: with it a missing tool is recorded as a failure,
// without it as a skip.
void requireTool(const char* tool) {
    if (!have(tool)) {
        if (std::getenv("CI") != nullptr) FAIL() << tool << " is missing";
        GTEST_SKIP() << tool << " is not installed";
    }
}
// The map must have been built with 0xFF as its fill, since each byte of a block outside the
// binary's range is expected to hold that value. The loop sees only blocks that exist, so a block
// the parser never made would go unnoticed but for the final count. With 17 bytes at 0 and blocks
// of 16, block 1 holds one data byte and 15 of fill, and covered ends at 17.
void expectMapEquals(const BlockMap& map, const fixtures::Bytes& binary, uint32_t base) {
    size_t covered = 0;
    for (const auto& [index, block] : map.blocks()) {
        for (uint32_t i = 0; i < map.blockSize(); ++i) {
            const uint64_t address = static_cast<uint64_t>(index) * map.blockSize() + i;
            if (address >= base && address < base + binary.size()) {
                ASSERT_EQ(block[i], binary[address - base]) << "at " << address;
                ++covered;
            } else {
                ASSERT_EQ(block[i], 0xFF);
            }
        }
    }
    EXPECT_EQ(covered, binary.size());
}
}  // namespace

TEST(SRecordPeers, SrecCatAddressSizesAndLineLengths) {
    requireTool("srec_cat");
    // Each base fits the address length beside it: 0x12340 needs three bytes, 0x1000000 four.
    // 0x12340 also lies 832 bytes into a 1024-byte block, so the bytes before it must stay fill.
    const struct {
        const char* addressLength;
        uint32_t base;
        int lineLength;
        size_t size;
    } cases[] = {{"2", 0x0100, 46, 3000}, {"3", 0x12340, 80, 5000}, {"4", 0x1000000, 250, 7001}, {"2", 0, 20, 17}};
    int n = 0;
    for (const auto& c : cases) {
        const fixtures::Bytes binary = fixtures::pattern(c.size, 100 + n);
        const std::string bin = fixtures::writeFile("peer" + std::to_string(n) + ".bin", binary);
        const std::string srec = "peer" + std::to_string(n) + ".srec";
        const std::string cmd = "srec_cat " + bin + " -binary -offset " + std::to_string(c.base) + " -o " + srec +
                                " -motorola -address-length=" + c.addressLength + " -line-length=" +
                                std::to_string(c.lineLength);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        BinFile::FileReader reader(srec);
        for (uint32_t blockSize : {16u, 1024u}) {
            // One reader serves both block sizes, so its range is set again before each parse; the
            // map is new each time, so no block carries over.
            reader.setRange(0, -1);
            BlockMap map(blockSize, 0xFF);
            ASSERT_TRUE(parseSRecords(map, &reader)) << cmd;
            expectMapEquals(map, binary, c.base);
        }
        ++n;
    }
}

TEST(SRecordPeers, ObjcopyBinaryToSrec) {
    requireTool("objcopy");
    // 4099 is 256 * 16 + 3, so the last block is only partly data: 3 bytes, then 13 of fill.
    const fixtures::Bytes binary = fixtures::pattern(4099, 42);
    fixtures::writeFile("objcopy.bin", binary);
    ASSERT_EQ(std::system("objcopy -I binary -O srec objcopy.bin objcopy.srec"), 0);
    BinFile::FileReader reader("objcopy.srec");
    BlockMap map(16, 0xFF);
    ASSERT_TRUE(parseSRecords(map, &reader));
    expectMapEquals(map, binary, 0);
}

// Clock images as srec_cat writes them: whole pages load, an address no clock has is refused.
TEST(SRecordPeers, SrecCatClockImages) {
    requireTool("srec_cat");
    const struct {
        uint32_t base;
        size_t size;
        const char* addressLength;
        // The count isn't simply the size divided by 0x400: 0x4000 bytes give 16 records, but
        // 0xC000 bytes, 48 such pages, give 46.
        size_t records;  // 0: refused
        const char* why;
    } cases[] = {{0, 0x10000, "2", 46, ""},
                 {0xFE8000, 0x4000, "3", 16, ""},
                 {0x3F4000, 0xC000, "3", 46, ""},
                 {0x12345400, 0x400, "4", 0, "S-record at 0x12345400 lies outside the clock's flash window"},
                 {0x10000, 0x400, "3", 0, "S-record at 0x10000 lies outside the clock's flash window"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string bin = fixtures::writeFile("clock" + std::to_string(n) + ".bin", fixtures::pattern(c.size, 200 + n));
        const std::string srec = "clock" + std::to_string(n) + ".s19";
        const std::string cmd = "srec_cat " + bin + " -binary -offset " + std::to_string(c.base) + " -o " + srec +
                                " -motorola -address-length=" + c.addressLength;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        BinFile::FileReader reader(srec);
        PayloadSet set;
        const Status loaded = loadSRecordImage(set, &reader);
        if (c.records > 0) {
            ASSERT_TRUE(loaded) << cmd << ": " << loaded.message();
            EXPECT_EQ(set.xgateImage.count(), c.records) << cmd;
        } else {
            // rfind with position 0 is a prefix test, so the message may go on after the expected
            // text. A refused file must also leave no records behind.
            EXPECT_EQ(loaded.message().rfind(c.why, 0), 0u) << cmd << ": " << loaded.message();
            EXPECT_TRUE(set.xgateImage.empty());
        }
        ++n;
    }
}
