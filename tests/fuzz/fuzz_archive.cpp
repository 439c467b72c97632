/*
 * Loads the fuzzer's bytes as an archive from memory; a failed load is no finding.
 */
#include <cstddef>
#include <cstdint>
#include "payload/load_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PayloadSet set;
    BinFile::BufferReader reader(data, static_cast<uint32_t>(size));
    (void)loadArchive(set, &reader);
    return 0;
}
