#include "app/terminal/fleet.h"
#include <climits>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <iostream>
#include <memory>
#include "app/exit_status.h"
#include "app/session/outcomes.h"
#include "app/terminal/fleet_counts.h"
#include "app/terminal/fleet_descriptors.h"
#include "app/terminal/fleet_metrics.h"
#include "app/terminal/fleet_port.h"
#include "app/terminal/fleet_report.h"
#include "app/terminal/fleet_rows.h"
#include "app/terminal/fleet_screen.h"
#include "app/terminal/fleet_summary.h"
#include "app/terminal/front_end_wait.h"
#include "app/terminal/live_screen.h"
#include "app/terminal/port_run.h"
#include "app/terminal/terminal_io.h"
#include "app/terminal/terminal_view.h"
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "serial/transport.h"

namespace {

// How many ports this machine could not open (no descriptor or memory left).
size_t faultedPorts(const std::vector<UpgradeRow>& rows) {
    return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const UpgradeRow& row) {
        return row.result.outcome == Outcome::OpenFailed;
    }));
}
size_t faultedPorts(const std::vector<QueryRow>& rows) {
    return static_cast<size_t>(
        std::count_if(rows.begin(), rows.end(), [](const QueryRow& row) { return row.state == Outcome::OpenFailed; }));
}

class Fleet {
public:
    Fleet(const FleetConfig& config, const PayloadSet& payloads)
        : config_(config), payloads_(payloads), interactive_(inputIsInteractive()), keys_(!config.automatic || interactive_),
          screen_(config.json ? nullptr : LiveScreen::open()), echo_(screen_ != nullptr && interactive_) {
        const TerminalView::Output output = config.json ? TerminalView::Output::Json
                                            : screen_   ? TerminalView::Output::Row
                                                        : TerminalView::Output::Lines;
        for (const std::string& path : config.ports) {
            ports_.push_back(std::make_unique<FleetPort>(path, config, payloads, output));
            pathWidth_ = std::max(pathWidth_, visibleText(path).size());
        }
    }

    int run();

private:
    void say(const std::string& line);
    void redraw();
    void onMessage(FleetPort& p, const UiMessage& m);
    void identified(FleetPort& p);
    void foundInBootLoader(FleetPort& p);
    void start(FleetPort& p);
    void pump();
    bool canariesDone();
    void probeBound(TimeValue now);
    void askOnce();
    void onKeys();
    void quit();
    size_t count(FleetPhase phase) const {
        return static_cast<size_t>(
            std::count_if(ports_.begin(), ports_.end(), [phase](const auto& p) { return p->phase == phase; }));
    }
    bool allDone() const {
        return std::all_of(ports_.begin(), ports_.end(), [](const auto& p) { return p->run.done(); });
    }
    int summary();
    int querySummary();
    std::string noClockCause() const {
        return "no clock answered within " + std::to_string(static_cast<int>(config_.probeSeconds)) + " s on any port";
    }
    void faultedRun(size_t faulted, Outcome& outcome, std::string& cause) const;
    static void unwrittenRun(const std::string& unwritten, Outcome& outcome, std::string& cause);

    const FleetConfig& config_;
    const PayloadSet& payloads_;
    bool interactive_;
    KeyboardLines keys_;
    std::unique_ptr<LiveScreen> screen_;
    KeyEcho echo_;
    LogLines logLines_;
    std::vector<std::unique_ptr<FleetPort>> ports_;
    size_t pathWidth_ = 4;
    TimeValue begun_;
    bool asked_ = false;     // the one Enter for all was asked for
    bool released_ = false;  // the clocks that answered may start (--yes, or Enter)
    bool quit_ = false;      // q, Ctrl-C or the end of input before every result
    bool changed_ = false;
    bool finished_ = false;  // every engine ended: the key line goes
    bool canariesChosen_ = false, canariesOver_ = false;
};

// Port names, versions and causes in these lines come from outside: shown escaped.
void Fleet::say(const std::string& line) {
    if (config_.json) return;
    if (screen_) screen_->printAbove(visibleText(line));
    else logLineTo(std::cout, visibleText(line));
}

