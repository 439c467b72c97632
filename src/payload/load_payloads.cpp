#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include "base/file_write.h"
#include "base/text.h"
#include "diag/log.h"
#include "diag/log_file.h"
#include "payload/archive.h"
#include "payload/builders.h"
#include "payload/load_payloads.h"
#include "payload/payload_bounds.h"
#include "payload/payload_types.h"
#include "payload/regular_file.h"
#include "payload/scramble.h"
#include "payload/signature.h"
#include "payload/trailer.h"

namespace {

// The log line once every entry of an archive has loaded: the desktop tool keeps its own word,
// the other front ends say what happened.
#ifdef _WIN32
constexpr const char* archiveLoadedLine = "woo";
#else
constexpr const char* archiveLoadedLine = "archive loaded";
#endif

// loadGpsImage returns before its own clear when the reader is missing or not ok, so the image is
// cleared here as well and a failure leaves no earlier one behind.
Status loadGpsRow(PayloadSet& set, BinFile::Reader* reader) {
    // A header's span is no count of what follows it: the data blocks of an image built from
    // S-records hold only the 16-byte blocks that exist, and the span covers the gaps between them
    // too, so a ready image may hold less than its span (the convert output of such an image loads
    // again as it was written).
    Status loaded = loadGpsImage(set, reader);
    if (!loaded) set.gpsImage.clear();
    return loaded;
}

Status loadRomRow(PayloadSet& set, BinFile::Reader* reader) {
    Status loaded = buildGpsFromSRecords(set, reader);
    if (!loaded) set.gpsImage.clear();
    return loaded;
}

// The order of the rows matters: findPayloadType returns the first match and payloadExtensions
// lists the extensions in this order.
constexpr PayloadType typeTable[] = {
    {"gps", PayloadContent::Gps, "GPS image (128-byte blocks, the output of the convert option)", &loadGpsRow},
    {"qor", PayloadContent::Archive, "upgrade archive (clock records for XGATE and non-XGATE clocks, GPS image)",
     &loadArchive},
    {"rom", PayloadContent::Gps, "GPS image as Motorola S-records", &loadRomRow},
    {"brx", PayloadContent::Clock, "clock image as ROM image text", &loadRomImage},
    {"tfw", PayloadContent::Clock, "clock image as ROM image text", &loadRomImage},
    {"s19", PayloadContent::Clock, "clock image as Motorola S-records", &loadSRecordImage},
    {"glo", PayloadContent::Clock, "clock image as Motorola S-records", &loadSRecordImage},
};

// These two fix the record size so that loadRawRecords fits the two-argument loader pointers in
// loadArchive's table.
Status loadRecords1027(PayloadSet& set, BinFile::Reader* reader) { return loadRawRecords(set, reader, 1027); }
Status loadRecords515(PayloadSet& set, BinFile::Reader* reader) { return loadRawRecords(set, reader, 515); }

// Each byte is widened before it is shifted, since a byte of 0x80 or more moved 24 places would
// not fit a signed int. The bytes 00 04 00 00 give 1024.
uint32_t littleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> readAll(BinFile::Reader& reader) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (uint32_t n; (n = reader.read(chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

// A ready GPS image is read no further than its header's span allows: the window of length bytes
// from offset is read for its header, then given back whole.
Status gpsSpanAdmitted(BinFile::Reader& reader, uint32_t offset, uint64_t length, int32_t window) {
    uint8_t header[128];
    const uint32_t n = reader.read(header, sizeof header);
    reader.setRange(offset, window);
    return gpsImageSizeAdmitted(header, n, length);
}
Status gpsFileAdmitted(BinFile::Reader& reader, uint64_t length) { return gpsSpanAdmitted(reader, 0, length, -1); }
Status gpsEntryAdmitted(BinFile::Reader& reader, uint32_t offset, uint32_t length) {
    return gpsSpanAdmitted(reader, offset, length, static_cast<int32_t>(length));
}

void logStatusLines(const PayloadSet& set) {
    logLine("gps : ", set.gpsImage.empty() ? "missing" : "ok");
    logLine("zrve: ", set.xgateImage.empty() ? "missing" : "ok");
    logLine("zrvd: ", set.nonXgateImage.empty() ? "missing" : "ok");
}

}  // namespace

std::span<const PayloadType> payloadTypes() { return typeTable; }

// The row lives in the static table, so the pointer stays valid for the whole run. Case does not
// matter: "QOR" finds the "qor" row.
const PayloadType* findPayloadType(std::string_view extension) {
    for (const PayloadType& row : typeTable)
        if (equalNoCase(extension, row.extension)) return &row;
    return nullptr;
}

namespace {
// ".gps, .qor or .rom": the extensions of the rows that match, in the table's order.
template <typename Match>
std::string extensionsWhere(Match match) {
    std::vector<std::string_view> found;
    for (const PayloadType& row : typeTable)
        if (match(row)) found.push_back(row.extension);
    std::string text;
    for (size_t i = 0; i < found.size(); ++i) {
        if (i > 0) text += i + 1 == found.size() ? " or " : ", ";
        text += "." + std::string(found[i]);
    }
    return text;
}

// What a file of no known type is told: every type taken.
std::string typesTaken() {
    return "the types taken: " + extensionsWhere([](const PayloadType&) { return true; });
}
}  // namespace

std::string payloadExtensions(PayloadContent content) {
    return extensionsWhere([content](const PayloadType& row) { return row.content == content; });
}

Status dispatchPayload(PayloadSet& set, const std::string& type, BinFile::Reader* reader) {
    const PayloadType* row = findPayloadType(type);
    if (row == nullptr) return Status::failure(ErrorKind::Unsupported, "unknown payload type '" + type + "' (" + typesTaken() + ")");
    Status loaded = row->load(set, reader);
    if (!loaded) set.clear();  // nothing half-loaded
    return loaded;
}

// Looks for qorvil[length,type,caption] ending exactly at fileSize, where tail holds the 1024
// bytes before that point. With fileSize 10000 and the tag qorvil[5000,qor,ABC], 20 characters
// long, tagAt is 1004 and tagOffset 9980, so the payload spans 4980 to 9980. The trailer is filled
// only after every check has passed.
bool scanTrailer(const uint8_t* tail, uint32_t fileSize, Trailer& trailer) {
    if (fileSize <= 1024 || tail[1023] != ']') return false;
    int tagAt = -1;
    // Walks back from the closing bracket and takes the nearest tag. A byte outside printable
    // ASCII ends the search, so payload bytes in front of the tag are not searched for another
    // one.
    for (int i = 1023; i >= 1; --i) {
        const uint8_t b = tail[i];
        if (b < 0x20 || b >= 0x7F) return false;
        if (i + 7 <= 1024 && std::memcmp(tail + i, "qorvil[", 7) == 0) {
            tagAt = i;
            break;
        }
    }
    if (tagAt < 0) return false;
    const std::string body(reinterpret_cast<const char*>(tail + tagAt + 7), static_cast<size_t>(1023 - (tagAt + 7)));
    const size_t comma = body.find(',');
    if (comma == std::string::npos) return false;
    const std::string lengthField = body.substr(0, comma);
    char* end = nullptr;
    errno = 0;
    const long length = std::strtol(lengthField.c_str(), &end, 10);
    // The whole field must be a number: "12x" stops strtol before the end of the field, and a
    // value too large for long sets errno, which is why errno is zeroed first.
    if (end != lengthField.c_str() + lengthField.size() || errno != 0) return false;
    // A payload must end where the tag begins and cannot be longer than what lies before it.
    const uint32_t tagOffset = fileSize - 1024u + static_cast<uint32_t>(tagAt);
    if (length < 0 || static_cast<unsigned long>(length) > tagOffset) return false;
    const std::string rest = body.substr(comma + 1);
    // Only the first comma after the type separates, so a caption may hold commas itself. Without
    // that comma the rest is all type and the caption is reset.
    const size_t second = rest.find(',');
    trailer.tagOffset = tagOffset;
    trailer.length = static_cast<uint32_t>(length);
    trailer.type = rest.substr(0, second);
    if (second != std::string::npos) trailer.caption = rest.substr(second + 1);
    else trailer.caption.reset();
    return true;
}

// Returns the offset where a trailer would have to end: in front of the certificate table of a
// signed PE file, else fileSize. Each failed check falls back to fileSize, so a file that is not a
// PE is searched at its very end.
int64_t trailerSearchEnd(std::FILE* file, int64_t fileSize) {
    // MZ header -> PE header -> optional header -> data directory 4 (the certificate table, by file offset).
    uint8_t head[0x40];
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, file) != sizeof head ||
        head[0] != 'M' || head[1] != 'Z')
        return fileSize;
    const uint32_t peAt = littleEndian32(head + 0x3C);
    uint8_t pe[24 + 2];
    if (peAt > fileSize - static_cast<int64_t>(sizeof pe) || std::fseek(file, static_cast<long>(peAt), SEEK_SET) != 0 ||
        std::fread(pe, 1, sizeof pe, file) != sizeof pe || std::memcmp(pe, "PE\0\0", 4) != 0)
        return fileSize;
    const unsigned magic = pe[24] | pe[25] << 8;
    // The optional header starts 24 bytes after the PE signature, and its data directories 96
    // bytes further in PE32 or 112 in PE32+; entry 4 lies 4 * 8 bytes on. With peAt 256 and PE32+
    // that is 256 + 24 + 112 + 32 = 424.
    const uint32_t directoryAt = peAt + 24 + (magic == 0x20b ? 112u : magic == 0x10b ? 96u : 0u) + 4 * 8;
    if (directoryAt == peAt + 24 + 32) return fileSize;  // neither PE32 nor PE32+
    uint8_t entry[8];
    if (std::fseek(file, static_cast<long>(directoryAt), SEEK_SET) != 0 || std::fread(entry, 1, 8, file) != 8)
        return fileSize;
    const uint32_t tableAt = littleEndian32(entry), tableSize = littleEndian32(entry + 4);
    if (tableAt == 0 || tableSize == 0 || static_cast<int64_t>(tableAt) + tableSize > fileSize) return fileSize;
    // The table starts 8-byte aligned: the signing tool pads the file with up to 7 zero bytes.
    int64_t end = tableAt;
    uint8_t pad[8];
    const int64_t from = end >= 8 ? end - 8 : 0;
    if (std::fseek(file, static_cast<long>(from), SEEK_SET) == 0 &&
        std::fread(pad, 1, static_cast<size_t>(end - from), file) == static_cast<size_t>(end - from)) {
        // Steps back over the padding: a 10005-byte file padded to 10008 gives back 10005. A
        // trailer ends in ']', which is not zero, so the loop cannot eat into it.
        for (int i = 0; i < 7 && end > from && pad[end - from - 1] == 0; ++i) --end;
    }
    return end;
}

bool loadPayloads(PayloadSet& set, const char* path, Status* why) {
    return loadPayloads(set, path, platformPayloadOrigin(), why);
}

namespace {

// Where a payload's bytes come from, before any is read: its reader, its type text and length,
// or why there is none.
struct PayloadSource {
    std::unique_ptr<BinFile::Reader> reader;
    std::string type;
    uint64_t length = 0;
    Status refused;  // a source that is there and may not be read (too large)
};

std::string extensionOf(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.find_last_of("/\\");
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(dot + 1) : "";
}

// A named file: only a regular file, and only one a clock can take.
PayloadSource namedSource(const std::string& path) {
    PayloadSource source;
    BinFile::RegularFile file(path);
    if (file.stream() == nullptr) {
        source.refused = Status::failure(ErrorKind::NotFound, "cannot be read (" + file.why() + ")");
    } else if (Status admitted = payloadSizeAdmitted(file.size()); !admitted) {
        source.refused = admitted;
    } else {
        source.type = extensionOf(path);
        source.length = file.size();
        // The size at the open bounds every read: a file that grows meanwhile is read as it was.
        source.reader = std::make_unique<BinFile::FileReader>(file.release(), static_cast<uint32_t>(source.length));
    }
    return source;
}

PayloadSource resourceSource(PayloadSet& set, const PayloadOrigin::Resource& resource) {
    PayloadSource source;
    if (resource.caption) set.payloadCaption = resource.caption;
    source.refused = payloadSizeAdmitted(resource.size);
    if (!source.refused) return source;
    source.type = utf16ToUtf8(resource.type);
    source.length = resource.size;
    logLine("Buffered line reader ", resource.size);
    source.reader = std::make_unique<BinFile::BufferReader>(resource.data, resource.size);
    return source;
}

// The payload behind the program's own file, found through its trailer.
PayloadSource trailerSource(PayloadSet& set, const std::string& module) {
    PayloadSource source;
    const int64_t size = module.empty() ? -1 : BinFile::fileSize(module);
    if (size <= 1024 || size > 0xFFFFFFFFll) return source;
    std::FILE* f = BinFile::openFile(module, "rb");
    uint8_t tail[1024];
    Trailer trailer;
    bool found = false;
    if (f != nullptr) {
        // A signed exe carries its certificate table behind the payload: the trailer ends before it.
        const int64_t end = trailerSearchEnd(f, size);
        if (end > 1024 && std::fseek(f, static_cast<long>(end - 1024), SEEK_SET) == 0 && std::fread(tail, 1, 1024, f) == 1024)
            found = scanTrailer(tail, static_cast<uint32_t>(end), trailer);
        std::fclose(f);
    }
    if (!found) return source;
    if (trailer.caption) set.payloadCaption = utf8ToUtf16(*trailer.caption);
    source.refused = payloadSizeAdmitted(trailer.length);
    if (!source.refused) return source;
    source.type = trailer.type;
    source.length = trailer.length;
    source.reader = std::make_unique<BinFile::FileReader>(module, trailer.tagOffset - trailer.length, trailer.tagOffset);
    return source;
}


// With trusted keys an archive is read once: its signature is checked and those same bytes load.
Status checkArchiveTrust(PayloadSource& source, std::vector<uint8_t>& checked) {
    checked = readAll(*source.reader);
    source.reader = std::make_unique<BinFile::BufferReader>(checked.data(), static_cast<uint32_t>(checked.size()));
    return checkPayloadTrust(payloadTrust(), source.type, checked);
}

Status loadSource(PayloadSet& set, PayloadSource& source) {
    if (source.length == 0) return Status::failure(ErrorKind::BadFormat, "the payload is empty");
    if (source.type.empty())
        return Status::failure(ErrorKind::Unsupported, "no payload type (a file name extension; " + typesTaken() + ")");
    // A loose image can never carry a signature: the trust takes it or refuses it unread.
    Status trusted = checkPayloadTypeTrust(payloadTrust(), source.type);
    const PayloadType* row = findPayloadType(source.type);
    std::vector<uint8_t> checked;
    if (trusted && row != nullptr && row->load == &loadGpsRow) trusted = gpsFileAdmitted(*source.reader, source.length);
    else if (trusted && row != nullptr && row->content == PayloadContent::Archive && payloadTrust().enforced())
        trusted = checkArchiveTrust(source, checked);
    if (!trusted) {
        logLine("payload refused: ", trusted.message());
        return trusted;
    }
    Status loaded = dispatchPayload(set, source.type, source.reader.get());
    if (!loaded) logLine("payload not loaded: ", loaded.message());
    return loaded;
}

}  // namespace

bool loadPayloads(PayloadSet& set, const char* path, PayloadOrigin& origin, Status* why) {
    PayloadOrigin::Resource resource;
    PayloadSource source = path != nullptr             ? namedSource(path)
                           : origin.findResource(resource) ? resourceSource(set, resource)
                                                           : trailerSource(set, origin.modulePath());
    set.gpsImage.clear();
    Status result = source.refused;
    if (source.reader) result = loadSource(set, source);
    else if (result) result = Status::failure(ErrorKind::NotFound, path == nullptr ? "no payload found" : "cannot be read");
    source.reader.reset();
    logStatusLines(set);
    const bool loaded = set.gpsLoaded() || set.clockLoaded();
    if (loaded) result = {};
    else if (result) result = Status::failure(ErrorKind::BadFormat, "holds no clock records and no GPS blocks");
    if (why != nullptr) *why = result;
    return loaded;
}

Status loadArchive(PayloadSet& set, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return Status::failure(ErrorKind::NotFound, "cannot be read");
    char magic[6];
    if (reader->read(magic, 6) < 6 || std::memcmp(magic, archiveMagic.data(), 6) != 0) {
        readerLine("bad archive ", reader->position());
        return Status::failure(ErrorKind::BadFormat, "not an upgrade archive (no QORPAK header)");
    }
    struct Entry {
        bool present = false;
        uint32_t offset = 0;
        uint32_t length = 0;
        std::string version;
    };
    // The entries are loaded in this fixed order, whatever the directory's.
    constexpr ArchiveEntryType loadOrder[] = {ArchiveEntryType::XgateRomImage, ArchiveEntryType::XgateRecords,
                                              ArchiveEntryType::NonXgateRecords, ArchiveEntryType::GpsImage};
    Entry entries[4];
    auto slotOf = [&](uint8_t type) {
        for (int i = 0; i < 4; ++i)
            if (static_cast<uint8_t>(loadOrder[i]) == type) return i;
        return -1;
    };
    for (;;) {
        uint8_t type = 0;
        if (reader->read(&type, 1) < 1 || type == 0) break;
        uint8_t nameLength = 0;
        if (reader->read(&nameLength, 1) < 1) break;
        char skip[256];
        if (reader->read(skip, nameLength) < nameLength) break;
        uint8_t versionLength = 0;
        if (reader->read(&versionLength, 1) < 1) break;
        readerLine("versionLen ", static_cast<unsigned>(versionLength));
        char version[256];
        if (reader->read(version, versionLength) < versionLength) break;
        uint8_t fields[8];
        if (reader->read(fields, 8) < 8) break;
        uint8_t extraLength = 0;
        if (reader->read(&extraLength, 1) < 1) break;
        if (reader->read(skip, extraLength) < extraLength) break;
        const int slot = slotOf(type);
        if (slot < 0) continue;
        entries[slot] = {true, littleEndian32(fields), littleEndian32(fields + 4), std::string(version, versionLength)};
    }
    const struct {
        Status (*load)(PayloadSet&, BinFile::Reader*);
        TxFile* payload;
    } targets[4] = {{&loadRomImage, &set.xgateImage},
                    {&loadRecords1027, &set.xgateImage},
                    {&loadRecords515, &set.nonXgateImage},
                    {&loadGpsImage, &set.gpsImage}};
    for (int i = 0; i < 4; ++i) {
        const Entry& e = entries[i];
        if (!e.present || e.offset == 0) continue;
        // An entry without a byte in the archive (no length, or an offset past its end) is refused
        // whatever holds the archive: a file's reader gives such a window as readily as an empty one.
        reader->setRange(e.offset, static_cast<int32_t>(e.length));
        uint8_t first = 0;
        const bool hasData = reader->read(&first, 1) == 1;
        if (hasData) reader->setRange(e.offset, static_cast<int32_t>(e.length));
        Status loaded = hasData ? Status() : Status::failure(ErrorKind::BadFormat, "has no data in the archive (offset " +
                                                                                      std::to_string(e.offset) + ", length " +
                                                                                      std::to_string(e.length) + ")");
        if (loaded && loadOrder[i] == ArchiveEntryType::GpsImage) loaded = gpsEntryAdmitted(*reader, e.offset, e.length);
        if (loaded) loaded = targets[i].load(set, reader);
        if (!loaded) {
            // One entry that does not load spoils the archive: nothing of it is sent.
            return Status::failure(loaded.kind(), std::string("archive entry ") + archiveEntryName(loadOrder[i]) +
                                                      " (version " + e.version + "): " + loaded.message());
        }
        targets[i].payload->label = e.version;
    }
    logLine(archiveLoadedLine);
    return {};
}

// recordSize only chooses the image; the bytes read per record come from that image's blockSize.
// Input without any bytes leaves the image empty and still counts as success.
Status loadRawRecords(PayloadSet& set, BinFile::Reader* reader, int recordSize) {
    if (reader == nullptr || !reader->ok()) return Status::failure(ErrorKind::NotFound, "cannot be read");
    TxFile& target = recordSize == 515 ? set.nonXgateImage : set.xgateImage;
    target.clear();
    std::vector<uint8_t> record(static_cast<size_t>(target.blockSize()));
    for (;;) {
        std::fill(record.begin(), record.end(), uint8_t{0});  // a short last record is padded with zeros
        const uint32_t n = reader->read(record.data(), static_cast<uint32_t>(record.size()));
        if (n == 0) break;
        target.append(record.data());
    }
    return {};
}

// Stores the input in 128-byte blocks, the last one padded with zeros: 300 bytes give three
// blocks, the third with 44 bytes of data and 84 zeros. Only the first block is checked, and
// before anything is appended, so a refused header leaves the image empty.
Status loadGpsImage(PayloadSet& set, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return Status::failure(ErrorKind::NotFound, "cannot be read");
    set.gpsImage.clear();
    uint8_t chunk[128];
    bool first = true;
    for (;;) {
        std::memset(chunk, 0, sizeof chunk);
        const uint32_t n = reader->read(chunk, 128);
        if (n == 0) break;
        if (first) {
            if (n < 13) return Status::failure(ErrorKind::BadFormat, "too short for a GPS image header");
            // The marker shows only after scrambleBlock, which works in place. It runs on a copy
            // because the blocks are kept in the form they were read.
            uint8_t copy[128];
            std::memcpy(copy, chunk, 128);
            scrambleBlock(copy, n);
            if (std::memcmp(copy + 3, gpsImageMarker.data(), gpsImageMarker.size()) != 0)
                return Status::failure(ErrorKind::BadFormat, "not a GPS image (its header has no image marker)");
            first = false;
        }
        set.gpsImage.append(chunk);
    }
    return {};
}

Status writeConvertOutput(const PayloadSet& set, const std::string& path) {
    std::string bytes;
    for (size_t i = 0; i < set.gpsImage.count(); ++i)
        bytes.append(reinterpret_cast<const char*>(set.gpsImage.block(i)), 128);
    return writeFileWhole(path, bytes);
}
