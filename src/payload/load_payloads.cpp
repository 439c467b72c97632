#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include "app/text.h"
#include "diag/log.h"
#include "payload/loaders.h"
#include "payload/scramble.h"

namespace {

using Loader = bool (*)(PayloadSet&, BinFile::Reader*);

bool loadGpsRow(PayloadSet& set, BinFile::Reader* reader) {
    if (!loadGpsImage(set, reader)) {
        set.gpsImage.clear();
        return false;
    }
    return true;
}

bool loadRomRow(PayloadSet& set, BinFile::Reader* reader) {
    if (!buildGpsFromSRecords(set, reader)) {
        set.gpsImage.clear();
        return false;
    }
    return true;
}

struct DispatchRow {
    const char* type;
    Loader loader;
};

constexpr DispatchRow dispatchTable[] = {
    {"gps", &loadGpsRow},        {"qor", &loadArchive},      {"rom", &loadRomRow},
    {"brx", &loadRomImage},      {"tfw", &loadRomImage},     {"s19", &loadSRecordImage},
    {"glo", &loadSRecordImage},
};

bool loadRecords1027(PayloadSet& set, BinFile::Reader* reader) { return loadRawRecords(set, reader, 1027); }
bool loadRecords515(PayloadSet& set, BinFile::Reader* reader) { return loadRawRecords(set, reader, 515); }

uint32_t littleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void logStatusLines(const PayloadSet& set) {
    logLine("gps : ", set.gpsImage.empty() ? "missing" : "ok");
    logLine("zrve: ", set.xgateImage.empty() ? "missing" : "ok");
    logLine("zrvd: ", set.nonXgateImage.empty() ? "missing" : "ok");
}

}  // namespace

bool dispatchPayload(PayloadSet& set, const std::string& type, BinFile::Reader* reader) {
    for (const DispatchRow& row : dispatchTable) {
        if (equalNoCase(type, row.type)) {
            row.loader(set, reader);
            return true;
        }
    }
    return false;
}

bool scanTrailer(const uint8_t* tail, uint32_t fileSize, Trailer& trailer) {
    if (fileSize <= 1024 || tail[1023] != ']') return false;
    int tagAt = -1;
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
    if (end != lengthField.c_str() + lengthField.size() || errno != 0) return false;
    // A payload must end where the tag begins and cannot be longer than what lies before it.
    const uint32_t tagOffset = fileSize - 1024u + static_cast<uint32_t>(tagAt);
    if (length < 0 || static_cast<unsigned long>(length) > tagOffset) return false;
    const std::string rest = body.substr(comma + 1);
    const size_t second = rest.find(',');
    trailer.tagOffset = tagOffset;
    trailer.length = static_cast<uint32_t>(length);
    trailer.type = rest.substr(0, second);
    if (second != std::string::npos) trailer.caption = rest.substr(second + 1);
    else trailer.caption.reset();
    return true;
}

bool loadPayloads(PayloadSet& set, const char* path) { return loadPayloads(set, path, platformPayloadOrigin()); }

bool loadPayloads(PayloadSet& set, const char* path, PayloadOrigin& origin) {
    std::unique_ptr<BinFile::Reader> reader;
    std::string type;
    uint64_t length = 0;
    PayloadOrigin::Resource resource;
    if (path != nullptr) {
        const std::string p(path);
        const int64_t size = BinFile::fileSize(p);
        if (size >= 0) {
            const size_t dot = p.rfind('.');
            const size_t slash = p.find_last_of("/\\");
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) type = p.substr(dot + 1);
            length = static_cast<uint64_t>(size);
            reader = std::make_unique<BinFile::FileReader>(p);
        }
    } else if (origin.findResource(resource)) {
        if (resource.caption) set.payloadCaption = resource.caption;
        type = utf16ToUtf8(resource.type);
        length = resource.size;
        logLine("Buffered line reader ", resource.size);
        reader = std::make_unique<BinFile::BufferReader>(resource.data, resource.size);
    } else {
        const std::string module = origin.modulePath();
        const int64_t size = module.empty() ? -1 : BinFile::fileSize(module);
        if (size > 1024 && size <= 0xFFFFFFFFll) {
            std::FILE* f = BinFile::openFile(module, "rb");
            uint8_t tail[1024];
            Trailer trailer;
            bool found = false;
            if (f != nullptr) {
                if (std::fseek(f, static_cast<long>(size - 1024), SEEK_SET) == 0 && std::fread(tail, 1, 1024, f) == 1024)
                    found = scanTrailer(tail, static_cast<uint32_t>(size), trailer);
                std::fclose(f);
            }
            if (found) {
                if (trailer.caption) set.payloadCaption = utf8ToUtf16(*trailer.caption);
                type = trailer.type;
                length = trailer.length;
                reader = std::make_unique<BinFile::FileReader>(module, trailer.tagOffset - trailer.length,
                                                               trailer.tagOffset);
            }
        }
    }
    set.gpsImage.clear();
    if (reader && !type.empty() && length != 0) dispatchPayload(set, type, reader.get());
    reader.reset();
    logStatusLines(set);
    return set.gpsLoaded() || set.clockLoaded();
}