void Fleet::redraw() {
    if (!screen_) return;
    std::vector<FleetRow> rows;
    for (const auto& p : ports_) rows.push_back(liveRow(*p, released_, config_, payloads_));
    std::vector<std::string> lines = fitFleetRows(rows, screen_->width());
    // q is read wherever it is offered: from a terminal, until every engine has ended.
    if (!finished_) lines.push_back(interactive_ && keys_.fd() >= 0 ? "[q] quit" : "");
    screen_->draw(lines);
}

int Fleet::run() {
    if (config_.verbose && !config_.json) addSink(&logLines_.stream());
    say(std::string(config_.query ? "asking" : "upgrading every clock that answers on") + " " +
        std::to_string(ports_.size()) + " port" + (ports_.size() == 1 ? "" : "s") + " (" +
        std::to_string(static_cast<int>(config_.probeSeconds)) + " s to answer)");
    InterruptSignals signals;
    for (auto& p : ports_) {
        p->run.session.engine.refreshStatus();
        p->run.start("[" + p->path + "] ");
    }
    begun_ = monotonicNow();
    released_ = config_.automatic;
    TimeValue lastDraw;
    for (;;) {
        std::vector<const PortRun*> runs;
        for (const auto& p : ports_) runs.push_back(&p->run);
        const bool keysReady = waitForFrontEnd(runs, keys_, 200);
        for (auto& p : ports_)
            for (UiMessage m; p->run.take(m);) onMessage(*p, m);
        for (const std::string& line : logLines_.take()) say(line);
        const TimeValue now = monotonicNow();
        probeBound(now);
        askOnce();
        pump();
        if (InterruptSignals::raised() && !quit_) {
            logLine("interrupted: every port is told to end");
            quit();
        }
        if (keysReady) onKeys();
        // A new window size, or a clock's restart counted down in its row.
        if (screen_ && screen_->resized()) changed_ = true;
        for (const auto& p : ports_) changed_ = changed_ || p->view.counting();
        const bool probing = count(FleetPhase::Probing) > 0;
        if (changed_ && (now - lastDraw >= TimeValue(0.1) || !probing)) {
            redraw();
            lastDraw = now;
            changed_ = false;
        }
        if (allDone()) break;
    }
    for (auto& p : ports_) {
        p->run.join();
        for (UiMessage m; p->run.take(m);) onMessage(*p, m);  // what came after the last look
    }
    finished_ = true;
    redraw();
    if (screen_) screen_->release();
    logLine("Comms threads finished");
    for (const std::string& line : logLines_.take()) say(line);
    removeSink(&logLines_.stream());
    return config_.query ? querySummary() : summary();
}

void Fleet::onMessage(FleetPort& p, const UiMessage& m) {
    changed_ = true;
    // A query's lines are its table; its rows and events are the engines' own.
    if (!config_.query || config_.json || screen_) p.view.show(m);
    if (m.kind != UiMessage::Event) return;
    if (m.event->kind == EngineEvent::Kind::Identified && p.phase == FleetPhase::Probing) identified(p);
    if (m.event->kind == EngineEvent::Kind::InBootLoader && p.phase == FleetPhase::Probing) foundInBootLoader(p);
    // Recover mode on a port that does not open: it is left alone (its engine would scan on).
    if (m.event->kind == EngineEvent::Kind::PortNotOpened && config_.line.recover && p.phase == FleetPhase::Upgrading &&
        !p.run.session.record.opened) {
        p.phase = FleetPhase::Silent;
        p.run.session.close();
    }
    if (m.event->kind != EngineEvent::Kind::Ended) return;
    // An upgrade cut short (q, Ctrl-C: in its records, its reboot wait) ended too, and when.
    if (p.started.isSet() && !p.ended.isSet()) {
        p.ended = monotonicNow();
        p.endedAt = std::time(nullptr);
    }
    if (m.event->outcome != UpgradeOutcome::Closed) {
        p.phase = FleetPhase::Ended;
        p.run.session.answerUnattended(*m.event, config_.force);  // Close
    }
}

void Fleet::identified(FleetPort& p) {
    if (config_.query) {
        p.phase = FleetPhase::Answered;
        logLine("[", p.path, "] answered: clock ", p.run.session.record.clockVersion, ", GPS ",
                p.run.session.record.gpsVersion.empty() ? "-" : p.run.session.record.gpsVersion);
        p.run.session.close();
        return;
    }
    p.parts = p.run.session.startParts(config_.force);
    if (p.parts == UpgradeParts::Nothing) {
        const std::string current = alreadyCurrent(payloads_, p.run.session.record);
        p.phase = FleetPhase::Current;
        logLine("[", p.path, "] already current: ", nothingSentText(payloads_, current));
        p.run.session.close();
    } else {
        p.phase = FleetPhase::Ready;  // starts when released, its turn and the canaries allow (pump)
    }
}

