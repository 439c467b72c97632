// The fleet's end for the dashboards (--metrics): node_exporter's textfile collector reads it.
#pragma once
#include <vector>
#include "app/terminal/fleet_rows.h"

// What a query found: the versions on every port that answered, which ports answered, and (with a
// payload) which clocks an upgrade would change.
void writeQueryMetrics(const std::vector<QueryRow>& rows, const FleetConfig& config);
// How the last upgrade run ended on every port.
void writeUpgradeMetrics(const std::vector<UpgradeRow>& rows, const FleetConfig& config);
