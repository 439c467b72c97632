#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <cstring>
#include <filesystem>
#include "payload/load_payloads.h"
#include "log_capture.h"
#include "payload/payload_bounds.h"
#include "payload_fixtures.h"

using fixtures::Bytes;

namespace {
// The log line once an archive has loaded: the desktop tool's own word, plain words elsewhere.
#ifdef _WIN32
constexpr const char* archiveLoaded = "woo";
#else
constexpr const char* archiveLoaded = "archive loaded";
#endif

// Plays the program that carries the payload. As constructed it has no resource and an empty
// module path; a test sets just the sources it wants to be found.
class FakeOrigin : public PayloadOrigin {
public:
    std::string module;
    bool haveResource = false;
    Bytes resourceBytes;
    std::u16string resourceType;
    std::optional<std::u16string> resourceCaption;
    bool findResource(Resource& r) override {
        if (!haveResource) return false;
        // The resource only points into resourceBytes, so the origin must outlive the load and its
        // bytes must not change meanwhile.
        r.data = resourceBytes.data();
        r.size = static_cast<uint32_t>(resourceBytes.size());
        r.type = resourceType;
        r.caption = resourceCaption;
        return true;
    }
    std::string modulePath() override { return module; }
};

// An "executable": 5000 bytes of program, the payload, then the trailer text.
std::string makeExecutable(const std::string& name, const Bytes& payload, const std::string& trailer) {
    // The payload always starts at offset 5000 and the trailer ends the file. With 100 payload
    // bytes and the 15 characters of "qorvil[100,gps]" the file has 5115 bytes, and 5115 - 15 -
    // 100 leads back to 5000.
    Bytes file = fixtures::pattern(5000, 11);
    file.insert(file.end(), payload.begin(), payload.end());
    file.insert(file.end(), trailer.begin(), trailer.end());
    return fixtures::writeFile(name, file);
}

Bytes records(size_t count, size_t size, uint32_t seed) { return fixtures::pattern(count * size, seed); }

// Loads straight from memory, without the search for a source and the clean-up after a failure
// that loadPayloads adds.
Status loadBytes(PayloadSet& set, const Bytes& archive) {
    BinFile::BufferReader reader(archive.data(), static_cast<uint32_t>(archive.size()));
    return loadArchive(set, &reader);
}

}  // namespace

TEST(Archive, EntriesLoadInTheFixedOrder) {
    const Bytes raw1027 = records(3, 1027, 1);
    const Bytes raw515 = records(45, 515, 2);
    const Bytes gps = fixtures::makeGpsImage(300);
    const Bytes archive = fixtures::makeArchive(
        {{4, "1.50", gps}, {14, "F2.20", raw1027}, {13, "E1.13", raw515}, {3, "x", Bytes(10, 1)}});
    PayloadSet set;
    LogCapture log;
    StreamCapture err(std::cerr);
    EXPECT_TRUE(loadBytes(set, archive));
    ASSERT_EQ(set.xgateImage.count(), 3u);
    EXPECT_EQ(std::memcmp(set.xgateImage.block(2), raw1027.data() + 2 * 1027, 1027), 0);
    ASSERT_EQ(set.nonXgateImage.count(), 45u);
    EXPECT_EQ(std::memcmp(set.nonXgateImage.block(44), raw515.data() + 44 * 515, 515), 0);
    ASSERT_EQ(set.gpsImage.count(), 4u);  // header + 300 bytes in three blocks
    EXPECT_EQ(set.gpsImage.block(3)[300 - 256 - 1], gps[128 + 299]);
    for (int i = 300 - 256; i < 128; ++i) EXPECT_EQ(set.gpsImage.block(3)[i], 0);
    EXPECT_EQ(set.xgateImage.label, "F2.20");
    EXPECT_EQ(set.nonXgateImage.label, "E1.13");
    EXPECT_EQ(set.gpsImage.label, "1.50");
    EXPECT_TRUE(log.has(archiveLoaded));
#ifdef _WIN32
    EXPECT_NE(err.text().find("versionLen 5"), std::string::npos);
#else
    // The terminal tool keeps its standard error for the user: the directory lines go to the log.
    EXPECT_TRUE(log.has("versionLen 5"));
    EXPECT_EQ(err.text(), "");
#endif
}

