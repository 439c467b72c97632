/*
 * Lays out an upgrade archive in one byte vector and reads the directory of one back into plain
 * records. The writer works out the directory's size first, because each entry stores its
 * payload's offset from the archive's start; it then appends the entries and last the payload
 * bytes. The reader walks the same fields in the same order, stops where the data ends, and
 * reports offsets and lengths as stored without looking at the payloads.
 */
#include "payload/archive.h"
#include <algorithm>
#include <cstring>

namespace {
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Text over 255 bytes is cut to fit its length byte. The size sum in writeArchive makes the same
// cut; if the two differed, the stored offsets would miss the payloads.
void putText(std::vector<uint8_t>& out, const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), 255);  // a length byte
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<long>(n));
}
}  // namespace

const char* archiveEntryName(ArchiveEntryType type) {
    switch (type) {
        case ArchiveEntryType::XgateRomImage: return "XGATE clock ROM image";
        case ArchiveEntryType::GpsImage: return "GPS image";
        case ArchiveEntryType::NonXgateRecords: return "non-XGATE clock records";
        case ArchiveEntryType::XgateRecords: return "XGATE clock records";
        case ArchiveEntryType::Signature: return "signature";
    }
    return "unknown";
}

std::vector<uint8_t> writeArchive(const std::vector<ArchiveEntry>& entries) {
    std::vector<uint8_t> directory(archiveMagic.begin(), archiveMagic.end());
    // The extra byte is the 0 that ends the directory. One entry named "A" with version "1.0"
    // takes 16 bytes, so its payload starts at 6 + 1 + 16 = 23.
    size_t directorySize = directory.size() + 1;
    for (const ArchiveEntry& e : entries)
        directorySize += 1 + 1 + std::min<size_t>(e.name.size(), 255) + 1 + std::min<size_t>(e.version.size(), 255) + 8 + 1;
    uint32_t offset = static_cast<uint32_t>(directorySize);
    for (const ArchiveEntry& e : entries) {
        const uint32_t length = static_cast<uint32_t>(e.payload->count() * static_cast<size_t>(e.payload->blockSize()));
        directory.push_back(static_cast<uint8_t>(e.type));
        putText(directory, e.name);
        putText(directory, e.version);
        put32(directory, offset);
        put32(directory, length);
        directory.push_back(0);  // no extra bytes
        offset += length;
    }
    directory.push_back(0);
    // Must run in the same order as the loop above, whose offsets assume payloads without gaps.
    for (const ArchiveEntry& e : entries)
        for (size_t i = 0; i < e.payload->count(); ++i)
            directory.insert(directory.end(), e.payload->block(i), e.payload->block(i) + e.payload->blockSize());
    return directory;
}

std::string trailerText(uint64_t length, std::string_view type, std::string_view caption) {
    std::string text = "qorvil[" + std::to_string(length) + "," + std::string(type);
    if (!caption.empty()) text += "," + std::string(caption);
    return text + "]";
}

std::vector<ArchiveDirectoryEntry> readArchiveDirectory(const uint8_t* data, size_t size) {
    std::vector<ArchiveDirectoryEntry> entries;
    if (size < archiveMagic.size() || std::memcmp(data, archiveMagic.data(), archiveMagic.size()) != 0) return entries;
    size_t pos = archiveMagic.size();
    auto text = [&](std::string& out) {
        if (pos >= size) return false;
        const size_t n = data[pos++];
        if (pos + n > size) return false;
        out.assign(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return true;
    };
    // An entry that is cut off ends the walk and is left out; the complete entries before it are
    // still returned.
    while (pos < size && data[pos] != 0) {
        ArchiveDirectoryEntry e;
        e.type = data[pos++];
        if (!text(e.name) || !text(e.version) || pos + 8 > size) break;
        e.offset = static_cast<uint32_t>(data[pos]) | static_cast<uint32_t>(data[pos + 1]) << 8 |
                   static_cast<uint32_t>(data[pos + 2]) << 16 | static_cast<uint32_t>(data[pos + 3]) << 24;
        e.length = static_cast<uint32_t>(data[pos + 4]) | static_cast<uint32_t>(data[pos + 5]) << 8 |
                   static_cast<uint32_t>(data[pos + 6]) << 16 | static_cast<uint32_t>(data[pos + 7]) << 24;
        pos += 8;
        if (!text(e.extra)) break;
        entries.push_back(std::move(e));
    }
    return entries;
}
