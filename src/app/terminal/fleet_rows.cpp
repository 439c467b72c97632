#include "app/terminal/fleet_rows.h"

UpgradeRow upgradeRowOf(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads) {
    const RunRecord& r = p.run.session.record;
    UpgradeRow row;
    row.port = p.path;
    row.before = r.versionBefore(payloads);
    row.after = r.verifiedVersion;
    if (p.started.isSet() && p.ended.isSet()) row.seconds = (p.ended - p.started).toMilliseconds() / 1000.0;
    row.startedAt = p.startedAt;
    row.endedAt = p.endedAt;
    row.result = resultOf(p, config, payloads);
    row.answered = answered(p);
    row.succeeded = succeeded(p);
    row.leftInBootLoader = leftInBootLoader(row.result, p);
    return row;
}

QueryRow queryRowOf(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads) {
    const RunRecord& r = p.run.session.record;
    const bool withPayload = payloads.clockLoaded() || payloads.gpsLoaded();
    // The names and causes are the fleet's (resultOf); a query has its own words for a port that
    // was never asked.
    auto [state, outcome, cause] = resultOf(p, config, payloads);
    if (outcome == Outcome::BootLoader) state = cause;
    else if (outcome == Outcome::NoClock) state = "no clock";
    else if (outcome == Outcome::NotOpened || outcome == Outcome::OpenFailed) state += ": " + cause;
    else if (p.phase != FleetPhase::Answered) {
        state = "not asked: the run was ended before an answer";
        outcome = Outcome::NotAsked;
        cause.clear();
    }
    QueryRow row{p.path, outcome, state, r.clockVersion, r.gpsVersion, withPayload, std::nullopt, cause};
    if (withPayload && p.phase == FleetPhase::Answered) row.upgrade = partsToSend(payloads, r);
    // A clock in its boot loader takes the whole payload, when it has that clock's records.
    if (withPayload && outcome == Outcome::BootLoader && bootLoaderRefusal(payloads, r).empty())
        row.upgrade = partsToSend(payloads, RunRecord{});
    return row;
}