TEST(Archive, TypeFourteenWinsOverTypeOne) {
    std::string rom;
    // Twelve lines of 1024 bytes, from 0x4000 up to 0x6C00. The address is the seed, so the lines
    // carry different data.
    for (uint32_t a = 0x4000; a < 0x4000 + 12 * 1024; a += 1024) rom += fixtures::romLine(a, fixtures::pattern(1024, a)) + "\r\n";
    const Bytes raw = records(2, 1027, 5);
    PayloadSet set;
    // Both entries aim at xgateImage, and the counts tell them apart: 2 records from type 14, 12
    // from type 1. Type 1 comes second in the archive, so a loader that let the later entry win
    // would fail here.
    EXPECT_TRUE(loadBytes(set, fixtures::makeArchive({{14, "F2.30", raw}, {1, "F1.00", Bytes(rom.begin(), rom.end())}})));
    EXPECT_EQ(set.xgateImage.count(), 2u);
    EXPECT_EQ(set.xgateImage.label, "F2.30");
    // The same type 1 entry loads when it is alone, which shows that it lost above because of type
    // 14 and not because it was unreadable.
    PayloadSet romOnly;
    EXPECT_TRUE(loadBytes(romOnly, fixtures::makeArchive({{1, "F1.00", Bytes(rom.begin(), rom.end())}})));
    EXPECT_EQ(romOnly.xgateImage.count(), 12u);
    EXPECT_EQ(romOnly.xgateImage.label, "F1.00");
}

TEST(Archive, UnknownTypesZeroOffsetsAndFailures) {
    PayloadSet set;
    LogCapture log;
    StreamCapture err(std::cerr);
    EXPECT_TRUE(loadBytes(set, fixtures::makeArchive({{3, "a", Bytes(5, 1)}, {5, "b", Bytes(5, 2)}})));
    EXPECT_TRUE(log.has(archiveLoaded));
    EXPECT_FALSE(set.gpsLoaded() || set.clockLoaded());

    PayloadSet zero;
    EXPECT_TRUE(loadBytes(zero, fixtures::makeArchive({{13, "E9.99", records(1, 515, 1), true}})));
    EXPECT_TRUE(zero.nonXgateImage.empty());
    EXPECT_EQ(zero.nonXgateImage.label, "");

    // An entry that does not load spoils the archive, and the failure names the entry.
    Bytes badGps = fixtures::makeGpsImage(128);
    badGps[5] ^= 0xFF;  // breaks the marker
    PayloadSet marker;
    const Status failed = loadBytes(marker, fixtures::makeArchive({{14, "F2.20", records(1, 1027, 2)}, {4, "1.51", badGps}}));
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.kind(), ErrorKind::BadFormat);
    EXPECT_EQ(failed.message(), "archive entry GPS image (version 1.51): not a GPS image (its header has no image marker)");
    EXPECT_TRUE(marker.gpsImage.empty());
    // Through the file loader nothing of that archive stays loaded, not even its good entry.
    FakeOrigin origin;
    const std::string path =
        fixtures::writeFile("spoilt.qor", fixtures::makeArchive({{14, "F2.20", records(1, 1027, 2)}, {4, "1.51", badGps}}));
    PayloadSet spoilt;
    Status why;
    EXPECT_FALSE(loadPayloads(spoilt, path.c_str(), origin, &why));
    EXPECT_FALSE(spoilt.clockLoaded());
    EXPECT_EQ(why.message(), failed.message());
    EXPECT_TRUE(log.has("payload not loaded: archive entry GPS image (version 1.51)"));
}

