// Loading a payload: from the named file, a resource or the executable's trailer; the loaders
// of the archive and the raw formats; the type table's dispatch; and the convert output.
#pragma once
#include <string>
#include "base/status.h"
#include "payload/bin_file.h"
#include "payload/payload_origin.h"
#include "payload/tx_file.h"

// Fills the set from the named file, else the resource, else the trailer of the executable.
// True when at least one payload holds blocks afterwards; a payload that does not load (the
// reason is logged, and kept in *why when given) leaves the set empty.
bool loadPayloads(PayloadSet& set, const char* path, PayloadOrigin& origin, Status* why = nullptr);
bool loadPayloads(PayloadSet& set, const char* path, Status* why = nullptr);

// The loaders fill their part of the set; on failure they say why (the caller names the file).
Status loadArchive(PayloadSet& set, BinFile::Reader* reader);
Status loadRawRecords(PayloadSet& set, BinFile::Reader* reader, int recordSize);
Status loadGpsImage(PayloadSet& set, BinFile::Reader* reader);
// Writes the GPS blocks back to back, the file whole or not at all (see writeFileWhole); on
// failure the file and why.
Status writeConvertOutput(const PayloadSet& set, const std::string& path);

// Loads by payload type text (any letter case) with the loader of the type table. A type
// without a row, or a loader that fails, leaves nothing loaded.
Status dispatchPayload(PayloadSet& set, const std::string& type, BinFile::Reader* reader);
