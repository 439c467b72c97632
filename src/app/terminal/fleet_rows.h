// The rows of a fleet's end, each built once from its port and rendered four ways: the summary
// (the table, its log line and JSON event), the report, the metrics; the live screen shows the
// same versions and result while the run goes on.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <vector>
#include "app/session/outcomes.h"
#include "app/terminal/fleet_port.h"
#include "base/json.h"

// An upgrade's end on one port.
struct UpgradeRow {
    std::string port;
    std::string before;             // the version that answered the identification
    std::string after;              // the clock's version after its upgrade and reboot
    std::optional<double> seconds;  // how long the upgrade took (none: it did not start, or end)
    std::time_t startedAt = 0, endedAt = 0;  // on the wall clock, for the report
    PortResult result;
    bool answered = false;          // a clock answered (or waits in its boot loader) on the port
    bool succeeded = false;         // finished, or already ran the payload's versions
    bool leftInBootLoader = false;  // found there and not finished, or its records cut
};

UpgradeRow upgradeRowOf(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads);

// A query's answer on one port.
struct QueryRow {
    std::string port;
    Outcome state = Outcome::NotAsked;  // answered, no-clock, not-opened, open-failed, boot-loader, not-asked
    std::string stateText;              // the table's STATE: "answered", "no clock", the reason, ...
    std::string clock, gps;
    bool withPayload = false;
    std::optional<std::vector<std::string>> upgrade;  // what an upgrade would send; none: not asked
    std::string cause;
    // "clock, GPS", "nothing", or "-" where the clock was not asked.
    std::string upgradeText() const {
        if (!upgrade) return "-";
        if (upgrade->empty()) return "nothing";
        std::string text;
        for (size_t i = 0; i < upgrade->size(); ++i) text += (i ? ", " : "") + (*upgrade)[i];
        return text;
    }
    // The same as a JSON array; null where the clock was not asked.
    std::optional<JsonArray> upgradeJson() const {
        if (!upgrade) return std::nullopt;
        JsonArray parts;
        for (const std::string& part : *upgrade) parts.add(part);
        return parts;
    }
};

QueryRow queryRowOf(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads);
