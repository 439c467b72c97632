#include "app/terminal/fleet_port.h"
#include <algorithm>
#include "base/text.h"

namespace {

// A fleet's engines: a query asks every clock both versions; a clock left in its boot loader on a
// port is found there.
EngineOptions fleetEngine(const FleetConfig& config) {
    EngineOptions options = PortRun::engineOptions();
    if (config.query) options.askBothVersions = BothVersions::Always;
    options.findBootLoader = true;
    return options;
}

}  // namespace

FleetPort::FleetPort(const std::string& devicePath, const FleetConfig& config, const PayloadSet& shared,
                     TerminalView::Output output)
    : path(devicePath), run(config.line, {utf8ToUtf16(devicePath)}, fleetEngine(config)),
      view(false, false, output, nullptr, devicePath) {
    run.payloads = shared;
    run.recoverWith(config.program, config.recoverArgs);
    run.session.engine.probeEnded();  // the engine opens its port and asks at once
    if (config.line.recover) {
        // Recover mode asks nothing first: the port opens at its start (Fleet::start).
        run.session.engine.holdForSettings();
        phase = FleetPhase::Ready;
    }
}

// Whether the port never opened because this machine ran short (no descriptor or memory left):
// unlike a port that does not exist or is busy, a fault of the run, not of the site.
bool openFault(const FleetPort& p) {
    const RunRecord& r = p.run.session.record;
    return p.phase == FleetPhase::Silent && !r.opened &&
           std::any_of(r.notOpened.begin(), r.notOpened.end(),
                       [](const RunRecord::Passed& passed) { return passed.why.kind() == ErrorKind::NoResources; });
}

// What finishes a clock left in its boot loader on this port: the fleet's upgrade of that port alone,
// with the same payload (the word PAYLOAD where none is loaded).
std::string finishCommand(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads) {
    return shellWord(config.program) + " --all --yes --port " + shellWord(p.path) + config.recoverArgs +
           (payloads.clockLoaded() ? "" : " PAYLOAD");
}

// Why a clock found in its boot loader is left there, and how to finish it.
std::string bootLoaderCause(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads) {
    const RunRecord& r = p.run.session.record;
    const std::string where = "the clock waits in its boot loader (" + r.bootLoaderKind() + ")";
    const bool payloadLoaded = payloads.clockLoaded() || payloads.gpsLoaded();
    if (const std::string refusal = bootLoaderRefusal(payloads, r); payloadLoaded && !refusal.empty())
        return where + " and " + refusal + ": finish it with a payload that has one";
    const std::string finish = ": run " + finishCommand(p, config, payloads) + " to finish it";
    if (config.query) return where + finish;
    return where + " and " + (p.notStartedCause.empty() ? "the run was ended before its start" : p.notStartedCause) +
           finish;
}

PortResult resultOf(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads) {
    const RunRecord& r = p.run.session.record;
    const double probeSeconds = config.probeSeconds;
    const bool stillThere =
        r.inBootLoader && (p.phase == FleetPhase::BootLoader || p.phase == FleetPhase::Ready || p.phase == FleetPhase::NotStarted);
    if (stillThere) return {"in its boot loader", Outcome::BootLoader, bootLoaderCause(p, config, payloads)};
    switch (p.phase) {
        case FleetPhase::Silent:
            if (r.opened)  // with why the port was given up, when it was (a boot loader not asked)
                return {"no clock answered", Outcome::NoClock,
                        "no answer within " + std::to_string(static_cast<int>(probeSeconds)) + " s" +
                            (r.notOpened.empty() ? "" : " (" + r.notOpenedText() + ")")};
            if (openFault(p)) return {"open failed: no resources", Outcome::OpenFailed, r.notOpenedText()};
            return {"port not opened", Outcome::NotOpened, r.notOpenedText()};
        case FleetPhase::Current: return {"already current", Outcome::AlreadyCurrent, ""};
        case FleetPhase::Answered: return {"answered", Outcome::Answered, ""};
        case FleetPhase::Ready:
        case FleetPhase::NotStarted:
            return {"not started", Outcome::NotStarted,
                    p.notStartedCause.empty() ? "the run was ended before its start" : p.notStartedCause};
        default: break;
    }
    const RunResult result = p.run.session.result();
    return {result.text, result.outcome, result.cause};
}

bool answered(const FleetPort& p) { return p.phase != FleetPhase::Silent; }

// A clock this run leaves in its boot loader: found there and not finished, or its records cut.
bool leftInBootLoader(const PortResult& result, const FleetPort& p) {
    const RunRecord& r = p.run.session.record;
    const bool recordsCut = r.transfer == EngineEvent::Transfer::Clock && r.bytesDone < r.bytesTotal &&
                            (r.outcome == UpgradeOutcome::ClockFailed || r.outcome == UpgradeOutcome::Closed);
    return result.outcome == Outcome::BootLoader || recordsCut;
}

bool succeeded(const FleetPort& p) {
    return p.phase == FleetPhase::Current || (p.phase == FleetPhase::Ended && isSuccess(p.run.session.record.outcome));
}
