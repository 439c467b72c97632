// The line speeds the tool knows: the user may choose any of them, and each backend maps them
// to its own constants.
#pragma once
#include <array>
#include <cstdint>

inline constexpr std::array<uint32_t, 30> standardSpeeds = {
    50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Index of speed in standardSpeeds, or -1.
constexpr int speedIndex(uint32_t speed) {
    for (size_t i = 0; i < standardSpeeds.size(); ++i)
        if (standardSpeeds[i] == speed) return static_cast<int>(i);
    return -1;
}