// A port silent to the version query whose boot loader gave its key line: a query names it; an
// upgrade finishes it with the payload's records for its kind of clock (the whole payload, as in
// recover mode), or leaves it there when the payload has none.
void Fleet::foundInBootLoader(FleetPort& p) {
    const RunRecord& r = p.run.session.record;
    const std::string refusal = bootLoaderRefusal(payloads_, r);
    if (config_.query || !refusal.empty()) {
        p.phase = FleetPhase::BootLoader;
        logLine("[", p.path, "] ", bootLoaderCause(p, config_, payloads_));
        p.run.session.close();
        return;
    }
    p.parts = UpgradeParts::Payload;
    p.phase = FleetPhase::Ready;  // starts when released, its turn and the canaries allow (pump)
    say(p.path + ": the clock waits in its boot loader (" + r.bootLoaderKind() + "): the payload finishes it");
}

void Fleet::start(FleetPort& p) {
    p.phase = FleetPhase::Upgrading;
    p.started = monotonicNow();
    p.startedAt = std::time(nullptr);
    if (config_.line.recover) p.run.session.startOnSettings();
    else p.run.session.start(p.parts);
    changed_ = true;
}

// Starts the clocks whose turn it is: the canaries first and alone, then the rest in the order
// given, never more than --jobs at once.
void Fleet::pump() {
    if (!released_ || quit_) return;
    const bool canaryPhase = config_.canary > 0 && !canariesDone();
    if (canaryPhase && (!canariesChosen_ || canariesOver_)) return;  // not chosen yet, or the rollout stopped
    size_t running = count(FleetPhase::Upgrading);
    for (auto& p : ports_) {
        if (config_.jobs > 0 && running >= config_.jobs) break;
        if (p->phase != FleetPhase::Ready || (canaryPhase && !p->canary)) continue;
        start(*p);
        ++running;
    }
}

// The canaries: the first clocks (in the order given) once every port answered or was left
// alone. True once they all finished; a canary that did not stops the rollout.
bool Fleet::canariesDone() {
    if (canariesOver_) return true;
    if (!canariesChosen_) {
        if (count(FleetPhase::Probing) > 0) return false;
        canariesChosen_ = true;
        unsigned chosen = 0;
        for (auto& p : ports_)
            if (p->phase == FleetPhase::Ready && chosen < config_.canary) {
                p->canary = true;
                ++chosen;
            }
        logLine("canaries: ", chosen, " of ", config_.canary, " go first");
    }
    std::string failed;
    for (const auto& p : ports_) {
        if (!p->canary) continue;
        if (p->phase == FleetPhase::Ready || p->phase == FleetPhase::Upgrading) return false;  // under way
        if (!succeeded(*p) && failed.empty()) failed = p->path;
    }
    canariesOver_ = true;
    if (failed.empty()) return true;
    logLine("the rollout stops: the canary on ", failed, " did not finish");
    say("the rollout stops: the canary on " + failed + " did not finish; the other clocks are not started");
    for (auto& p : ports_) {
        if (p->phase != FleetPhase::Ready && p->phase != FleetPhase::Probing) continue;
        p->phase = FleetPhase::NotStarted;
        p->notStartedCause = "the canary on " + failed + " did not finish";
        p->run.session.close();
    }
    changed_ = true;
    return false;
}

// A port without a clock by the probe bound is left alone.
void Fleet::probeBound(TimeValue now) {
    if (now - begun_ < TimeValue(config_.probeSeconds)) return;
    for (auto& p : ports_) {
        if (p->phase != FleetPhase::Probing) continue;
        p->phase = FleetPhase::Silent;
        changed_ = true;
        logLine("[", p->path, "] ", resultOf(*p, config_, payloads_).text, " within ", config_.probeSeconds,
                " s; left alone");
        p->run.session.close();
    }
}

