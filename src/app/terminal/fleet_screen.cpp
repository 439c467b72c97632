/*
 * Turns a port into its live row by way of the same end row that the summary is built from, so
 * that version and result text come from one place.
 */
#include "app/terminal/fleet_screen.h"
#include "app/terminal/fleet_rows.h"
#include "base/text.h"

FleetRow liveRow(const FleetPort& p, bool released, const FleetConfig& config, const PayloadSet& payloads) {
    // Built while the port still runs too; only the version and the result's text are read from
    // it.
    const UpgradeRow end = upgradeRowOf(p, config, payloads);
    FleetRow row;
    row.port = visibleText(p.path);
    row.before = end.before.empty() ? "-" : visibleText(end.before);
    // A port left alone shows why; the others what their engine says.
    const bool leftAlone = p.phase == FleetPhase::Silent || p.phase == FleetPhase::Current ||
                           p.phase == FleetPhase::NotStarted || p.phase == FleetPhase::BootLoader;
    const std::string& gps = p.run.session.record.gpsVersion;
    // Ready before the release falls through to the view.
    if (leftAlone) row.status = visibleText(end.result.text);
    else if (p.phase == FleetPhase::Answered) row.status = "answered" + (gps.empty() ? "" : ", GPS " + visibleText(gps));
    else if (p.phase == FleetPhase::Ready && released) row.status = "waiting for its turn";
    else p.view.fillRow(row);
    return row;
}
