#include "app/terminal/fleet_counts.h"

FleetCounts countsOf(const std::vector<std::unique_ptr<FleetPort>>& ports) {
    FleetCounts c;
    c.ports = ports.size();
    for (const auto& port : ports) {
        const FleetPort& p = *port;
        const RunRecord& r = p.run.session.record;
        // A clock found in its boot loader answered no version query but is a clock all the same.
        if (r.identified) ++c.answered;
        else if (r.inBootLoader) ++c.inBootLoader;
        else continue;
        switch (p.phase) {
            case FleetPhase::Ready: ++c.ready; break;
            case FleetPhase::Current: ++c.current; break;
            case FleetPhase::NotStarted: ++c.notStarted; break;
            case FleetPhase::BootLoader: ++c.leftInBootLoader; break;
            case FleetPhase::Upgrading: ++c.interrupted; break;  // ended by the user before a result
            case FleetPhase::Ended:
                if (isSuccess(r.outcome)) ++c.finished;
                else if (r.outcome == UpgradeOutcome::ClockNotConfirmed) ++c.notConfirmed;
                else ++c.failed;
                break;
            default: break;
        }
    }
    return c;
}
