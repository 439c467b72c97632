// What an upgrade would send, told without a port: the --info report of the Linux tool.
#pragma once
#include <string>
#include "payload/tx_file.h"

// The report for a loaded payload set; archive holds the raw archive bytes when the payload
// came from one (empty otherwise), for its directory.
std::string describePayload(const PayloadSet& set, const std::vector<uint8_t>& archive);