TEST(Archive, BadOrTruncatedInputNeverReadsOutOfBounds) {
    const Bytes good = fixtures::makeArchive({{13, "E1.13", records(2, 515, 3)}, {14, "F2.20", records(1, 1027, 4)}});
    StreamCapture err(std::cerr);
    LogCapture log;
    // Every truncation: loads what the complete entries allow, never crashes.
    for (size_t n = 0; n < good.size(); n += 7) {
        // Each cut is copied into a vector of its own, so a read past its end leaves the vector's
        // data instead of landing on the rest of the good archive.
        Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        PayloadSet set;
        BinFile::BufferReader reader(cut.data(), static_cast<uint32_t>(cut.size()));
        (void)loadArchive(set, &reader);  // loaded or refused: only the bounds matter here
        // The whole archive holds two such records, so no cut may yield more.
        EXPECT_LE(set.nonXgateImage.count(), 2u);
    }
    PayloadSet set;
    Bytes badMagic = good;
    badMagic[0] = 'X';
    EXPECT_FALSE(loadBytes(set, badMagic));
#ifdef _WIN32
    // The desktop tool's standard error is seen by no one: the readers' lines go there as ever.
    EXPECT_NE(err.text().find("bad archive 6"), std::string::npos);
#else
    // A terminal tool's standard error is the user's screen: the readers' lines are the log's.
    EXPECT_TRUE(log.has("bad archive 6"));
    EXPECT_TRUE(log.has("versionLen 5"));
    EXPECT_EQ(err.text(), "");
#endif
    // Offsets and lengths beyond the data.
    Bytes wild = fixtures::makeArchive({{13, "E", records(1, 515, 5)}});
    // The offset field follows the 6-byte header, fields of 1, 1, 5 and 1 bytes and the one-letter
    // version, which makes 15. The field is stored low byte first, so the byte at + 3 is its
    // highest. Setting it to 0x7F turns the real offset 27 into 2130706432 + 27 = 2130706459, the
    // number in the message.
    const size_t offsetAt = 6 + 1 + 1 + 5 + 1 + 1;
    wild[offsetAt + 3] = 0x7F;
    const Status outside = loadBytes(set, wild);  // an entry that points outside is refused
    EXPECT_FALSE(outside);
    EXPECT_EQ(outside.message(), "archive entry non-XGATE clock records (version E): has no data in the archive (offset 2130706459, length 515)");
    EXPECT_TRUE(set.nonXgateImage.empty());
    // A null reader must come back as a failure, not as a crash.
    EXPECT_FALSE(loadArchive(set, nullptr));
}

// An entry with no byte in the archive spoils it the same way whatever reads the archive: memory
// (a resource, a checked payload), a named file, or the range of an executable behind which it rides.
TEST(Archive, EntryWithoutDataRefusedFromEveryReader) {
    const Bytes good = records(1, 1027, 6);
    // Each case spoils only the second entry. In the second case the offset is the real one: 55
    // bytes of header and directory plus the 1027 bytes of the first entry give 1082.
    struct Case {
        const char* what;
        uint32_t offset;  // 0: where the entry's data lies
        uint32_t length;
        const char* message;
    } cases[] = {
        {"offset past the end", 5000, 515, "archive entry non-XGATE clock records (version E1.13): has no data in the archive (offset 5000, length 515)"},
        {"no length", 0, 0, "archive entry non-XGATE clock records (version E1.13): has no data in the archive (offset 1082, length 0)"},
    };
    LogCapture log;
    StreamCapture err(std::cerr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes archive = fixtures::makeArchive({{14, "F2.20", good}, {13, "E1.13", Bytes(c.length == 0 ? 0 : 515, 7)}});
        // The header takes 6 bytes, the whole first entry 24 and the fields before the second
        // offset 13, so the field starts at byte 43. A version text of another length would move
        // it.
        const size_t second = 6 + (1 + 1 + 5 + 1 + 5 + 8 + 1 + 2) + 1 + 1 + 5 + 1 + 5;  // the second entry's offset field
        if (c.offset != 0) {
            // Two bytes are enough: 5000 is 0x1388, stored as 0x88, 0x13, and the upper two are
            // already zero because the real offset is 1082. The archive has 1082 + 515 = 1597
            // bytes, so 5000 lies outside it.
            archive[second] = static_cast<uint8_t>(c.offset);
            archive[second + 1] = static_cast<uint8_t>(c.offset >> 8);
        }
        PayloadSet memory;
        const Status fromMemory = loadBytes(memory, archive);
        EXPECT_EQ(fromMemory.message(), c.message);
        EXPECT_EQ(fromMemory.kind(), ErrorKind::BadFormat);

        FakeOrigin origin;
        PayloadSet named;
        Status why;
        EXPECT_FALSE(loadPayloads(named, fixtures::writeFile("no_data.qor", archive).c_str(), origin, &why));
        EXPECT_EQ(why.message(), c.message);
        EXPECT_FALSE(named.clockLoaded());

        // The executable is longer than 5000 bytes, so offset 5000 does exist in the file. It must
        // still be refused, because offsets count within the payload's range and not within the
        // whole file.
        origin.module = makeExecutable("exe_no_data.bin", archive, "qorvil[" + std::to_string(archive.size()) + ",qor]");
        PayloadSet behind;
        EXPECT_FALSE(loadPayloads(behind, nullptr, origin, &why));
        EXPECT_EQ(why.message(), c.message);
        EXPECT_FALSE(behind.clockLoaded());
    }
}