// Attended: once every port answered or was left alone, one question for all.
void Fleet::askOnce() {
    if (config_.automatic || config_.query || asked_ || quit_ || count(FleetPhase::Probing) > 0) return;
    asked_ = true;
    const FleetCounts counts = countsOf(ports_);
    if (counts.ready == 0) return;
    if (config_.json) {
        emit(JsonObject()
                 .add("event", "confirm-wanted")
                 .add("clocks", counts.ready)
                 .add("answered", counts.answered)
                 .add("current", counts.current));
        return;
    }
    say(counts.questionText());
}

void Fleet::onKeys() {
    for (const std::string& line : keys_.read()) {
        if (line == "q" || line == "Q") quit();
        else if (asked_) released_ = true;
    }
    // No one left to say Enter (a query waits for no Enter).
    if (keys_.ended() && !quit_ && !config_.query && !config_.automatic && (!asked_ || count(FleetPhase::Ready) > 0)) {
        say("end of input: nothing started (--yes starts every clock that answers)");
        quit();
    }
}

// Clocks not yet started are not started; every engine is told to end.
void Fleet::quit() {
    quit_ = true;
    for (auto& p : ports_) {
        if (p->phase == FleetPhase::Ready || p->phase == FleetPhase::Probing) p->phase = FleetPhase::NotStarted;
        p->run.session.close();
    }
}

// The summary: a table on the terminal, a result event per port in JSON mode; the exit status.
int Fleet::summary() {
    std::vector<UpgradeRow> rows;
    bool engineFailed = false;
    for (const auto& p : ports_) {
        rows.push_back(upgradeRowOf(*p, config_, payloads_));
        engineFailed = engineFailed || p->run.join() != 0;
    }
    bool anyAnswered = false, allFinished = true, anyFailed = false, anyStranded = false;
    for (const UpgradeRow& row : rows) {
        const Outcome outcome = row.result.outcome;
        anyAnswered = anyAnswered || row.answered;
        if (row.answered && !row.succeeded) {
            allFinished = false;
            anyStranded = anyStranded || outcome == Outcome::BootLoader;
            // Neither started nor stranded nor only unconfirmed: it failed.
            anyFailed = anyFailed || (outcome != Outcome::NotStarted && outcome != Outcome::BootLoader &&
                                      outcome != Outcome::ClockNotConfirmed);
        }
        logPortResult(row);
        if (config_.json) emit(portResultEvent(row));
    }
    const std::string counts = countsOf(ports_).summaryText();
    logLine("summary: ", counts);
    if (!config_.json) std::cout << "\n" << summaryTable(rows, pathWidth_) << "\n" << counts << "\n" << std::flush;
    std::string unwritten = config_.reportPath.empty() ? "" : writeReport(rows, config_);
    const std::string metricsUnwritten = config_.metricsPath.empty() ? "" : writeUpgradeMetrics(rows, config_);
    if (unwritten.empty()) unwritten = metricsUnwritten;
    Outcome outcome = Outcome::Finished;
    std::string cause;
    if (quit_ && !allFinished) {
        outcome = Outcome::Interrupted;
        cause = "ended by the user before every result";
    } else if (!anyAnswered) {
        outcome = Outcome::NoClock;
        cause = noClockCause();
        logLineTo(std::cerr, config_.program, ": ", cause);
    } else if (!allFinished) {
        outcome = anyFailed ? Outcome::Failed : anyStranded ? Outcome::BootLoader : Outcome::NotConfirmed;
        cause = config_.json ? "see the cause of each port" : "see the CAUSE of each port";
    }
    if (outcome != Outcome::Interrupted) faultedRun(faultedPorts(rows), outcome, cause);
    unwrittenRun(unwritten, outcome, cause);
    if (engineFailed) {
        outcome = Outcome::Failed;
        cause = "a comms thread's wait failed (see test.log)";
    }
    if (config_.json) emitResult(outcome, cause);
    return exitStatusOf(outcome);
}

// Ports this machine could not open (no descriptor or memory left) fail the run, whatever the
// other ports did: the clocks behind them were never asked.
void Fleet::faultedRun(size_t faulted, Outcome& outcome, std::string& cause) const {
    if (faulted == 0) return;
    outcome = Outcome::Failed;
    cause = std::to_string(faulted) + " of " + std::to_string(ports_.size()) +
            " ports could not be opened: this machine ran out of descriptors or memory (see the " +
            (config_.json ? "cause of each port)" : (config_.query ? "STATE)" : "CAUSE of each port)"));
    logLineTo(std::cerr, config_.program, ": ", cause);
}

