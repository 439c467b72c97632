// What an upgrade would send, told without a port: the --info report of the Linux tool.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "payload/tx_file.h"

// The report for a loaded payload set; archive holds the raw archive bytes when the payload
// came from one (empty otherwise), for its directory.
std::string describePayload(const PayloadSet& set, const std::vector<uint8_t>& archive);

// The archive's own bytes, for its directory: the named .qor file, else the archive behind the
// program at modulePath; empty for other payloads. Never more than a payload can be: a file
// larger than that is not read.
std::vector<uint8_t> archiveBytes(const std::optional<std::string>& payloadPath, const std::string& modulePath);
