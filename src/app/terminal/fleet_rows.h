// The rows of a fleet's end, each built once and rendered as the summary, the report and the
// metrics give it.
#pragma once
#include <optional>
#include <string>
#include <vector>
#include "app/session/outcomes.h"
#include "base/json.h"

// A query's answer on one port, as its table row, its JSON event, the inventory and the metrics
// give it.
struct QueryRow {
    std::string port;
    Outcome state = Outcome::NotAsked;  // answered, no-clock, not-opened, open-failed, boot-loader, not-asked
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
