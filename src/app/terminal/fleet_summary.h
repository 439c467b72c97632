// The fleet's end on the terminal and in the log: the summary table (a query's table), each
// port's log line, and its JSON event.
#pragma once
#include <string>
#include <vector>
#include "app/terminal/fleet_rows.h"
#include "base/json.h"

// PORT, BEFORE, AFTER, RESULT, TIME and CAUSE, a line a port; pathWidth: the PORT column's.
std::string summaryTable(const std::vector<UpgradeRow>& rows, size_t pathWidth);
// "[PORT] result: TEXT (before V, after V): CAUSE" in test.log.
void logPortResult(const UpgradeRow& row);
// {"event":"port-result","port":...,"outcome":...,"before":...,"after":...,"seconds":...,"cause":...}
JsonObject portResultEvent(const UpgradeRow& row);

// PORT, CLOCK, GPS, UPGRADE (with a payload) and STATE, a line a port.
std::string queryTable(const std::vector<QueryRow>& rows, size_t pathWidth, bool withPayload);
// "[PORT] query: STATE, clock V, GPS V, upgrade: PARTS" in test.log.
void logPortQuery(const QueryRow& row);
// {"event":"port-query","port":...,"state":...,"clock":...,"gps":...,"upgrade":...,"cause":...}
JsonObject portQueryEvent(const QueryRow& row);
