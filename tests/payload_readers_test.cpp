/*
 * Checks how payload blocks are stored and shared, how they are scrambled, and how bytes are read
 * back from memory and from files. Inputs come from seeded patterns, so results are compared with
 * the source bytes at known offsets. Both readers are driven the same way: choose a window, read
 * until 0 comes back, then choose another window to go on.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "payload/bin_file.h"
#include "payload/scramble.h"
#include "payload/tx_file.h"
#include "payload_fixtures.h"

TEST(TxFile, AppendClearAndPresence) {
    TxFile file(128);
    EXPECT_TRUE(file.empty());
    // Appending null adds a block of zeros rather than nothing.
    const uint8_t* block = file.append(nullptr);
    EXPECT_EQ(file.count(), 1u);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(block[i], 0);
    const fixtures::Bytes source = fixtures::pattern(128, 1);
    EXPECT_EQ(std::memcmp(file.append(source.data()), source.data(), 128), 0);
    file.label = "1.50";
    // Clearing drops the blocks but keeps the label, and clearing an already empty file does no
    // harm.
    file.clear();
    EXPECT_TRUE(file.empty());
    EXPECT_EQ(file.label, "1.50");
    file.clear();
    EXPECT_TRUE(file.empty());
    PayloadSet set;
    EXPECT_EQ(set.gpsImage.blockSize(), 128);
    EXPECT_EQ(set.xgateImage.blockSize(), 1027);
    EXPECT_EQ(set.nonXgateImage.blockSize(), 515);
}

// Engines side by side each hold a copy of the payload: a copy reads the same blocks, clearing
// it (as an engine does after a clock upgrade) leaves the original whole, and a file appended to
// after the copy was taken does not change the copy.
TEST(TxFile, CopiesShareBlocksAndClearOnlyTheirOwn) {
    TxFile original(128);
    const fixtures::Bytes source = fixtures::pattern(128, 2);
    original.append(source.data());
    TxFile copy = original;
    EXPECT_EQ(copy.block(0), original.block(0));  // the same bytes, not a second copy of them
    original.append(nullptr);
    EXPECT_EQ(copy.count(), 1u);
    EXPECT_EQ(original.count(), 2u);
    EXPECT_EQ(std::memcmp(original.block(0), source.data(), 128), 0);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(original.count(), 2u);
    EXPECT_EQ(std::memcmp(original.block(0), source.data(), 128), 0);
}

TEST(Scramble, IsItsOwnInverseAndKeyDependent) {
    fixtures::Bytes block = fixtures::pattern(1027, 3);
    const fixtures::Bytes plain = block;
    scrambleBlock(block.data(), block.size());
    // Byte 0 is the key and stays readable; if it changed, a second pass would build a different
    // mask and could not restore the block.
    EXPECT_EQ(block[0], plain[0]);
    // The mask is the key plus the byte's index plus a constant, cut to eight bits.
    EXPECT_EQ(block[5], plain[5] ^ static_cast<uint8_t>(plain[0] + 5 + scrambleAddend));
    scrambleBlock(block.data(), block.size());
    EXPECT_EQ(block, plain);
}

TEST(BufferReader, ReadsLinesAndWindows) {
    const char six[] = "abcdef";
    BinFile::BufferReader r(six, 6);
    char buf[16];
    EXPECT_EQ(r.read(buf, 1), 1u);
    EXPECT_EQ(buf[0], 'a');
    // Six bytes are asked for but five remain, so the read is short rather than refused.
    EXPECT_EQ(r.read(buf, 6), 5u);
    EXPECT_EQ(r.position(), 6);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.read(buf, 6), 0u);

    const char letters[] = "abcdefg";
    BinFile::BufferReader l(letters, 7);
    // A size of 5 leaves room for four characters and the terminating zero; the rest of the line
    // comes with the next call.
    EXPECT_EQ(l.readLine(buf, 5), 4u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(l.readLine(buf, 5), 3u);
    EXPECT_STREQ(buf, "efg");
    EXPECT_EQ(l.readLine(buf, 5), 0u);

    const char lines[] = "ab\r\ncd";
    BinFile::BufferReader two(lines, 6);
    // The line end is delivered with its line, so a returned 0 can only mean the end of the data,
    // not a blank line.
    EXPECT_EQ(two.readLine(buf, 16), 4u);
    EXPECT_STREQ(buf, "ab\r\n");
    EXPECT_EQ(two.readLine(buf, 16), 2u);
    EXPECT_STREQ(buf, "cd");
    EXPECT_EQ(two.readLine(buf, 16), 0u);

    const fixtures::Bytes data = fixtures::pattern(20, 9);
    BinFile::BufferReader w(data.data(), 20);
    EXPECT_EQ(w.setRange(10, 4), 10);
    uint8_t out[100];
    EXPECT_EQ(w.read(out, 100), 4u);
    EXPECT_EQ(std::memcmp(out, data.data() + 10, 4), 0);
    EXPECT_EQ(w.read(out, 100), 0u);
    // A negative length opens the window to the end of the buffer: 20 - 15 = 5 bytes.
    EXPECT_EQ(w.setRange(15, -1), 15);
    EXPECT_EQ(w.read(out, 100), 5u);
}

TEST(BufferReader, NeverReadsOutsideItsBuffer) {
    // The reader sees 8 bytes of a larger buffer; the guard bytes must never be delivered.
    uint8_t memory[16];
    std::memset(memory, 'G', sizeof memory);
    std::memset(memory, 'd', 8);
    BinFile::BufferReader r(memory, 8);
    uint8_t out[64];
    const struct {
        uint32_t offset;
        int32_t length;
        // The window cut to the 8 visible bytes: offset 2 with a huge length gives 8 - 2 = 6.
        // Offset 0xFFFFFFF0 plus its length wraps in 32 bits to 0x7FFFFFEF, so a start beyond the
        // buffer has to be caught without relying on that sum.
        uint32_t expected;
    } windows[] = {{4, 100, 4}, {8, 4, 0}, {100, 4, 0}, {0xFFFFFFF0u, 0x7FFFFFFF, 0}, {2, 0x7FFFFFFF, 6}, {6, -1, 2}};
    for (const auto& w : windows) {
        r.setRange(w.offset, w.length);
        std::memset(out, 0, sizeof out);
        EXPECT_EQ(r.read(out, 64), w.expected) << w.offset;
        for (uint32_t i = 0; i < 64; ++i) EXPECT_NE(out[i], 'G');
        // The read above used up the window, so it is set again for the line read. The memory
        // holds no line end, so one line spans the whole window.
        r.setRange(w.offset, w.length);
        char line[64];
        EXPECT_EQ(r.readLine(line, 64), w.expected);
    }
}

TEST(FileReader, WholeFileAndByteRange) {
    const fixtures::Bytes data = fixtures::pattern(2000, 4);
    const std::string path = fixtures::writeFile("reader_test.bin", data);
    BinFile::FileReader whole(path);
    ASSERT_TRUE(whole.ok());
    uint8_t out[4000];
    EXPECT_EQ(whole.read(out, 4000), 2000u);
    EXPECT_EQ(whole.read(out, 10), 0u);

    // The second number is an end, not a length: the range covers file bytes 1000 to 1499.
    BinFile::FileReader range(path, 1000, 1500);
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(range.read(out, 6), 6u);
    EXPECT_EQ(range.position(), 1006);
    EXPECT_EQ(std::memcmp(out, data.data() + 1000, 6), 0);
    // The offset counts from the start of the range, while the returned position counts from the
    // start of the file.
    EXPECT_EQ(range.setRange(10, 4), 1010);
    EXPECT_EQ(range.read(out, 100), 4u);
    EXPECT_EQ(std::memcmp(out, data.data() + 1010, 4), 0);
    EXPECT_EQ(range.read(out, 100), 0u);
    // 1000 + 400 = 1400, which leaves 100 bytes before 1500 although the file goes on to 2000.
    range.setRange(400, 1000);  // cut at the end of the range
    EXPECT_EQ(range.read(out, 4000), 100u);
    range.setRange(600, 10);  // starts beyond the range: nothing
    EXPECT_EQ(range.read(out, 4000), 0u);

    // Opening a missing file shows only through ok(), and reading from it gives 0 bytes.
    BinFile::FileReader missing("does/not/exist.bin");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.read(out, 10), 0u);
    std::remove(path.c_str());
}