TEST(LoadPayloads, TrailerOfTheExecutable) {
    Bytes hundred = fixtures::makeGpsImage(0);
    // Cuts the image to less than one block. The marker must survive the cut, since an image
    // without it is refused.
    hundred.resize(100);
    PayloadSet set;
    FakeOrigin origin;
    LogCapture log;
    origin.module = makeExecutable("exe_gps.bin", hundred, "qorvil[100,gps]");
    EXPECT_TRUE(loadPayloads(set, nullptr, origin));
    ASSERT_EQ(set.gpsImage.count(), 1u);
    EXPECT_EQ(std::memcmp(set.gpsImage.block(0), hundred.data(), 100), 0);
    // The 28 bytes that the payload does not supply must be zero, not program or trailer bytes
    // from around it.
    for (int i = 100; i < 128; ++i) EXPECT_EQ(set.gpsImage.block(0)[i], 0);
    EXPECT_TRUE(log.has("gps : ok"));
    EXPECT_TRUE(log.has("zrve: missing"));

    const Bytes archive = fixtures::makeArchive({{13, "E1.13", records(2, 515, 8)}});
    PayloadSet captioned;
    // The type is given in capitals and must match all the same. The caption runs from the second
    // comma to the closing bracket, so its own comma belongs to it.
    origin.module = makeExecutable("exe_qor.bin", archive,
                                   "qorvil[" + std::to_string(archive.size()) + ",QOR,Caption, with comma]");
    EXPECT_TRUE(loadPayloads(captioned, nullptr, origin));
    EXPECT_EQ(captioned.nonXgateImage.count(), 2u);
    ASSERT_TRUE(captioned.payloadCaption);
    EXPECT_EQ(*captioned.payloadCaption, u"Caption, with comma");
}

TEST(LoadPayloads, BrokenTrailersFindNothing) {
    const Bytes archive = fixtures::makeArchive({{13, "E1.13", records(2, 515, 8)}});
    const std::string n = std::to_string(archive.size());
    // In order: a letter in the length, a byte after the closing bracket, no type, a length
    // greater than the file, a negative length, a control character in the type, and no opening
    // word. The archive in front is good each time, so only the trailer can be the cause.
    const std::string trailers[] = {"qorvil[" + n + "x,qor]", "qorvil[" + n + ",qor]\n", "qorvil[" + n + "]",
                                    "qorvil[99999999,qor]", "qorvil[-5,qor]", "qorvil[" + n + ",q\x01r]", "nothing]"};
    for (const std::string& t : trailers) {
        PayloadSet set;
        FakeOrigin origin;
        LogCapture log;
        origin.module = makeExecutable("exe_bad.bin", archive, t);
        EXPECT_FALSE(loadPayloads(set, nullptr, origin)) << t;
        EXPECT_TRUE(log.has("gps : missing"));
        EXPECT_TRUE(log.has("zrvd: missing"));
    }
    PayloadSet set;
    FakeOrigin small;
    // The file ends in a bracket as a trailer does, but its 1024 bytes hold no opening for it.
    small.module = fixtures::writeFile("exe_small.bin", Bytes(1024, ']'));
    EXPECT_FALSE(loadPayloads(set, nullptr, small));
}

TEST(LoadPayloads, ResourceBeforeTrailerAndPathBeforeBoth) {
    // All three sources are filled with different payloads, so the image that turns up tells which
    // one was used: one type 14 record from the resource, two type 13 records from the trailer, or
    // a GPS image from the path.
    FakeOrigin origin;
    origin.haveResource = true;
    origin.resourceBytes = fixtures::makeArchive({{14, "F2.20", records(1, 1027, 9)}});
    origin.resourceType = u"qor";
    origin.resourceCaption = u"From resource";
    const Bytes other = fixtures::makeArchive({{13, "E1.13", records(2, 515, 8)}});
    origin.module = makeExecutable("exe_res.bin", other, "qorvil[" + std::to_string(other.size()) + ",qor]");
    PayloadSet set;
    LogCapture log;
    EXPECT_TRUE(loadPayloads(set, nullptr, origin));
    EXPECT_EQ(set.xgateImage.count(), 1u);
    EXPECT_TRUE(set.nonXgateImage.empty());
    EXPECT_EQ(*set.payloadCaption, u"From resource");
    // The size in the log line is the resource's, a second sign that the trailer's archive was not
    // the one read.
    EXPECT_TRUE(log.has("Buffered line reader " + std::to_string(origin.resourceBytes.size())));

    const std::string path = fixtures::writeFile("named.GPS", fixtures::makeGpsImage(300));
    PayloadSet named;
    // The origin still offers its resource and trailer. A named file replaces them and is not
    // merged with them, so xgateImage stays empty.
    EXPECT_TRUE(loadPayloads(named, path.c_str(), origin));
    EXPECT_EQ(named.gpsImage.count(), 4u);
    EXPECT_TRUE(named.xgateImage.empty());
}

