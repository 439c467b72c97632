// The fleet's end as a file (--report): the summary of an upgrade, or a query's inventory, as JSON
// or CSV by the file's extension, written whole (a temporary name, then a rename). Each returns
// empty, or why the file was not written (said on standard error too).
#pragma once
#include <vector>
#include "app/terminal/fleet_rows.h"

// The summary as a file: a JSON array of one object a port, or CSV with a header line.
std::string writeReport(const std::vector<UpgradeRow>& rows, const FleetConfig& config);
// A query's inventory as a file: one object (or CSV line) a port with what answers there, what it
// runs, what an upgrade would send and why a port did not answer.
std::string writeInventory(const std::vector<QueryRow>& rows, const FleetConfig& config);
