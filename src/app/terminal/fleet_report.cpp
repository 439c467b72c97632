#include "app/terminal/fleet_report.h"
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string_view>
#include "base/file_write.h"
#include "base/json.h"
#include "base/status.h"
#include "base/text.h"
#include "diag/log.h"

namespace {

std::string isoTime(std::time_t t) {
    if (t == 0) return {};
    // The calendar of the standard library: the same on every platform (no gmtime_r on Windows).
    using namespace std::chrono;
    const sys_seconds at{seconds{t}};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{at - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// A CSV cell of the tool's own words (the upgrade column's "clock, GPS", "nothing", "-"): quoted
// where needed (or asked), as they are.
std::string csvWords(const std::string& text, bool quoted = false) {
    if (!quoted && text.find_first_of(",\"") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// A CSV cell of outside text: its bytes made visible (a report is read on a terminal too), quoted
// where needed. A cell that a spreadsheet would take for a formula (one beginning with =, +, -, @,
// a tab or a carriage return: a receiver's version can be "=1.+2") is quoted with a ' in front, so
// that a spreadsheet shows it as text.
std::string csvField(const std::string& raw) {
    std::string text = visibleText(raw);
    const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
    if (formula) text.insert(0, 1, '\'');
    return csvWords(text, formula);
}

bool isJsonPath(const std::string& path) { return path.size() >= 5 && equalNoCase(path.substr(path.size() - 5), ".json"); }

std::optional<std::string> orNull(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// A report file written whole (a reader, or a run that copies the reports away, never sees half
// of it); empty, or why it could not be, said on standard error too.
std::string writeWhole(const std::string& path, const std::string& text, const std::string& program) {
    const Status written = writeFileWhole(path, text);
    if (written) return {};
    logLineTo(std::cerr, program, ": ", written.message());
    return written.message();
}

}  // namespace

std::string writeReport(const std::vector<UpgradeRow>& rows, const FleetConfig& config) {
    const bool json = isJsonPath(config.reportPath);
    std::string csv = "port,before,after,result,outcome,cause,start,end,seconds\n";
    JsonArray array;
    for (const UpgradeRow& row : rows) {
        const PortResult& r = row.result;
        const std::string start = isoTime(row.startedAt), end = isoTime(row.endedAt);
        if (json) {
            JsonObject object;
            object.add("port", row.port).add("before", row.before).add("after", row.after).add("result", r.text);
            object.add("outcome", outcomeName(r.outcome)).add("cause", r.cause).add("start", orNull(start)).add("end", orNull(end));
            if (row.seconds) object.add("seconds", *row.seconds, 1);
            else object.add("seconds", nullptr);
            array.add(object);
        } else {
            char seconds[32] = "";
            if (row.seconds) std::snprintf(seconds, sizeof seconds, "%.1f", *row.seconds);
            csv += csvField(row.port) + "," + csvField(row.before) + "," + csvField(row.after) + "," + csvField(r.text) +
                   "," + outcomeName(r.outcome) + "," + csvField(r.cause) + "," + start + "," + end + "," + seconds + "\n";
        }
    }
    return writeWhole(config.reportPath, json ? array.lines() + "\n" : csv, config.program);
}

std::string writeInventory(const std::vector<QueryRow>& rows, const FleetConfig& config) {
    const bool json = isJsonPath(config.reportPath);
    std::string csv = "port,state,clock,gps,upgrade,cause\n";
    JsonArray array;
    for (const QueryRow& row : rows) {
        if (json) {
            JsonObject object;
            object.add("port", row.port).add("state", outcomeName(row.state)).add("clock", orNull(row.clock));
            object.add("gps", orNull(row.gps)).add("upgrade", row.upgradeJson()).add("cause", row.cause);
            array.add(object);
        } else {
            csv += csvField(row.port) + "," + outcomeName(row.state) + "," + csvField(row.clock) + "," + csvField(row.gps) + "," +
                   csvWords(row.withPayload ? row.upgradeText() : "") + "," + csvField(row.cause) + "\n";
        }
    }
    return writeWhole(config.reportPath, json ? array.lines() + "\n" : csv, config.program);
}
