// The clock's records and the receiver's blocks built from image files: the clock's flash
// window, and the loaders of the ROM image and S-record formats that go through it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include "base/status.h"
#include "payload/bin_file.h"
#include "payload/block_map.h"
#include "payload/tx_file.h"

// Paged clock address of an image address.
uint32_t pagedAddress(uint32_t address);

// The clock's flash window (pages 0xFD and 0xFE, page 0xFF up to 0xB7FF) as a gate for a map
// of 1024-byte blocks. A block whose paged address lies in pages 0xFD to 0xFF but outside the
// window is dropped (it would never be sent: a 16-bit image's blocks below 0x4000 and from
// 0xF800). A block with any of address bits 24 to 31 set, or one that goes to another page, is
// refused ("at 0x... lies outside the clock's flash window"), and so is a block that goes to
// the same record as an earlier one ("at 0x... goes to the same clock address (...) as the one
// at 0x..."). So a map it guards holds at most 46 blocks, whatever addresses the file names.
class ClockWindow {
public:
    BlockAdmission admit(uint32_t index, uint32_t address, std::string& why);
    // A gate that asks this window; it must not outlive it.
    BlockGate gate();

private:
    std::map<uint32_t, uint32_t> taken_;  // paged address of a record -> image address that filled it
};

// Replaces xgateImage with the records of the map's blocks in the window, the highest first;
// refuses (leaving xgateImage empty) a map that the window would refuse.
Status buildClockRecords(PayloadSet& set, const BlockMap& map);
// The loaders of the image formats fill their part of the set; on failure they say why (the
// caller names the file).
Status loadRomImage(PayloadSet& set, BinFile::Reader* reader);
Status loadSRecordImage(PayloadSet& set, BinFile::Reader* reader);
Status buildGpsFromSRecords(PayloadSet& set, BinFile::Reader* reader);
