#include "app/terminal/fleet_report.h"
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include "base/json.h"
#include "base/status.h"
#include "base/text.h"
#include "diag/log.h"

namespace {

std::string isoTime(std::time_t t) {
    if (t == 0) return {};
    char text[32];
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A CSV cell: outside bytes made visible (a report is read on a terminal too), quoted where needed.
std::string csvField(const std::string& raw) {
    const std::string text = visibleText(raw);
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

bool isJsonPath(const std::string& path) { return path.size() >= 5 && equalNoCase(path.substr(path.size() - 5), ".json"); }

std::optional<std::string> orNull(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// A report file written whole: under a temporary name first, then renamed, so that a reader (or a
// run that copies the reports away) never sees half of it.
void writeWhole(const std::string& path, const std::string& text, const std::string& program) {
    std::ofstream out(path + ".tmp", std::ios::trunc);
    out << text;
    out.close();
    if (!out || std::rename((path + ".tmp").c_str(), path.c_str()) != 0)
        logLineTo(std::cerr, program, ": cannot write the report ", path, ": ", systemErrorText(errno));
}

}  // namespace

void writeReport(const std::vector<std::unique_ptr<FleetPort>>& ports, const FleetConfig& config,
                 const PayloadSet& payloads) {
    const bool json = isJsonPath(config.reportPath);
    std::string csv = "port,before,after,result,outcome,cause,start,end,seconds\n";
    JsonArray rows;
    for (const auto& port : ports) {
        const FleetPort& p = *port;
        const PortResult r = resultOf(p, config, payloads);
        const bool timed = p.started.isSet() && p.ended.isSet();
        const double elapsed = timed ? (p.ended - p.started).toMilliseconds() / 1000.0 : 0;
        const std::string before = p.run.session.record.before(payloads), after = p.run.session.record.verifiedVersion;
        const std::string start = isoTime(p.startedAt), end = isoTime(p.endedAt);
        if (json) {
            JsonObject row;
            row.add("port", p.path).add("before", before).add("after", after).add("result", r.text);
            row.add("outcome", outcomeName(r.outcome)).add("cause", r.cause).add("start", orNull(start)).add("end", orNull(end));
            if (timed) row.add("seconds", elapsed, 1);
            else row.add("seconds", nullptr);
            rows.add(row);
        } else {
            char seconds[32] = "";
            if (timed) std::snprintf(seconds, sizeof seconds, "%.1f", elapsed);
            csv += csvField(p.path) + "," + csvField(before) + "," + csvField(after) + "," + csvField(r.text) + "," +
                   outcomeName(r.outcome) + "," + csvField(r.cause) + "," + start + "," + end + "," + seconds + "\n";
        }
    }
    writeWhole(config.reportPath, json ? rows.lines() + "\n" : csv, config.program);
}

void writeInventory(const std::vector<QueryRow>& rows, const FleetConfig& config) {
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
                   csvField(row.withPayload ? row.upgradeText() : "") + "," + csvField(row.cause) + "\n";
        }
    }
    writeWhole(config.reportPath, json ? array.lines() + "\n" : csv, config.program);
}
