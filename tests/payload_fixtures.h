// Builders of small payload files for the tests: archives, ROM image text, S-records.
#pragma once
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include "payload/scramble.h"

namespace fixtures {

using Bytes = std::vector<uint8_t>;

// Lowest byte first, whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
inline void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The lengths of name, version and extra each go into a single byte of the directory, so none may
// exceed 255. Name and extra start with defaults, which a test can change before building the
// archive.
struct ArchiveEntry {
    ArchiveEntry(uint8_t t, std::string v, Bytes d, bool zero = false)
        : type(t), version(std::move(v)), data(std::move(d)), zeroOffset(zero), extra{0xEE, 0xEF} {}
    uint8_t type;
    std::string version;
    Bytes data;
    // Puts 0 in the directory's offset field; the data is still written and still shifts the
    // offsets of later entries.
    bool zeroOffset;
    std::string name = "entry";
    Bytes extra;
};

// "QORPAK", the directory, the end marker, then the payloads back to back.
inline Bytes makeArchive(const std::vector<ArchiveEntry>& entries) {
    // Offsets count from the start of the archive, so the directory's size is needed before its
    // first entry is written. With one entry named "entry", version "1.0" and two extra bytes, it
    // is 7 + 22 = 29, where the first payload begins.
    size_t directory = 6 + 1;
    for (const auto& e : entries) directory += 1 + 1 + e.name.size() + 1 + e.version.size() + 8 + 1 + e.extra.size();
    Bytes out = {'Q', 'O', 'R', 'P', 'A', 'K'};
    uint32_t offset = static_cast<uint32_t>(directory);
    for (const auto& e : entries) {
        out.push_back(e.type);
        out.push_back(static_cast<uint8_t>(e.name.size()));
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.push_back(static_cast<uint8_t>(e.version.size()));
        out.insert(out.end(), e.version.begin(), e.version.end());
        put32(out, e.zeroOffset ? 0 : offset);
        put32(out, static_cast<uint32_t>(e.data.size()));
        out.push_back(static_cast<uint8_t>(e.extra.size()));
        out.insert(out.end(), e.extra.begin(), e.extra.end());
        offset += static_cast<uint32_t>(e.data.size());
    }
    out.push_back(0);
    for (const auto& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

// The same seed gives the same bytes on every run, and a shorter pattern is the start of a longer
// one. The arithmetic relies on unsigned wraparound.
inline Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// A ready GPS image: a scrambled header block with the marker and a span (from address 0) that
// covers the data, then the data blocks.
inline Bytes makeGpsImage(size_t dataBytes, uint8_t key = 0x33) {
    Bytes header(128, 0);
    header[0] = key;
    for (size_t i = 0; i < gpsImageMarker.size(); ++i) header[3 + i] = static_cast<uint8_t>(gpsImageMarker[i]);
    // Highest byte first, unlike put32: 0x1234 data bytes give 00 00 12 34. All fields must be in
    // place before the scrambling below; the data appended later stays as it is.
    for (int i = 0; i < 4; ++i) header[17 + i] = static_cast<uint8_t>(dataBytes >> (24 - 8 * i));
    scrambleBlock(header.data(), header.size());
    Bytes data = pattern(dataBytes, 7);
    header.insert(header.end(), data.begin(), data.end());
    return header;
}

inline std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// One ROM image record line (without line end): key, page, address byte, m data bytes, scrambled.
inline std::string romLine(uint32_t address, const Bytes& data, uint8_t key = 0x5A) {
    // The low eight bits of the address are dropped: 0x012345 is stored as 01 23, the same as
    // 0x012300.
    Bytes record = {key, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8)};
    record.insert(record.end(), data.begin(), data.end());
    scrambleBlock(record.data(), record.size());
    return hex(record.data(), record.size());
}

// One S-record line with a correct count and checksum.
inline std::string sRecord(char type, uint32_t address, const Bytes& data) {
    int addressLength = 2;
    if (type == '2' || type == '8') addressLength = 3;
    if (type == '3' || type == '7') addressLength = 4;
    Bytes body;
    // The count covers address, data and checksum, so a two-byte address leaves room for at most
    // 252 data bytes.
    body.push_back(static_cast<uint8_t>(addressLength + data.size() + 1));
    for (int i = addressLength - 1; i >= 0; --i) body.push_back(static_cast<uint8_t>(address >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : body) sum += b;
    // The complement of the sum's low byte: type '1', address 0x1000 and data 01 sum to 0x15,
    // giving S104100001EA.
    body.push_back(static_cast<uint8_t>(~sum));
    return std::string("S") + type + hex(body.data(), body.size());
}

// Binary mode keeps line ends as given. The stream closes on return, so the file can be read at
// once through the returned path.
inline std::string writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline std::string writeText(const std::string& path, const std::string& text) {
    return writeFile(path, Bytes(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty result, just as an empty file does.
inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace fixtures
