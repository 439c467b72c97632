#include <cstddef>
#include <cstdint>
#include <cstring>
#include "payload/trailer.h"

// The last 1024 bytes of an executable, the file length taken from the first 4 input bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t fileSize;
    std::memcpy(&fileSize, data, 4);
    uint8_t tail[1024] = {};
    const size_t n = size - 4 < 1024 ? size - 4 : 1024;
    std::memcpy(tail + 1024 - n, data + 4, n);
    Trailer trailer;
    if (scanTrailer(tail, fileSize, trailer)) {
        if (trailer.length > trailer.tagOffset) __builtin_trap();
    }
    return 0;
}
