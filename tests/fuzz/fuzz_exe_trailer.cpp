#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>
#include "payload/load_payloads.h"
#include "payload/trailer.h"
#include "fuzz_support.h"
#include "payload/tx_file.h"

// A whole executable: the search for the payload behind it, with the walk of its PE header to a
// certificate table the trailer ends before, then the trailer itself, then the load the program
// does from its own file. The trailer search ends within the file, and before it only when the
// header leads to a table whose padding it skipped; a trailer found lies inside that end; the
// load from the file gives just what the payload's bytes give when loaded from memory.
namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The program's own file, as the origin names it.
class FileOrigin final : public PayloadOrigin {
public:
    explicit FileOrigin(std::string path) : path_(std::move(path)) {}
    bool findResource(Resource&) override { return false; }
    std::string modulePath() override { return path_; }

private:
    std::string path_;
};

bool sameBlocks(const TxFile& a, const TxFile& b) {
    if (a.count() != b.count() || a.label != b.label) return false;
    for (size_t i = 0; i < a.count(); ++i)
        if (std::memcmp(a.block(i), b.block(i), static_cast<size_t>(a.blockSize())) != 0) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.rdbuf(nullptr);  // the loaders' complaints about a broken payload, not wanted here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int64_t fileSize = static_cast<int64_t>(size);
    std::FILE* memory = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (memory == nullptr) return 0;
    const int64_t end = trailerSearchEnd(memory, fileSize);
    std::fclose(memory);
    check(end >= 0 && end <= fileSize, "the trailer search ends outside the file");
    if (end < fileSize) {
        // Only a PE file with a certificate table moves the end: MZ, a PE signature where the MZ
        // header points, and a table inside the file that starts at most 7 zero bytes after the end.
        check(size >= 0x40 && data[0] == 'M' && data[1] == 'Z', "the end moved in a file without an MZ header");
        const uint32_t peAt = le32(data + 0x3C);
        check(static_cast<uint64_t>(peAt) + 26 <= size && std::memcmp(data + peAt, "PE\0\0", 4) == 0,
              "the end moved without a PE header");
        const unsigned magic = data[peAt + 24] | data[peAt + 25] << 8;
        check(magic == 0x10b || magic == 0x20b, "the end moved for neither PE32 nor PE32+");
        const uint64_t directoryAt = peAt + 24 + (magic == 0x20b ? 112u : 96u) + 32u;
        check(directoryAt + 8 <= size, "the end moved by a table entry outside the file");
        const uint32_t tableAt = le32(data + directoryAt), tableSize = le32(data + directoryAt + 4);
        check(tableAt != 0 && tableSize != 0 && static_cast<uint64_t>(tableAt) + tableSize <= size,
              "the end moved by an empty table or one outside the file");
        check(end <= tableAt && tableAt - end <= 7, "the end is not the table's start less its padding");
        for (int64_t i = end; i < tableAt; ++i) check(data[i] == 0, "padding skipped that is not zero");
        check(end == 0 || end + 7 == tableAt || data[end - 1] != 0, "zero padding left before the table");
    }

    Trailer trailer;
    bool found = false;
    if (end > 1024) {
        found = scanTrailer(data + end - 1024, static_cast<uint32_t>(end), trailer);
        if (found) {
            check(trailer.tagOffset + 7 <= end && std::memcmp(data + trailer.tagOffset, "qorvil[", 7) == 0,
                  "the tag is not where the trailer says");
            check(trailer.length <= trailer.tagOffset, "a payload longer than what lies before its tag");
            check(trailer.type.find(',') == std::string::npos, "a payload type holding a comma");
            check(data[end - 1] == ']', "a trailer not ending in ]");
        }
    }

    // The load the program does from its own file, against the payload's bytes loaded from memory.
    const std::string path = scratchPath("exe");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 0;
    const bool written = std::fwrite(data, 1, size, out) == size;
    std::fclose(out);
    if (!written) return 0;
    FileOrigin origin(path);
    PayloadSet fromFile;
    Status why;
    const bool loaded = loadPayloads(fromFile, nullptr, origin, &why);
    unlink(path.c_str());
    check(loaded == static_cast<bool>(why), "loaded, yet a reason why not (or the other way round)");
    check(loaded == (fromFile.gpsLoaded() || fromFile.clockLoaded()), "loaded without a payload");
    if (!found) {
        check(!loaded, "a payload loaded without a trailer");
        return 0;
    }
    PayloadSet fromMemory;
    bool memoryLoaded = false;
    if (trailer.length > 0 && !trailer.type.empty()) {
        BinFile::BufferReader reader(data + trailer.tagOffset - trailer.length, trailer.length);
        memoryLoaded = static_cast<bool>(dispatchPayload(fromMemory, trailer.type, &reader)) &&
                       (fromMemory.gpsLoaded() || fromMemory.clockLoaded());
    }
    check(loaded == memoryLoaded, "the payload loads from memory and not from the file, or the other way round");
    if (loaded) {
        check(fromFile.payloadCaption.has_value() == trailer.caption.has_value(), "the trailer's caption lost or made up");
        check(sameBlocks(fromFile.gpsImage, fromMemory.gpsImage) && sameBlocks(fromFile.xgateImage, fromMemory.xgateImage) &&
                  sameBlocks(fromFile.nonXgateImage, fromMemory.nonXgateImage),
              "the file's payload differs from the same bytes loaded from memory");
    }
    return 0;
}
