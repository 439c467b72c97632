#include <cstdio>
#include <cstdlib>
#include <string>
#include "payload/builders.h"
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

namespace {

// The paged addresses the clock's boot loader takes: pages 0xFD and 0xFE whole, page 0xFF without
// its last 2 KB, which is never sent. So an image has at most 46 records.
constexpr uint32_t windowFirst = 0xFD8000;
constexpr uint32_t windowLast = 0xFFB7FF;

std::string hexText(uint32_t value, int digits = 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

}  // namespace

BlockAdmission ClockWindow::admit(uint32_t index, uint32_t address, std::string& why) {
    const uint32_t start = index * 1024u;
    const uint32_t t = pagedAddress(start);
    // Bits 24 to 31 name no clock memory at all; a page below 0xFD is no page of the window.
    if ((start >> 24) != 0 || (t >> 16) < (windowFirst >> 16)) {
        why = "at 0x" + hexText(address) + " lies outside the clock's flash window";
        return BlockAdmission::Refuse;
    }
    // Pages 0xFD to 0xFF outside the window (below 0x8000, the last 2 KB of page 0xFF) are never sent.
    if (t < windowFirst || t > windowLast) return BlockAdmission::Drop;
    const auto [it, added] = taken_.emplace(t, address);
    if (!added) {
        why = "at 0x" + hexText(address) + " goes to the same clock address (page " + hexText(t >> 16, 2) + ", 0x" +
              hexText(t & 0xFFFF, 4) + ") as the one at 0x" + hexText(it->second);
        return BlockAdmission::Refuse;
    }
    return BlockAdmission::Keep;
}

BlockGate ClockWindow::gate() {
    return [this](uint32_t index, uint32_t address, std::string& why) { return admit(index, address, why); };
}

Status buildClockRecords(PayloadSet& set, const BlockMap& map) {
    TxFile& image = set.xgateImage;
    image.clear();
    const auto& blocks = map.blocks();
    // A map made without the window's gate is held to the same rule before anything is built.
    ClockWindow window;
    std::string why;
    for (const auto& [index, bytes] : blocks)
        if (window.admit(index, index * 1024u, why) == BlockAdmission::Refuse)
            return Status::failure(ErrorKind::BadFormat, "image block " + why);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        const uint32_t t = pagedAddress(it->first * 1024u);
        if (t < windowFirst || t > windowLast) continue;
        uint8_t* record = image.append(nullptr);
        const auto key = static_cast<uint8_t>(std::rand() & 0xFF);
        record[0] = key;
        record[1] = static_cast<uint8_t>(t >> 16);
        record[2] = static_cast<uint8_t>(t >> 8);
        std::copy(it->second.begin(), it->second.begin() + 1024, record + 3);
        scrambleBlock(record, 1027);
    }
    return {};
}

Status loadRomImage(PayloadSet& set, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return Status::failure(ErrorKind::NotFound, "cannot be read");
    // The window's gate keeps the map to the blocks that become records: memory follows the
    // records in the file, not the span of their addresses.
    ClockWindow window;
    BlockMap map(1024, 0xFF, window.gate());
    set.xgateImage.clear();
    const uint32_t total = parseRomImage(map, reader);
    if (!map.refusal().empty()) return Status::failure(ErrorKind::BadFormat, "ROM image record " + map.refusal());
    if (total < 12000)
        return Status::failure(ErrorKind::BadFormat, "not ROM image text (fewer than 12000 bytes of records)");
    return buildClockRecords(set, map);
}

Status loadSRecordImage(PayloadSet& set, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return Status::failure(ErrorKind::NotFound, "cannot be read");
    ClockWindow window;
    BlockMap map(1024, 0xFF, window.gate());
    set.xgateImage.clear();
    if (Status parsed = parseSRecords(map, reader); !parsed) return parsed;
    return buildClockRecords(set, map);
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
    const uint64_t end = (static_cast<uint64_t>(map.lastIndex()) + 1u) * 16u;
    if (end - first > 0xFFFFFFFFu)
        return Status::failure(ErrorKind::BadFormat, "the S-records span 0x" + hexText(first) + " to 0x" +
                                                         hexText(static_cast<uint32_t>(end - 1)) +
                                                         ": more than the GPS image header's 32-bit span field holds");
    const auto span = static_cast<uint32_t>(end - first);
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
