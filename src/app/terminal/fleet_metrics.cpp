#include "app/terminal/fleet_metrics.h"
#include <ctime>
#include <iostream>
#include "app/terminal/metrics.h"
#include "diag/log.h"

namespace {

// Which ports hold a clock waiting in its boot loader: the one gauge an alert on a cut upgrade needs.
// A query and an upgrade run both tell it, and their files are read side by side from one textfile
// folder, where a series given twice is dropped: each sample names the run that saw it.
MetricFamily bootLoaderFamily() {
    return {"zrv_clock_in_boot_loader",
            "Whether the clock on the port waits in its boot loader, its upgrade cut, as the run (a query or an upgrade) last saw it (1) or not (0).",
            "gauge", {}};
}

double epochNow() { return static_cast<double>(std::time(nullptr)); }

std::string writeMetrics(const std::string& path, const std::vector<MetricFamily>& families, const std::string& program) {
    const std::string why = writeMetricsFile(path, families);
    if (!why.empty()) logLineTo(std::cerr, program, ": ", why);
    return why;
}

}  // namespace

std::string writeQueryMetrics(const std::vector<QueryRow>& rows, const FleetConfig& config) {
    MetricFamily info{"zrv_clock_info", "The clock on a port with the versions its clock and GPS receiver run, as last asked.", "gauge", {}};
    MetricFamily up{"zrv_clock_up", "Whether a clock answered on the port when last asked (1) or not (0).", "gauge", {}};
    MetricFamily needed{"zrv_upgrade_needed", "Whether an upgrade with the payload last asked about would send something to the clock (1) or nothing (0).", "gauge", {}};
    MetricFamily stranded = bootLoaderFamily();
    for (const QueryRow& row : rows) {
        const bool answeredHere = row.state == Outcome::Answered;
        up.samples.push_back({{{"port", row.port}}, answeredHere ? 1.0 : 0.0});
        stranded.samples.push_back({{{"port", row.port}, {"run", "query"}}, row.state == Outcome::BootLoader ? 1.0 : 0.0});
        if (!answeredHere) continue;
        info.samples.push_back({{{"port", row.port}, {"clock", row.clock}, {"gps", row.gps}}, 1});
        if (row.upgrade) needed.samples.push_back({{{"port", row.port}}, row.upgrade->empty() ? 0.0 : 1.0});
    }
    std::vector<MetricFamily> families{info, up, stranded};
    if (rows.empty() || rows.front().withPayload) families.push_back(needed);
    families.push_back({"zrv_query_timestamp_seconds", "When the clocks were last asked, in seconds since the epoch.",
                        "gauge", {{{}, epochNow()}}});
    return writeMetrics(config.metricsPath, families, config.program);
}

std::string writeUpgradeMetrics(const std::vector<UpgradeRow>& rows, const FleetConfig& config) {
    MetricFamily info{"zrv_upgrade_info", "The last upgrade run's outcome on a port, with the version before and after.", "gauge", {}};
    MetricFamily success{"zrv_upgrade_success", "Whether the clock on the port finished its last upgrade or already ran the payload's version (1) or not (0).", "gauge", {}};
    MetricFamily seconds{"zrv_upgrade_duration_seconds", "How long the last upgrade of the clock on the port took.", "gauge", {}};
    MetricFamily stranded = bootLoaderFamily();
    for (const UpgradeRow& row : rows) {
        stranded.samples.push_back({{{"port", row.port}, {"run", "upgrade"}}, row.leftInBootLoader ? 1.0 : 0.0});
        info.samples.push_back(
            {{{"port", row.port}, {"outcome", outcomeName(row.result.outcome)}, {"before", row.before}, {"after", row.after}},
             1});
        // A port without a clock has no success to tell, unless this machine failed to open it.
        if (row.answered || row.result.outcome == Outcome::OpenFailed)
            success.samples.push_back({{{"port", row.port}}, row.succeeded ? 1.0 : 0.0});
        if (row.seconds) seconds.samples.push_back({{{"port", row.port}}, *row.seconds});
    }
    return writeMetrics(config.metricsPath,
                        {info, success, seconds, stranded,
                         {"zrv_upgrade_timestamp_seconds", "When the last upgrade run ended, in seconds since the epoch.",
                          "gauge", {{{}, epochNow()}}}},
                        config.program);
}
