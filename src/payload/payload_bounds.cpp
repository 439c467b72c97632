/*
 * Judges a payload by its size, giving an empty Status when it passes and a failure that names the
 * numbers when it does not. One check compares with a fixed ceiling; the other unscrambles a copy
 * of the image's first 128 bytes and works out the largest size from the span stored there.
 */
#include "payload/payload_bounds.h"
#include <cstring>
#include <string>
#include "payload/scramble.h"

namespace {

// A GPS image's blocks and the 16-byte blocks of the image that each carries.
constexpr uint64_t gpsBlockBytes = 128;
constexpr uint64_t imageBlockBytes = 16;

uint32_t bigEndian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

Status payloadSizeAdmitted(uint64_t size) {
    if (size <= maxPayloadBytes) return {};
    return Status::failure(ErrorKind::Unsupported, "is " + std::to_string(size) +
                                                       " bytes: more than a clock takes (a payload is at most " +
                                                       std::to_string(maxPayloadBytes) + " bytes, 16 MiB)");
}

Status gpsImageSizeAdmitted(const uint8_t* header, size_t headerLength, uint64_t size) {
    // Fewer than 128 bytes hold no whole header to unscramble, so the size is not judged here.
    if (headerLength < gpsBlockBytes) return {};
    uint8_t plain[gpsBlockBytes];
    std::memcpy(plain, header, sizeof plain);
    scrambleBlock(plain, sizeof plain);
    if (std::memcmp(plain + 3, gpsImageMarker.data(), gpsImageMarker.size()) != 0) return {};
    const uint32_t span = bigEndian(plain + 17);
    // Both divisions round up: a span of 100 bytes gives 7 image blocks, so 1 data block and at
    // most 256 bytes with the header. The sums are 64-bit, so a span near 2^32 does not wrap.
    const uint64_t imageBlocks = (span + imageBlockBytes - 1) / imageBlockBytes;
    const uint64_t dataBlocks = (imageBlocks + 7) / 8;
    const uint64_t most = gpsBlockBytes * (1 + dataBlocks);
    if (size <= most) return {};
    return Status::failure(ErrorKind::BadFormat,
                           "is " + std::to_string(size) + " bytes: more than its header's span of " +
                               std::to_string(span) + " bytes holds (at most " + std::to_string(most) +
                               " bytes: the header block and " + std::to_string(dataBlocks) + " blocks of 128)");
}