TEST(LoadPayloads, NamedFilesByType) {
    FakeOrigin origin;
    PayloadSet set;
    const std::string upper = fixtures::writeFile("upper.QOR", fixtures::makeArchive({{13, "E1.13", records(1, 515, 1)}}));
    EXPECT_TRUE(loadPayloads(set, upper.c_str(), origin));
    EXPECT_EQ(set.nonXgateImage.count(), 1u);
    PayloadSet none;
    Status why;
    const std::string noDot = fixtures::writeFile("nodot", fixtures::makeGpsImage(128));
    EXPECT_FALSE(loadPayloads(none, noDot.c_str(), origin, &why));
    const std::string taken = "the types taken: .gps, .qor, .rom, .brx, .tfw, .s19 or .glo";
    EXPECT_EQ(why.message(), "no payload type (a file name extension; " + taken + ")");
    EXPECT_FALSE(loadPayloads(none, "missing.gps", origin));
    const std::string unknown = fixtures::writeFile("file.txt", fixtures::makeGpsImage(128));
    EXPECT_FALSE(loadPayloads(none, unknown.c_str(), origin, &why));
    EXPECT_EQ(why.message(), "unknown payload type 'txt' (" + taken + ")");
    // A named file that does not read says why, in the system's words.
    std::filesystem::create_directories("folder.gps");
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
    std::filesystem::remove("fifo.gps");
    ASSERT_EQ(mkfifo("fifo.gps", 0600), 0);
#endif
    const struct {
        const char* path;
        const char* message;
    } unreadable[] = {
        {"missing.gps", "cannot be read (No such file or directory)"},
        {"folder.gps", "cannot be read (Is a directory)"},
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
        // Refused before a byte is read: a FIFO would hold the open until a writer came, a
        // device would read without end.
        {"fifo.gps", "cannot be read (a FIFO, not a regular file)"},
        {"/dev/zero", "cannot be read (a character device, not a regular file)"},
#endif
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(loadPayloads(none, c.path, origin, &why));
        EXPECT_EQ(why.kind(), ErrorKind::NotFound);
        EXPECT_EQ(why.message(), c.message);
    }
    const std::string empty = fixtures::writeFile("empty.gps", {});
    EXPECT_FALSE(loadPayloads(none, empty.c_str(), origin));
    Bytes bad = fixtures::makeGpsImage(128);
    bad[4] ^= 1;
    const std::string badGps = fixtures::writeFile("bad.gps", bad);
    EXPECT_FALSE(loadPayloads(none, badGps.c_str(), origin));
    EXPECT_TRUE(none.gpsImage.empty());
}

