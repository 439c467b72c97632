// The fleet's end for the dashboards (--metrics): node_exporter's textfile collector reads it.
// Each returns empty, or why the file was not written (said on standard error too).
#pragma once
#include <vector>
#include "app/terminal/fleet_rows.h"

// What a query found: the versions on every port that answered, which ports answered, and (with a
// payload) which clocks an upgrade would change.
std::string writeQueryMetrics(const std::vector<QueryRow>& rows, const FleetConfig& config);
// How the last upgrade run ended on every port.
std::string writeUpgradeMetrics(const std::vector<UpgradeRow>& rows, const FleetConfig& config);
