/*
 * Decodes two text forms of a memory image, scrambled hex lines and Motorola S-records, into the
 * blocks of a BlockMap. Both parsers read a line, cut its trailing blanks, turn hex pairs into
 * bytes with hexValue and pass them to BlockMap::write, which splits them at block borders. A bad
 * digit leaves hexValue as an exception that the parser catches and reports, as 0 from
 * parseRomImage and as a Status from parseSRecords. Blocks written before a failure stay in the
 * map, so its contents count only after a success.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include "diag/log.h"
#include "payload/block_map.h"
#include "payload/scramble.h"

// Splits the bytes at block borders: with 1024-byte blocks, 100 bytes at address 1000 become 24
// bytes at offset 1000 of block 0 and 76 at the start of block 1. A refusal returns false but
// leaves the earlier pieces stored.
bool BlockMap::write(uint32_t address, const uint8_t* bytes, uint32_t count) {
    uint64_t a = address;
    uint32_t done = 0;
    while (done < count) {
        const auto index = static_cast<uint32_t>(a / blockSize_);
        const auto offset = static_cast<uint32_t>(a % blockSize_);
        const uint32_t piece = std::min(count - done, blockSize_ - offset);
        auto it = blocks_.find(index);
        BlockAdmission admission = BlockAdmission::Keep;
        // The gate is asked only about a block the map does not hold yet. An answer other than
        // Keep or Refuse drops this piece and goes on; the block stays absent, so the next write
        // to it asks again.
        if (it == blocks_.end() && gate_) admission = gate_(index, static_cast<uint32_t>(a), refusal_);
        if (admission == BlockAdmission::Refuse) return false;
        if (admission == BlockAdmission::Keep) {
            if (it == blocks_.end()) it = blocks_.emplace(index, std::vector<uint8_t>(blockSize_, fill_)).first;
            std::memcpy(it->second.data() + offset, bytes + done, piece);
        }
        done += piece;
        a += piece;
        if (a > 0xFFFFFFFFull) break;  // nothing lies beyond the 32-bit address space
    }
    return true;
}

// Reads exactly the given number of digits, high digit first: "1A" gives 1 * 16 + 10 = 26. A
// terminating NUL is no hex digit, so a text that ends early throws instead of being read past its
// end.
uint32_t hexValue(const char* text, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else throw BinFile::DecodeException();
        value = (value << 4) | d;
    }
    return value;
}

namespace {

bool isTrailingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

size_t trimRight(char* line, size_t length) {
    while (length > 0 && isTrailingSpace(line[length - 1])) line[--length] = '\0';
    return length;
}

}  // namespace

// Returns the sum of the readLine counts of the decoded lines, or 0 when a line is malformed or
// the map refuses a write. Each line carries its own key in the first two digits; page, high and
// the data bytes are unmasked with positions 1, 2 and 3 onwards.
uint32_t parseRomImage(BlockMap& map, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return 0;
    constexpr uint32_t lineBufferSize = 16485;
    auto line = std::make_unique<char[]>(lineBufferSize);
    std::vector<uint8_t> data(1024);
    uint32_t total = 0;
    bool separatorSeen = false;
    try {
        for (;;) {
            const uint32_t got = reader->readLine(line.get(), lineBufferSize);
            if (got == 0) break;
            const size_t length = trimRight(line.get(), std::strlen(line.get()));
            if (length == 0) continue;
            // Six digits of key and address come first, then two per data byte: 2054 characters
            // give 1024 bytes and 1030 give 512. The first non-blank line of another size ends the
            // text part.
            const size_t m = length >= 6 ? (length - 6) / 2 : 0;
            if (m != 1024 && m != 512) {
                separatorSeen = true;
                break;
            }
            const char* text = line.get();
            const auto key = static_cast<uint8_t>(hexValue(text, 2));
            const auto page = static_cast<uint8_t>(hexValue(text + 2, 2) ^ scrambleMask(key, 1));
            const auto high = static_cast<uint8_t>(hexValue(text + 4, 2) ^ scrambleMask(key, 2));
            for (size_t i = 0; i < m; ++i)
                data[i] = static_cast<uint8_t>(hexValue(text + 6 + 2 * i, 2) ^ scrambleMask(key, 3 + i));
            if (!map.write(static_cast<uint32_t>(page) * 65536u + static_cast<uint32_t>(high) * 256u, data.data(),
                           static_cast<uint32_t>(m)))
                return 0;
            total += got;
        }
    } catch (const BinFile::DecodeException&) {
        return 0;
    }
    // The raw tail: count it and keep its last 40 bytes, which may be a footer.
    constexpr uint32_t chunkSize = 16458;
    auto chunk = std::make_unique<uint8_t[]>(chunkSize);
    uint8_t window[40] = {};
    uint64_t tailBytes = 0;
    for (;;) {
        const uint32_t n = reader->read(chunk.get(), chunkSize);
        if (n == 0) break;
        tailBytes += n;
        if (n >= 40) {
            std::memcpy(window, chunk.get() + n - 40, 40);
        } else {
            // A short read shifts the window: with n = 10 the newest 30 bytes move to the front
            // and the 10 new ones follow, so a footer split over two reads is still whole.
            std::memmove(window, window + n, 40 - n);
            std::memcpy(window + 40 - n, chunk.get(), n);
        }
    }
    // The 40 bytes are the 6-byte mark, 20 of unit, 10 of version and a little-endian length. A
    // tail under 40 bytes leaves a zero in front and cannot match. The footer is only logged; it
    // does not change the result.
    if (separatorSeen && std::memcmp(window, "qorvil", 6) == 0) {
        const std::string unit(reinterpret_cast<const char*>(window + 6), strnlen(reinterpret_cast<const char*>(window + 6), 20));
        const std::string version(reinterpret_cast<const char*>(window + 26), strnlen(reinterpret_cast<const char*>(window + 26), 10));
        const uint32_t romLength = static_cast<uint32_t>(window[36]) | static_cast<uint32_t>(window[37]) << 8 |
                                   static_cast<uint32_t>(window[38]) << 16 | static_cast<uint32_t>(window[39]) << 24;
        logLine("footer : unit(", unit, ") version(", version, ") romlength(", romLength, ") romread(",
                static_cast<int64_t>(tailBytes) - 40, ")");
    }
    return total;
}

Status parseSRecords(BlockMap& map, BinFile::Reader* reader) {
    if (reader == nullptr || !reader->ok()) return Status::failure(ErrorKind::NotFound, "cannot be read");
    char line[1024];
    uint8_t bytes[256];
    uint32_t lineNumber = 0;
    try {
        for (;;) {
            const uint32_t got = reader->readLine(line, sizeof line);
            if (got == 0) return {};
            ++lineNumber;
            const size_t length = trimRight(line, std::strlen(line));
            if (length == 0) continue;
            if (length < 4 || line[0] != 'S') throw BinFile::DecodeException();
            const char type = line[1];
            const uint32_t count = hexValue(line + 2, 2);
            // The count byte covers address, data and checksum, so it fixes the line length. At
            // most 255, it also keeps the data within bytes[256].
            if (length != 4 + 2 * static_cast<size_t>(count)) throw BinFile::DecodeException();
            if (type < '0' || type > '9' || type == '4') throw BinFile::DecodeException();
            uint32_t addressLength = 2;
            if (type == '2' || type == '8') addressLength = 3;
            else if (type == '3' || type == '7') addressLength = 4;
            // At least the checksum must follow the address; otherwise dataCount - 1 below would
            // wrap around.
            if (count < addressLength + 1) throw BinFile::DecodeException();
            uint32_t sum = count;
            uint32_t address = 0;
            for (uint32_t i = 0; i < addressLength; ++i) {
                const uint32_t b = hexValue(line + 4 + 2 * i, 2);
                address = (address << 8) | b;
                sum += b;
            }
            const uint32_t dataCount = count - addressLength;  // data plus checksum
            for (uint32_t i = 0; i < dataCount; ++i) {
                bytes[i] = static_cast<uint8_t>(hexValue(line + 4 + 2 * (addressLength + i), 2));
                sum += bytes[i];
            }
            // Count, address, data and checksum must add up to 0xFF in the low byte: for
            // S1040000AA51, 04 + 00 + 00 + AA + 51 = FF.
            if ((sum & 0xFF) != 0xFF) throw BinFile::DecodeException();
            const uint32_t n = dataCount - 1;
            switch (type) {
                case '1':
                case '2':
                case '3':
                    if (!map.write(address, bytes, n))
                        return Status::failure(ErrorKind::BadFormat, "S-record " + map.refusal() + " (line " +
                                                                         std::to_string(lineNumber) + ")");
                    break;
                case '5': logLine("Count so far: ", address); break;
                case '7':
                case '8':
                case '9': logLine("Start Address: ", address); break;
                case '0':
                    logLine("Header: ", std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), n)));
                    break;
                default: break;
            }
        }
    } catch (const BinFile::DecodeException&) {
        return Status::failure(ErrorKind::BadFormat, "line " + std::to_string(lineNumber) + " is not a valid S-record");
    }
}
