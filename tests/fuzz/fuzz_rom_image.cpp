/*
 * Runs the ROM image loader on raw fuzz input; its result is dropped, so only crashes count.
 */
#include <cstddef>
#include <cstdint>
#include "payload/builders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PayloadSet set;
    BinFile::BufferReader reader(data, static_cast<uint32_t>(size));
    (void)loadRomImage(set, &reader);
    return 0;
}
