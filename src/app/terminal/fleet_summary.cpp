/*
 * Renders finished rows for the terminal table, the log and the JSON events, without looking at a
 * port or its engine. The tables escape outside text before they pad it, so widths are measured on
 * what is shown; the log lines and events hand the row's text on as it is.
 */
#include "app/terminal/fleet_summary.h"
#include <cstdio>
#include "base/text.h"
#include "diag/log.h"

namespace {

// The RESULT column's width: the longest final text ("ZRV Upgrade Not Confirmed.") and a space.
constexpr size_t resultWidth = 26;
// The version columns' widths: a clock's version ("F2.30") and a receiver's ("0160") with room.
constexpr size_t versionWidth = 8;
constexpr size_t gpsWidth = 6;
// The TIME column's ("12:34") and the UPGRADE column's ("clock, GPS" and room).
constexpr size_t timeWidth = 5;
constexpr size_t upgradeWidth = 14;

// Rounds to whole seconds before splitting, so 59.5 gives "1:00" and never "0:60". Minutes are not
// carried into hours: 3600 gives "60:00".
std::string duration(double seconds) {
    const int s = static_cast<int>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
    return text;
}

// Counts bytes. A text longer than the width is kept whole, which pushes that line's later columns
// to the right instead of losing part of a version or result.
std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// Text from outside (a port's name, a version, a cause) as the table shows it: escaped, "-" for none.
std::string shown(const std::string& text) { return text.empty() ? "-" : visibleText(text); }

}  // namespace

// pathWidth has to cover the longest port name in its escaped form, or the columns no longer line
// up. CAUSE comes last and unpadded because its length has no bound.
std::string summaryTable(const std::vector<UpgradeRow>& rows, size_t pathWidth) {
    std::string table = padded("PORT", pathWidth) + "  " + padded("BEFORE", versionWidth) + "  " +
                        padded("AFTER", versionWidth) + "  " + padded("RESULT", resultWidth) + "  " +
                        padded("TIME", timeWidth) + "  CAUSE\n";
    for (const UpgradeRow& row : rows)
        table += padded(visibleText(row.port), pathWidth) + "  " + padded(shown(row.before), versionWidth) + "  " +
                 padded(shown(row.after), versionWidth) + "  " + padded(visibleText(row.result.text), resultWidth) +
                 "  " + padded(row.seconds ? duration(*row.seconds) : "-", timeWidth) + "  " + shown(row.result.cause) +
                 "\n";
    return table;
}

void logPortResult(const UpgradeRow& row) {
    const PortResult& result = row.result;
    logLine("[", row.port, "] result: ", result.text, " (before ", row.before.empty() ? "-" : row.before, ", after ",
            row.after.empty() ? "-" : row.after, ")", result.cause.empty() ? "" : ": " + result.cause);
}

// A missing version stays an empty string here, while a missing duration becomes null, so a reader
// can tell it from an upgrade of 0 seconds.
JsonObject portResultEvent(const UpgradeRow& row) {
    JsonObject line;
    line.add("event", "port-result").add("port", row.port).add("outcome", outcomeName(row.result.outcome));
    line.add("before", row.before).add("after", row.after);
    if (row.seconds) line.add("seconds", *row.seconds, 1);
    else line.add("seconds", nullptr);
    return line.add("cause", row.result.cause);
}

// The UPGRADE column follows the withPayload argument in the header and in each line alike, not
// the row's own flag, so that they cannot disagree. Its text is the tool's own words and is not
// escaped.
std::string queryTable(const std::vector<QueryRow>& rows, size_t pathWidth, bool withPayload) {
    std::string table = padded("PORT", pathWidth) + "  " + padded("CLOCK", versionWidth) + "  " + padded("GPS", gpsWidth) +
                        "  " + (withPayload ? padded("UPGRADE", upgradeWidth) + "  " : "") + "STATE\n";
    for (const QueryRow& row : rows)
        table += padded(visibleText(row.port), pathWidth) + "  " + padded(shown(row.clock), versionWidth) + "  " +
                 padded(shown(row.gps), gpsWidth) + "  " + (withPayload ? padded(row.upgradeText(), upgradeWidth) + "  " : "") +
                 visibleText(row.stateText) + "\n";
    return table;
}

void logPortQuery(const QueryRow& row) {
    logLine("[", row.port, "] query: ", row.stateText, row.clock.empty() ? "" : ", clock " + row.clock,
            row.gps.empty() ? "" : ", GPS " + row.gps, row.withPayload ? ", upgrade: " + row.upgradeText() : "");
}

// The state is the outcome's fixed name, not the table's wording; a reason goes into the cause. An
// upgrade of null means that none was worked out (no payload, or no answer), an empty array that
// the clock needs nothing.
JsonObject portQueryEvent(const QueryRow& row) {
    return JsonObject()
        .add("event", "port-query")
        .add("port", row.port)
        .add("state", outcomeName(row.state))
        .add("clock", row.clock)
        .add("gps", row.gps)
        .add("upgrade", row.upgradeJson())
        .add("cause", row.cause);
}
