// Payload discovery, the upgrade archive and the loaders of every payload type.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "base/status.h"
#include "payload/bin_file.h"
#include "payload/block_map.h"
#include "payload/tx_file.h"

// Where a payload can come from besides a named file: the executable's own resources and
// its own file. One implementation per platform; tests supply their own.
class PayloadOrigin {
public:
    struct Resource {
        const uint8_t* data = nullptr;  // RCDATA 10000, kept alive by the origin
        uint32_t size = 0;
        std::u16string type;             // string 10001
        std::optional<std::u16string> caption;  // string 10002
    };
    virtual ~PayloadOrigin() = default;
    virtual bool findResource(Resource& resource) = 0;
    // UTF-8 path of the running executable; empty when unknown.
    virtual std::string modulePath() = 0;
};

PayloadOrigin& platformPayloadOrigin();

// Fills the set from the named file, else the resource, else the trailer of the executable.
// True when at least one payload holds blocks afterwards; a payload that does not load (the
// reason is logged, and kept in *why when given) leaves the set empty.
bool loadPayloads(PayloadSet& set, const char* path, PayloadOrigin& origin, Status* why = nullptr);
bool loadPayloads(PayloadSet& set, const char* path, Status* why = nullptr);

struct Trailer {
    uint32_t tagOffset = 0;  // file offset of "qorvil["
    uint32_t length = 0;
    std::string type;
    std::optional<std::string> caption;
};
// Where a trailer ends in an executable of fileSize bytes: before an Authenticode certificate
// table (and the zero bytes that align it) when the file has one, else at the end.
int64_t trailerSearchEnd(std::FILE* file, int64_t fileSize);
// Scans the last 1024 bytes of a file of fileSize bytes for the trailer.
bool scanTrailer(const uint8_t* tail, uint32_t fileSize, Trailer& trailer);

// The loaders fill their part of the set; on failure they say why (the caller names the file).
Status loadArchive(PayloadSet& set, BinFile::Reader* reader);
Status loadRawRecords(PayloadSet& set, BinFile::Reader* reader, int recordSize);
Status loadGpsImage(PayloadSet& set, BinFile::Reader* reader);
// Writes the GPS blocks back to back, the file whole or not at all (see writeFileWhole); on
// failure the file and why.
Status writeConvertOutput(const PayloadSet& set, const std::string& path);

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
Status loadRomImage(PayloadSet& set, BinFile::Reader* reader);
Status loadSRecordImage(PayloadSet& set, BinFile::Reader* reader);
Status buildGpsFromSRecords(PayloadSet& set, BinFile::Reader* reader);

// Loads by payload type text (any letter case) with the loader of the type table. A type
// without a row, or a loader that fails, leaves nothing loaded.
Status dispatchPayload(PayloadSet& set, const std::string& type, BinFile::Reader* reader);