bool loadArchive(PayloadSet& set, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return false;
    char magic[6];
    if (reader->read(magic, 6) < 6 || std::memcmp(magic, "QORPAK", 6) != 0) {
        logLineTo(std::cerr, "bad archive ", reader->position());
        return false;
    }
    struct Entry {
        bool present = false;
        uint32_t offset = 0;
        uint32_t length = 0;
        std::string version;
    };
    // Indexed by the fixed load order: types 1, 14, 13, 4.
    Entry entries[4];
    auto slotOf = [](uint8_t type) {
        switch (type) {
            case 1: return 0;
            case 14: return 1;
            case 13: return 2;
            case 4: return 3;
            default: return -1;
        }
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
        logLineTo(std::cerr, "versionLen ", static_cast<unsigned>(versionLength));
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
    struct Target {
        Loader loader;
        TxFile* payload;
    };
    const Target targets[4] = {{&loadRomImage, &set.xgateImage},
                               {&loadRecords1027, &set.xgateImage},
                               {&loadRecords515, &set.nonXgateImage},
                               {&loadGpsImage, &set.gpsImage}};
    for (int i = 0; i < 4; ++i) {
        const Entry& e = entries[i];
        if (!e.present || e.offset == 0) continue;
        reader->setRange(e.offset, static_cast<int32_t>(e.length));
        targets[i].loader(set, reader);
        targets[i].payload->label = e.version;
    }
    logLine("woo");
    return true;
}

bool loadRawRecords(PayloadSet& set, BinFile::Reader* reader, int recordSize) {
    if (reader == nullptr || !reader->ok()) return false;
    TxFile& target = recordSize == 515 ? set.nonXgateImage : set.xgateImage;
    target.clear();
    std::vector<uint8_t> record(static_cast<size_t>(target.blockSize()));
    for (;;) {
        std::fill(record.begin(), record.end(), uint8_t{0});  // a short last record is padded with zeros
        const uint32_t n = reader->read(record.data(), static_cast<uint32_t>(record.size()));
        if (n == 0) break;
        target.append(record.data());
    }
    return true;
}

bool loadGpsImage(PayloadSet& set, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return false;
    set.gpsImage.clear();
    uint8_t chunk[128];
    bool first = true;
    for (;;) {
        std::memset(chunk, 0, sizeof chunk);
        const uint32_t n = reader->read(chunk, 128);
        if (n == 0) break;
        if (first) {
            if (n < 13) return false;
            uint8_t copy[128];
            std::memcpy(copy, chunk, 128);
            scrambleBlock(copy, n);
            if (std::memcmp(copy + 3, gpsImageMarker.data(), gpsImageMarker.size()) != 0) return false;
            first = false;
        }
        set.gpsImage.append(chunk);
    }
    return true;
}

bool writeConvertOutput(const PayloadSet& set, const std::string& path) {
    std::FILE* f = BinFile::openFile(path, "wb");
    if (f == nullptr) return false;
    bool ok = true;
    for (size_t i = 0; i < set.gpsImage.count(); ++i) ok = std::fwrite(set.gpsImage.block(i), 1, 128, f) == 128 && ok;
    return std::fclose(f) == 0 && ok;
}
