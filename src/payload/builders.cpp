#include <cstdlib>
#include "payload/loaders.h"
#include "payload/scramble.h"

uint32_t pagedAddress(uint32_t a) {
    const uint32_t p = (a >> 16) & 0xFF;
    const uint32_t l = a & 0xFFFF;
    uint32_t page;
    uint32_t address;
    if (p == 0 || p >= 0x80) {
        if (l < 0x8000) {
            page = 0xFD;
            address = (l + 0x4000) & 0xFFFF;
        } else if (l < 0xC000) {
            page = p == 0 ? 0xFE : p;
            address = l;
        } else {
            page = 0xFF;
            address = l - 0x4000;
        }
    } else {
        page = (a >> 14) & 0xFF;
        address = 0x8000 + (a % 0x4000);
    }
    return page * 0x10000 + address;
}

void buildClockRecords(PayloadSet& set, const BlockMap& map) {
    TxFile& image = set.xgateImage;
    image.clear();
    const auto& blocks = map.blocks();
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        const uint32_t t = pagedAddress(it->first * 1024u);
        if (t < 0xFD8000 || t > 0xFFB7FF) continue;
        uint8_t* record = image.append(nullptr);
        const auto key = static_cast<uint8_t>(std::rand() & 0xFF);
        record[0] = key;
        record[1] = static_cast<uint8_t>(t >> 16);
        record[2] = static_cast<uint8_t>(t >> 8);
        std::copy(it->second.begin(), it->second.begin() + 1024, record + 3);
        scrambleBlock(record, 1027);
    }
}

Status loadRomImage(PayloadSet& set, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return Status::failure(ErrorKind::NotFound, "cannot be read");
    BlockMap map(1024, 0xFF);
    set.xgateImage.clear();
    if (parseRomImage(map, reader) < 12000)
        return Status::failure(ErrorKind::BadFormat, "not ROM image text (fewer than 12000 bytes of records)");
    buildClockRecords(set, map);
    return {};
}

Status loadSRecordImage(PayloadSet& set, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return Status::failure(ErrorKind::NotFound, "cannot be read");
    BlockMap map(1024, 0xFF);
    set.xgateImage.clear();
    if (Status parsed = parseSRecords(map, reader); !parsed) return parsed;
    buildClockRecords(set, map);
    return {};
}

namespace {
void putBigEndian(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
}  // namespace

Status buildGpsFromSRecords(PayloadSet& set, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return Status::failure(ErrorKind::NotFound, "cannot be read");
    BlockMap map(16, 0xFF);
    if (Status parsed = parseSRecords(map, reader); !parsed) return parsed;
    // An image without data has no start: it gives no payload.
    if (map.empty()) return Status::failure(ErrorKind::BadFormat, "the S-records hold no data");
    const uint32_t first = map.firstIndex() * 16u;
    const uint32_t span = (map.lastIndex() + 1u) * 16u - first;
    TxFile& image = set.gpsImage;
    image.clear();
    uint8_t header[128] = {};
    const auto key = static_cast<uint8_t>(std::rand() & 0xFF);
    header[0] = key;
    header[1] = static_cast<uint8_t>(std::rand() % 63);
    header[2] = static_cast<uint8_t>((std::rand() % 15) * 16);
    std::copy(gpsImageMarker.begin(), gpsImageMarker.end(), header + 3);
    putBigEndian(header + 13, first);
    putBigEndian(header + 17, span);
    for (int i = 21; i < 128; ++i) header[i] = static_cast<uint8_t>(std::rand() & 0xFF);
    scrambleBlock(header, 128);
    image.append(header);
    uint8_t buffer[128] = {};
    int used = 0;
    for (const auto& [index, bytes] : map.blocks()) {
        std::copy(bytes.begin(), bytes.end(), buffer + used * 16);
        if (++used == 8) {
            image.append(buffer);
            used = 0;
        }
    }
    if (used > 0) {
        std::fill(buffer + used * 16, buffer + 128, uint8_t{0});
        image.append(buffer);
    }
    return {};
}