// A query's end: a table of what answers where (one port-query event a port in JSON mode); 0
// when every port answered, 5 when none did, 7 when some did, 8 when a clock waits in its boot
// loader on one.
int Fleet::querySummary() {
    const bool withPayload = payloads_.clockLoaded() || payloads_.gpsLoaded();
    std::vector<QueryRow> rows;
    for (const auto& p : ports_) rows.push_back(queryRowOf(*p, config_, payloads_));
    size_t answeredPorts = 0, strandedPorts = 0;
    for (const QueryRow& row : rows) {
        if (row.state == Outcome::Answered) ++answeredPorts;
        if (row.state == Outcome::BootLoader) ++strandedPorts;
        logPortQuery(row);
        if (config_.json) emit(portQueryEvent(row));
    }
    std::string unwritten = config_.reportPath.empty() ? "" : writeInventory(rows, config_);
    const std::string metricsUnwritten = config_.metricsPath.empty() ? "" : writeQueryMetrics(rows, config_);
    if (unwritten.empty()) unwritten = metricsUnwritten;
    if (!config_.json) std::cout << "\n" << queryTable(rows, pathWidth_, withPayload) << std::flush;
    Outcome runOutcome = Outcome::Answered;
    std::string cause;
    if (quit_ && answeredPorts < ports_.size()) {
        runOutcome = Outcome::Interrupted;
        cause = "ended by the user before every port answered";
    } else if (strandedPorts > 0) {
        // A clock left in its boot loader is the first thing to act on: it runs nothing.
        runOutcome = Outcome::BootLoader;
        cause = std::to_string(strandedPorts) + " of " + std::to_string(ports_.size()) + " ports hold a clock " +
                "that waits in its boot loader" + (config_.json ? " (see the state of each port)" : " (see STATE)");
        logLineTo(std::cerr, config_.program, ": ", cause);
    } else if (answeredPorts == 0) {
        runOutcome = Outcome::NoClock;
        cause = noClockCause();
        logLineTo(std::cerr, config_.program, ": ", cause);
    } else if (answeredPorts < ports_.size()) {
        runOutcome = Outcome::SomeAnswered;
        cause = std::to_string(ports_.size() - answeredPorts) + " of " + std::to_string(ports_.size()) +
                " ports did not answer" + (config_.json ? " (see the state of each port)" : " (see STATE)");
    }
    if (runOutcome != Outcome::Interrupted) faultedRun(faultedPorts(rows), runOutcome, cause);
    unwrittenRun(unwritten, runOutcome, cause);
    if (config_.json) emitResult(runOutcome, cause);
    return exitStatusOf(runOutcome);
}

// A report or metrics file that could not be written fails the run (whatever the clocks did:
// what reads the file would see the last run's results as this one's), unless the user ended it.
void Fleet::unwrittenRun(const std::string& unwritten, Outcome& outcome, std::string& cause) {
    if (unwritten.empty() || outcome == Outcome::Interrupted) return;
    outcome = Outcome::Failed;
    cause = unwritten;
}

}  // namespace

int runFleet(const FleetConfig& config, const PayloadSet& payloads) {
    // Two engines on one port would write into one boot loader at once.
    bool interrupted = false;
    const std::string twice = portGivenTwice(config.ports, config.interrupt, interrupted);
    if (interrupted) {
        const std::string cause = "ended by the user while the ports' hosts were looked up";
        logLine("interrupted: ", cause);
        if (config.json) emitResult(Outcome::Interrupted, cause);
        return exit_status::interrupted;
    }
    if (!twice.empty()) {
        logLineTo(std::cerr, config.program, ": ", twice, ": each port takes one engine; name it once");
        if (config.json) emitResult(Outcome::NotStarted, exit_status::usage, twice);
        return exit_status::usage;
    }
    // Every port is opened at the start: a run short of descriptors would leave some of them
    // unopened while the others go on.
    if (const std::string why = claimDescriptors(config.ports); !why.empty()) {
        logLineTo(std::cerr, config.program, ": ", why);
        if (config.json) emitResult(Outcome::NotStarted, exit_status::usage, why);
        return exit_status::usage;
    }
    Fleet fleet(config, payloads);
    return fleet.run();
}
