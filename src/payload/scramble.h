// The block scrambling rule shared by the payload builders, the protocol and the clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// Every byte at offset p >= 1 of a scrambled block is stored XOR ((k + p + scrambleAddend) mod 256),
// k being the block's byte 0.
inline constexpr unsigned scrambleAddend = 0x2D;

// The 10 characters at offsets 3..12 of an unscrambled GPS image header.
inline constexpr std::string_view gpsImageMarker = "ZRV-GPSIMG";
static_assert(gpsImageMarker.size() == 10);

inline constexpr uint8_t scrambleMask(uint8_t key, size_t offset) {
    return static_cast<uint8_t>((key + offset + scrambleAddend) & 0xFF);
}

// Scrambles (or unscrambles: the rule is its own inverse) bytes 1..length-1 with byte 0 as key.
inline void scrambleBlock(uint8_t* block, size_t length) {
    const uint8_t key = block[0];
    for (size_t p = 1; p < length; ++p) block[p] ^= scrambleMask(key, p);
}
