/*
 * Runs one fuzz input through both S-record loaders in turn, sharing one PayloadSet.
 */
#include <cstddef>
#include <cstdint>
#include "payload/builders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PayloadSet set;
    BinFile::BufferReader clock(data, static_cast<uint32_t>(size));
    (void)loadSRecordImage(set, &clock);
    // A fresh reader, so this pass also starts at the first byte.
    BinFile::BufferReader gps(data, static_cast<uint32_t>(size));
    (void)buildGpsFromSRecords(set, &gps);
    return 0;
}
