// Payload discovery, the upgrade archive and the loaders of every payload type.
#pragma once
#include <cstdint>
#include <cstdio>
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
// Writes the GPS blocks back to back; false when the file cannot be written.
bool writeConvertOutput(const PayloadSet& set, const std::string& path);

// Paged clock address of an image address.
uint32_t pagedAddress(uint32_t address);
void buildClockRecords(PayloadSet& set, const BlockMap& map);
Status loadRomImage(PayloadSet& set, BinFile::Reader* reader);
Status loadSRecordImage(PayloadSet& set, BinFile::Reader* reader);
Status buildGpsFromSRecords(PayloadSet& set, BinFile::Reader* reader);

// Loads by payload type text (any letter case) with the loader of the type table. A type
// without a row, or a loader that fails, leaves nothing loaded.
Status dispatchPayload(PayloadSet& set, const std::string& type, BinFile::Reader* reader);
