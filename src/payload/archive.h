// The upgrade archive: "QORPAK", a directory of entries, then the entries' bytes.
// Each directory entry: type (1 byte, 0 ends the directory), name length and name, version
// length and version, offset and length (32-bit little-endian, from the archive's start), extra
// length and extra bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "payload/tx_file.h"

inline constexpr std::string_view archiveMagic = "QORPAK";

enum class ArchiveEntryType : uint8_t {
    XgateRomImage = 1,      // ROM image text, built into XGATE clock records
    GpsImage = 4,           // ready GPS blocks
    NonXgateRecords = 13,   // 515-byte clock records
    XgateRecords = 14,      // 1027-byte clock records
    Signature = 83,         // the signature over everything before it (payload/signature.h)
};

// Text for the log and for inspection.
const char* archiveEntryName(ArchiveEntryType type);

// One directory entry as the archive holds it (for inspection; loading is loadArchive's).
struct ArchiveDirectoryEntry {
    uint8_t type = 0;
    std::string name;
    std::string version;
    uint32_t offset = 0;
    uint32_t length = 0;
    std::string extra;
};
// The directory of an archive; empty when the data is no archive.
std::vector<ArchiveDirectoryEntry> readArchiveDirectory(const uint8_t* data, size_t size);

// What the writer puts into an archive: the payload's blocks back to back.
struct ArchiveEntry {
    ArchiveEntryType type;
    std::string name;
    std::string version;
    const TxFile* payload;
};

// The whole archive, entries in the given order.
std::vector<uint8_t> writeArchive(const std::vector<ArchiveEntry>& entries);

// The trailer that makes a program carry a payload of length bytes appended to it:
// "qorvil[" length "," type ["," caption] "]".
std::string trailerText(uint64_t length, std::string_view type, std::string_view caption = {});