// A payload is held to what a clock takes by its size, before it is read: the files are sparse
// (their bytes past the head are never written), so a refusal that read them first would take
// gigabytes of memory, and one at the bound shows that the bound itself is taken.
TEST(LoadPayloads, APayloadLargerThanAClockTakesIsRefusedByItsSizeUnread) {
    FakeOrigin origin;
    const Bytes gps = fixtures::makeGpsImage(4096);  // its span: 4096 bytes, so 32 data blocks
    ASSERT_EQ(gps.size(), 4224u);
    const Bytes archive = fixtures::makeArchive({{14, "F2.20", records(1, 1027, 2)}});
    const std::string tooLarge = " bytes: more than a clock takes (a payload is at most 16777216 bytes, 16 MiB)";
    const std::string span = " bytes: more than its header's span of 4096 bytes holds (at most 4224 bytes: the "
                             "header block and 32 blocks of 128)";
    const struct {
        const char* path;
        const Bytes& head;  // the file's first bytes; the rest reads as zeros
        uint64_t size;
        std::string refusal;  // empty: loads
    } cases[] = {
#ifndef __EMSCRIPTEN__
        // Node's file system, under the page's tests, tells no size past 4 GiB (the page itself
        // refuses such a file by the browser's File.size before the engine sees it).
        {"huge.gps", gps, 4ull << 30, "is 4294967296" + tooLarge},
        {"huger.gps", gps, 6ull << 30, "is 6442450944" + tooLarge},
#endif
        {"huge.qor", archive, maxPayloadBytes + 1, "is 16777217" + tooLarge},
        {"huge.s19", archive, maxPayloadBytes + 1, "is 16777217" + tooLarge},
        // At the bound a payload is read and loads (the zeros behind the archive's entries are none).
        {"bound.qor", archive, maxPayloadBytes, ""},
        {"over-span.gps", gps, 4224 + 1, "is 4225" + span},
        {"one-block-over-span.gps", gps, 4224 + 128, "is 4352" + span},
        {"at-span.gps", gps, 4224, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = fixtures::writeFile(c.path, c.head);
        std::filesystem::resize_file(path, c.size);
        PayloadSet set;
        Status why;
        const bool loaded = loadPayloads(set, path.c_str(), origin, &why);
        std::filesystem::remove(path);
        if (c.refusal.empty()) {
            EXPECT_TRUE(loaded) << why.message();
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(why.message(), c.refusal);
        EXPECT_FALSE(set.gpsLoaded() || set.clockLoaded());
    }
}

// The same bounds hold for a GPS image inside an archive, and for a payload in the program's
// resource.
TEST(LoadPayloads, AnArchivedImageOrAResourceLargerThanItsBoundIsRefused) {
    FakeOrigin origin;
    Bytes gps = fixtures::makeGpsImage(256);  // span 256: the header block and 2 data blocks
    gps.resize(gps.size() + 128);
    const std::string path = fixtures::writeFile("long-gps.qor", fixtures::makeArchive({{4, "1.60", gps}}));
    PayloadSet set;
    Status why;
    EXPECT_FALSE(loadPayloads(set, path.c_str(), origin, &why));
    EXPECT_EQ(why.message(), "archive entry GPS image (version 1.60): is 512 bytes: more than its header's span of "
                             "256 bytes holds (at most 384 bytes: the header block and 2 blocks of 128)");
    EXPECT_TRUE(set.gpsImage.empty());

    // A resource larger than a payload can be: refused by its size.
    origin.haveResource = true;
    origin.resourceBytes = fixtures::makeGpsImage(128);
    origin.resourceBytes.resize(maxPayloadBytes + 1);
    origin.resourceType = u"gps";
    EXPECT_FALSE(loadPayloads(set, nullptr, origin, &why));
    EXPECT_EQ(why.message(), "is 16777217 bytes: more than a clock takes (a payload is at most 16777216 bytes, 16 MiB)");
}


// The convert output loads again as the image it was written from: a contiguous one, and one with
// gaps between its S-records, whose header's span covers more than its data blocks hold.
TEST(LoadPayloads, ConvertOutputLoadsAgainAsGps) {
    FakeOrigin origin;
    std::string contiguous;
    for (uint32_t a = 0x1000; a < 0x1400; a += 32) contiguous += fixtures::sRecord('1', a, fixtures::pattern(32, a)) + "\n";
    const std::string gapped = fixtures::sRecord('1', 0x0000, fixtures::pattern(16, 0)) + "\n" +
                               fixtures::sRecord('1', 0x1000, fixtures::pattern(16, 0x1000)) + "\n";
    const struct {
        const char* name;
        const std::string& srec;
        size_t blocks;  // the header and the data blocks
    } cases[] = {{"contiguous", contiguous, 9}, {"gapped", gapped, 2}};
    PayloadSet loaded;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fixtures::writeText("image.rom", c.srec);
        PayloadSet set;
        ASSERT_TRUE(loadPayloads(set, path.c_str(), origin));
        ASSERT_EQ(set.gpsImage.count(), c.blocks);
        ASSERT_TRUE(writeConvertOutput(set, "converted.gps"));
        PayloadSet again;
        Status why;
        ASSERT_TRUE(loadPayloads(again, "converted.gps", origin, &why)) << why.message();
        ASSERT_EQ(again.gpsImage.count(), set.gpsImage.count());
        for (size_t i = 0; i < set.gpsImage.count(); ++i)
            EXPECT_EQ(std::memcmp(again.gpsImage.block(i), set.gpsImage.block(i), 128), 0);
        loaded = set;
    }
    EXPECT_FALSE(writeConvertOutput(loaded, "no/such/dir/out.gps"));
}
