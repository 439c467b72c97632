#include "app/terminal/fleet.h"
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <climits>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <cstdio>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include "app/exit_status.h"
#include "app/session/outcomes.h"
#include "app/terminal/live_screen.h"
#include "app/terminal/metrics.h"
#include "app/terminal/port_run.h"
#include "app/terminal/terminal_io.h"
#include "app/terminal/terminal_view.h"
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "serial/comm_device_network.h"

namespace {

// Where a port stands, as the fleet's front end sees it.
enum class Phase {
    Probing,    // the engine looks for a clock on it
    Ready,      // a clock answered; it waits for the start
    Upgrading,  // started
    Ended,      // a result came
    Current,    // the clock already runs the payload's version: left alone
    Silent,     // no clock answered within the probe bound: left alone
    NotStarted, // the run was ended before this clock's start
    Answered,   // a query: the clock answered with its versions; nothing is sent
    BootLoader, // a clock waits in its boot loader and is left there (a query, or a payload without
                // its kind of clock image); one that is finished goes Ready like a clock that answered
};

// One port of the fleet: its own engine run (port, link, settings, port list and a copy of the
// payload set whose blocks are shared) and its row.
struct FleetPort {
    FleetPort(const std::string& devicePath, const FleetConfig& config, const PayloadSet& shared,
              TerminalView::Output output)
        : path(devicePath), run(config.line, {utf8ToUtf16(devicePath)}), view(false, false, output, nullptr, devicePath) {
        run.payloads = shared;
        run.recoverWith(config.program, config.recoverArgs);
        run.session.engine.askBothVersions = config.query || run.session.asksBothVersions();
        run.session.engine.findBootLoader = true;
        run.session.engine.probeEnded();  // the engine opens its port and asks at once
        if (config.line.recover) {
            // Recover mode asks nothing first: the port opens at its start (Fleet::start).
            run.session.engine.holdForSettings();
            phase = Phase::Ready;
        }
    }

    std::string path;
    PortRun run;
    TerminalView view;
    Phase phase = Phase::Probing;
    bool canary = false;            // goes first, alone (--canary)
    UpgradeParts parts = UpgradeParts::Payload;  // what its start sends (what the clock needs)
    std::string notStartedCause;    // why it was not started, when not by the user
    TimeValue started, ended;       // of the upgrade
    std::time_t startedAt = 0, endedAt = 0;  // the same on the wall clock, for the report
};

std::string duration(double seconds) {
    const int s = static_cast<int>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
    return text;
}

std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// What the summary (text), the JSON result (the outcome's name) and the CAUSE column say of a port.
struct PortResult {
    std::string text;
    Outcome outcome = Outcome::None;
    std::string cause;
};
// Whether the port never opened because this machine ran short (no descriptor or memory left):
// unlike a port that does not exist or is busy, a fault of the run, not of the site.
bool openFault(const FleetPort& p) {
    const RunRecord& r = p.run.session.record;
    return p.phase == Phase::Silent && !r.opened &&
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
        r.inBootLoader && (p.phase == Phase::BootLoader || p.phase == Phase::Ready || p.phase == Phase::NotStarted);
    if (stillThere) return {"in its boot loader", Outcome::BootLoader, bootLoaderCause(p, config, payloads)};
    switch (p.phase) {
        case Phase::Silent:
            if (r.opened)
                return {"no clock answered", Outcome::NoClock,
                        "no answer within " + std::to_string(static_cast<int>(probeSeconds)) + " s"};
            if (openFault(p)) return {"open failed: no resources", Outcome::OpenFailed, r.notOpenedText()};
            return {"port not opened", Outcome::NotOpened, r.notOpenedText()};
        case Phase::Current: return {"already current", Outcome::AlreadyCurrent, ""};
        case Phase::Answered: return {"answered", Outcome::Answered, ""};
        case Phase::Ready:
        case Phase::NotStarted:
            return {"not started", Outcome::NotStarted,
                    p.notStartedCause.empty() ? "the run was ended before its start" : p.notStartedCause};
        default: break;
    }
    const RunResult result = p.run.session.result();
    return {result.text, result.outcome, result.cause};
}

bool answered(const FleetPort& p) { return p.phase != Phase::Silent; }

// A clock this run leaves in its boot loader: found there and not finished, or its records cut.
bool leftInBootLoader(const PortResult& result, const FleetPort& p) {
    const RunRecord& r = p.run.session.record;
    const bool recordsCut = r.transfer == EngineEvent::Transfer::Clock && r.bytesDone < r.bytesTotal &&
                            (r.outcome == UpgradeOutcome::ClockFailed || r.outcome == UpgradeOutcome::Closed);
    return result.outcome == Outcome::BootLoader || recordsCut;
}

// "1 clock" or "3 clocks".
std::string clocks(size_t n) { return std::to_string(n) + (n == 1 ? " clock" : " clocks"); }

// The fleet's counts as the question before the start and the line under the summary give them:
// every clock that answered or was found in its boot loader, and what became of each.
struct FleetCounts {
    size_t ports = 0, answered = 0, inBootLoader = 0;
    size_t ready = 0, current = 0, finished = 0, notConfirmed = 0, failed = 0, interrupted = 0, notStarted = 0,
           leftInBootLoader = 0;

    // "4 clocks answered on 5 ports: 2 finished, 1 already current, 1 not confirmed"
    std::string summaryText() const {
        std::string parts;
        const auto part = [&parts](size_t n, const char* what) {
            if (n > 0) parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + what;
        };
        part(finished, "finished");
        part(current, "already current");
        part(notConfirmed, "not confirmed");
        part(failed, "failed");
        part(interrupted, "interrupted");
        part(notStarted + ready, "not started");
        part(leftInBootLoader, "left in the boot loader");
        return found() + " on " + std::to_string(ports) + (ports == 1 ? " port" : " ports") +
               (parts.empty() ? "" : ": " + parts);
    }
    // "4 clocks answered, 1 already current: press Enter to upgrade the other 3, q to quit"
    std::string questionText() const {
        std::string text = found();
        if (current > 0) text += ", " + std::to_string(current) + " already current";
        if (current == 0) text += ready == 1 ? ": press Enter to upgrade it" : ": press Enter to upgrade them all";
        else text += ": press Enter to upgrade the other " + (ready == 1 ? std::string("one") : std::to_string(ready));
        return text + ", q to quit";
    }

private:
    // "3 clocks answered", "2 clocks answered, 1 in its boot loader", "1 clock in its boot loader"
    std::string found() const {
        const std::string where = inBootLoader == 1 ? " in its boot loader" : " in their boot loaders";
        if (answered == 0 && inBootLoader > 0) return clocks(inBootLoader) + where;
        return clocks(answered) + " answered" + (inBootLoader > 0 ? ", " + std::to_string(inBootLoader) + where : "");
    }
};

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
            case Phase::Ready: ++c.ready; break;
            case Phase::Current: ++c.current; break;
            case Phase::NotStarted: ++c.notStarted; break;
            case Phase::BootLoader: ++c.leftInBootLoader; break;
            case Phase::Upgrading: ++c.interrupted; break;  // ended by the user before a result
            case Phase::Ended:
                if (isSuccess(r.outcome)) ++c.finished;
                else if (r.outcome == UpgradeOutcome::ClockNotConfirmed) ++c.notConfirmed;
                else ++c.failed;
                break;
            default: break;
        }
    }
    return c;
}

bool succeeded(const FleetPort& p) {
    return p.phase == Phase::Current || (p.phase == Phase::Ended && isSuccess(p.run.session.record.outcome));
}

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

class Fleet {
public:
    Fleet(const FleetConfig& config, const PayloadSet& payloads)
        : config_(config), payloads_(payloads), interactive_(isatty(0) != 0), keys_(!config.automatic || interactive_),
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
    size_t count(Phase phase) const {
        return static_cast<size_t>(
            std::count_if(ports_.begin(), ports_.end(), [phase](const auto& p) { return p->phase == phase; }));
    }
    bool allDone() const {
        return std::all_of(ports_.begin(), ports_.end(), [](const auto& p) { return p->run.done(); });
    }
    int summary();
    int querySummary();
    void writeInventory(const std::vector<QueryRow>& rows) const;
    void writeQueryMetrics(const std::vector<QueryRow>& rows) const;
    void writeUpgradeMetrics() const;
    std::string noClockCause() const {
        return "no clock answered within " + std::to_string(static_cast<int>(config_.probeSeconds)) + " s on any port";
    }
    void writeReport() const;
    void faultedRun(Outcome& outcome, std::string& cause) const;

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
    for (const auto& p : ports_) {
        FleetRow row;
        row.port = visibleText(p->path);
        const std::string before = p->run.session.record.before(payloads_);
        row.before = before.empty() ? "-" : visibleText(before);
        // A port left alone shows why; the others what their engine says.
        const bool leftAlone = p->phase == Phase::Silent || p->phase == Phase::Current || p->phase == Phase::NotStarted ||
                               p->phase == Phase::BootLoader;
        if (leftAlone) row.status = visibleText(resultOf(*p, config_, payloads_).text);
        else if (p->phase == Phase::Answered)
            row.status = "answered" + (p->run.session.record.gpsVersion.empty()
                                           ? ""
                                           : ", GPS " + visibleText(p->run.session.record.gpsVersion));
        else if (p->phase == Phase::Ready && released_) row.status = "waiting for its turn";
        else p->view.fillRow(row);
        rows.push_back(std::move(row));
    }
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
        std::vector<pollfd> fds;
        for (const auto& p : ports_) fds.push_back({p->run.waitHandle(), POLLIN, 0});
        fds.push_back({keys_.fd(), POLLIN, 0});
        poll(fds.data(), fds.size(), 200);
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
        if (fds.back().revents & (POLLIN | POLLHUP)) onKeys();
        // A new window size, or a clock's restart counted down in its row.
        if (screen_ && screen_->resized()) changed_ = true;
        for (const auto& p : ports_) changed_ = changed_ || p->view.counting();
        const bool probing = count(Phase::Probing) > 0;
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
    if (m.event->kind == EngineEvent::Kind::Identified && p.phase == Phase::Probing) identified(p);
    if (m.event->kind == EngineEvent::Kind::InBootLoader && p.phase == Phase::Probing) foundInBootLoader(p);
    // Recover mode on a port that does not open: it is left alone (its engine would scan on).
    if (m.event->kind == EngineEvent::Kind::PortNotOpened && config_.line.recover && p.phase == Phase::Upgrading &&
        !p.run.session.record.opened) {
        p.phase = Phase::Silent;
        p.run.session.close();
    }
    if (m.event->kind != EngineEvent::Kind::Ended) return;
    // An upgrade cut short (q, Ctrl-C: in its records, its reboot wait) ended too, and when.
    if (p.started.isSet() && !p.ended.isSet()) {
        p.ended = monotonicNow();
        p.endedAt = std::time(nullptr);
    }
    if (m.event->outcome != UpgradeOutcome::Closed) {
        p.phase = Phase::Ended;
        p.run.session.answerUnattended(*m.event, config_.force);  // Close
    }
}

void Fleet::identified(FleetPort& p) {
    if (config_.query) {
        p.phase = Phase::Answered;
        logLine("[", p.path, "] answered: clock ", p.run.session.record.clockVersion, ", GPS ",
                p.run.session.record.gpsVersion.empty() ? "-" : p.run.session.record.gpsVersion);
        p.run.session.close();
        return;
    }
    p.parts = p.run.session.startParts(config_.force);
    if (p.parts == UpgradeParts::Nothing) {
        const std::string current = alreadyCurrent(payloads_, p.run.session.record);
        p.phase = Phase::Current;
        logLine("[", p.path, "] already current: ", nothingSentText(payloads_, current));
        p.run.session.close();
    } else {
        p.phase = Phase::Ready;  // starts when released, its turn and the canaries allow (pump)
    }
}

// A port silent to the version query whose boot loader gave its key line: a query names it; an
// upgrade finishes it with the payload's records for its kind of clock (the whole payload, as in
// recover mode), or leaves it there when the payload has none.
void Fleet::foundInBootLoader(FleetPort& p) {
    const RunRecord& r = p.run.session.record;
    const std::string refusal = bootLoaderRefusal(payloads_, r);
    if (config_.query || !refusal.empty()) {
        p.phase = Phase::BootLoader;
        logLine("[", p.path, "] ", bootLoaderCause(p, config_, payloads_));
        p.run.session.close();
        return;
    }
    p.parts = UpgradeParts::Payload;
    p.phase = Phase::Ready;  // starts when released, its turn and the canaries allow (pump)
    say(p.path + ": the clock waits in its boot loader (" + r.bootLoaderKind() + "): the payload finishes it");
}

void Fleet::start(FleetPort& p) {
    p.phase = Phase::Upgrading;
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
    size_t running = count(Phase::Upgrading);
    for (auto& p : ports_) {
        if (config_.jobs > 0 && running >= config_.jobs) break;
        if (p->phase != Phase::Ready || (canaryPhase && !p->canary)) continue;
        start(*p);
        ++running;
    }
}

// The canaries: the first clocks (in the order given) once every port answered or was left
// alone. True once they all finished; a canary that did not stops the rollout.
bool Fleet::canariesDone() {
    if (canariesOver_) return true;
    if (!canariesChosen_) {
        if (count(Phase::Probing) > 0) return false;
        canariesChosen_ = true;
        unsigned chosen = 0;
        for (auto& p : ports_)
            if (p->phase == Phase::Ready && chosen < config_.canary) {
                p->canary = true;
                ++chosen;
            }
        logLine("canaries: ", chosen, " of ", config_.canary, " go first");
    }
    std::string failed;
    for (const auto& p : ports_) {
        if (!p->canary) continue;
        if (p->phase == Phase::Ready || p->phase == Phase::Upgrading) return false;  // under way
        if (!succeeded(*p) && failed.empty()) failed = p->path;
    }
    canariesOver_ = true;
    if (failed.empty()) return true;
    logLine("the rollout stops: the canary on ", failed, " did not finish");
    say("the rollout stops: the canary on " + failed + " did not finish; the other clocks are not started");
    for (auto& p : ports_) {
        if (p->phase != Phase::Ready && p->phase != Phase::Probing) continue;
        p->phase = Phase::NotStarted;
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
        if (p->phase != Phase::Probing) continue;
        p->phase = Phase::Silent;
        changed_ = true;
        logLine("[", p->path, "] ", resultOf(*p, config_, payloads_).text, " within ", config_.probeSeconds,
                " s; left alone");
        p->run.session.close();
    }
}

// Attended: once every port answered or was left alone, one question for all.
void Fleet::askOnce() {
    if (config_.automatic || config_.query || asked_ || quit_ || count(Phase::Probing) > 0) return;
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
    if (keys_.ended() && !quit_ && !config_.query && !config_.automatic && (!asked_ || count(Phase::Ready) > 0)) {
        say("end of input: nothing started (--yes starts every clock that answers)");
        quit();
    }
}

// Clocks not yet started are not started; every engine is told to end.
void Fleet::quit() {
    quit_ = true;
    for (auto& p : ports_) {
        if (p->phase == Phase::Ready || p->phase == Phase::Probing) p->phase = Phase::NotStarted;
        p->run.session.close();
    }
}

// The summary: a table on the terminal, a result event per port in JSON mode; the exit status.
int Fleet::summary() {
    bool anyAnswered = false, allFinished = true, anyFailed = false, engineFailed = false, anyStranded = false;
    std::string table = padded("PORT", pathWidth_) + "  " + padded("BEFORE", 8) + "  " + padded("AFTER", 8) + "  " +
                        padded("RESULT", 26) + "  " + padded("TIME", 5) + "  CAUSE\n";
    for (const auto& port : ports_) {
        FleetPort& p = *port;
        const PortResult result = resultOf(p, config_, payloads_);
        const std::string before = p.run.session.record.before(payloads_);
        const std::string after = p.run.session.record.verifiedVersion;
        const bool timed = p.started.isSet() && p.ended.isSet();
        const double seconds = timed ? (p.ended - p.started).toMilliseconds() / 1000.0 : 0;
        if (answered(p)) {
            anyAnswered = true;
            if (!succeeded(p)) {
                allFinished = false;
                const bool stranded = result.outcome == Outcome::BootLoader;
                anyStranded = anyStranded || stranded;
                if (p.phase != Phase::NotStarted && !stranded && p.run.session.record.outcome != UpgradeOutcome::ClockNotConfirmed) anyFailed = true;
            }
        }
        engineFailed = engineFailed || p.run.join() != 0;
        logLine("[", p.path, "] result: ", result.text, " (before ", before.empty() ? "-" : before, ", after ",
                after.empty() ? "-" : after, ")", result.cause.empty() ? "" : ": " + result.cause);
        if (config_.json) {
            JsonObject line;
            line.add("event", "port-result").add("port", p.path).add("outcome", outcomeName(result.outcome));
            line.add("before", before).add("after", after);
            if (timed) line.add("seconds", seconds, 1);
            else line.add("seconds", nullptr);
            emit(line.add("cause", result.cause));
        }
        table += padded(visibleText(p.path), pathWidth_) + "  " + padded(before.empty() ? "-" : visibleText(before), 8) +
                 "  " + padded(after.empty() ? "-" : visibleText(after), 8) + "  " + padded(visibleText(result.text), 26) +
                 "  " + padded(timed ? duration(seconds) : "-", 5) + "  " +
                 (result.cause.empty() ? "-" : visibleText(result.cause)) + "\n";
    }
    const std::string counts = countsOf(ports_).summaryText();
    logLine("summary: ", counts);
    if (!config_.json) std::cout << "\n" << table << "\n" << counts << "\n" << std::flush;
    if (!config_.reportPath.empty()) writeReport();
    if (!config_.metricsPath.empty()) writeUpgradeMetrics();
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
    if (outcome != Outcome::Interrupted) faultedRun(outcome, cause);
    if (engineFailed) {
        outcome = Outcome::Failed;
        cause = "a comms thread's wait failed (see test.log)";
    }
    if (config_.json) emitResult(outcome, cause);
    return exitStatusOf(outcome);
}

// Ports this machine could not open (no descriptor or memory left) fail the run, whatever the
// other ports did: the clocks behind them were never asked.
void Fleet::faultedRun(Outcome& outcome, std::string& cause) const {
    const size_t faulted = static_cast<size_t>(
        std::count_if(ports_.begin(), ports_.end(), [](const auto& p) { return openFault(*p); }));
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
    size_t answeredPorts = 0, strandedPorts = 0;
    std::string table = padded("PORT", pathWidth_) + "  " + padded("CLOCK", 8) + "  " + padded("GPS", 6) + "  " +
                        (withPayload ? padded("UPGRADE", 14) + "  " : "") + "STATE\n";
    std::vector<QueryRow> rows;
    for (const auto& port : ports_) {
        const FleetPort& p = *port;
        const RunRecord& r = p.run.session.record;
        // The names and causes are the fleet's (resultOf); a query has its own words for a port
        // that was never asked.
        auto [state, outcome, cause] = resultOf(p, config_, payloads_);
        if (p.phase == Phase::Answered) ++answeredPorts;
        else if (outcome == Outcome::BootLoader) {
            ++strandedPorts;
            state = cause;
        } else if (outcome == Outcome::NoClock) state = "no clock";
        else if (outcome == Outcome::NotOpened || outcome == Outcome::OpenFailed) state += ": " + cause;
        else {
            state = "not asked: the run was ended before an answer";
            outcome = Outcome::NotAsked;
            cause.clear();
        }
        QueryRow row{p.path, outcome, r.clockVersion, r.gpsVersion, withPayload, std::nullopt, cause};
        if (withPayload && p.phase == Phase::Answered) row.upgrade = partsToSend(payloads_, r);
        // A clock in its boot loader takes the whole payload, when it has that clock's records.
        if (withPayload && outcome == Outcome::BootLoader && bootLoaderRefusal(payloads_, r).empty())
            row.upgrade = partsToSend(payloads_, RunRecord{});
        const std::string needs = row.upgradeText();
        logLine("[", p.path, "] query: ", state, r.clockVersion.empty() ? "" : ", clock " + r.clockVersion,
                r.gpsVersion.empty() ? "" : ", GPS " + r.gpsVersion, withPayload ? ", upgrade: " + needs : "");
        if (config_.json)
            emit(JsonObject()
                     .add("event", "port-query")
                     .add("port", p.path)
                     .add("state", outcomeName(outcome))
                     .add("clock", r.clockVersion)
                     .add("gps", r.gpsVersion)
                     .add("upgrade", row.upgradeJson())
                     .add("cause", cause));
        table += padded(visibleText(p.path), pathWidth_) + "  " +
                 padded(r.clockVersion.empty() ? "-" : visibleText(r.clockVersion), 8) + "  " +
                 padded(r.gpsVersion.empty() ? "-" : visibleText(r.gpsVersion), 6) + "  " +
                 (withPayload ? padded(needs, 14) + "  " : "") + visibleText(state) + "\n";
        rows.push_back(std::move(row));
    }
    if (!config_.reportPath.empty()) writeInventory(rows);
    if (!config_.metricsPath.empty()) writeQueryMetrics(rows);
    if (!config_.json) std::cout << "\n" << table << std::flush;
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
    if (runOutcome != Outcome::Interrupted) faultedRun(runOutcome, cause);
    if (config_.json) emitResult(runOutcome, cause);
    return exitStatusOf(runOutcome);
}

// The device a port name leads to: the resolved path of a local device (a by-id link and the
// device it names are one port), the name itself for a network port.
std::string deviceOf(const std::string& name) {
    if (isNetworkPortName(name)) return name;
    char resolved[PATH_MAX];
    return realpath(name.c_str(), resolved) != nullptr ? resolved : name;
}

// "A and B are one port" when two names of the list lead to the same device, else empty.
std::string portGivenTwice(const std::vector<std::string>& names) {
    std::map<std::string, std::string> seen;
    for (const std::string& name : names) {
        const auto [at, added] = seen.emplace(deviceOf(name), name);
        if (!added) return at->second == name ? name + " is given twice" : at->second + " and " + name + " are one port";
    }
    return {};
}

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

// The summary as a file: a JSON array of one object a port, or CSV with a header line.
void Fleet::writeReport() const {
    const bool json = isJsonPath(config_.reportPath);
    std::string csv = "port,before,after,result,outcome,cause,start,end,seconds\n";
    JsonArray rows;
    for (const auto& port : ports_) {
        const FleetPort& p = *port;
        const PortResult r = resultOf(p, config_, payloads_);
        const bool timed = p.started.isSet() && p.ended.isSet();
        const double elapsed = timed ? (p.ended - p.started).toMilliseconds() / 1000.0 : 0;
        const std::string before = p.run.session.record.before(payloads_), after = p.run.session.record.verifiedVersion;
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
    writeWhole(config_.reportPath, json ? rows.lines() + "\n" : csv, config_.program);
}

// A query's inventory as a file: one object (or CSV line) a port with what answers there, what it
// runs, what an upgrade would send and why a port did not answer.
void Fleet::writeInventory(const std::vector<QueryRow>& rows) const {
    const bool json = isJsonPath(config_.reportPath);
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
    writeWhole(config_.reportPath, json ? array.lines() + "\n" : csv, config_.program);
}

// Which ports hold a clock waiting in its boot loader: the one gauge an alert on a cut upgrade needs.
MetricFamily bootLoaderFamily() {
    return {"zrv_clock_in_boot_loader",
            "Whether the clock on the port waits in its boot loader, its upgrade cut, as last seen (1) or not (0).",
            "gauge", {}};
}

double epochNow() { return static_cast<double>(std::time(nullptr)); }

void writeMetrics(const std::string& path, const std::vector<MetricFamily>& families, const std::string& program) {
    if (const std::string why = writeMetricsFile(path, families); !why.empty())
        logLineTo(std::cerr, program, ": ", why);
}

// What a query found, for the dashboards: the versions on every port that answered, which ports
// answered, and (with a payload) which clocks an upgrade would change.
void Fleet::writeQueryMetrics(const std::vector<QueryRow>& rows) const {
    MetricFamily info{"zrv_clock_info", "The clock on a port with the versions its clock and GPS receiver run, as last asked.", "gauge", {}};
    MetricFamily up{"zrv_clock_up", "Whether a clock answered on the port when last asked (1) or not (0).", "gauge", {}};
    MetricFamily needed{"zrv_upgrade_needed", "Whether an upgrade with the payload last asked about would send something to the clock (1) or nothing (0).", "gauge", {}};
    MetricFamily stranded = bootLoaderFamily();
    for (const QueryRow& row : rows) {
        const bool answeredHere = row.state == Outcome::Answered;
        up.samples.push_back({{{"port", row.port}}, answeredHere ? 1.0 : 0.0});
        stranded.samples.push_back({{{"port", row.port}}, row.state == Outcome::BootLoader ? 1.0 : 0.0});
        if (!answeredHere) continue;
        info.samples.push_back({{{"port", row.port}, {"clock", row.clock}, {"gps", row.gps}}, 1});
        if (row.upgrade) needed.samples.push_back({{{"port", row.port}}, row.upgrade->empty() ? 0.0 : 1.0});
    }
    std::vector<MetricFamily> families{info, up, stranded};
    if (rows.empty() || rows.front().withPayload) families.push_back(needed);
    families.push_back({"zrv_query_timestamp_seconds", "When the clocks were last asked, in seconds since the epoch.",
                        "gauge", {{{}, epochNow()}}});
    writeMetrics(config_.metricsPath, families, config_.program);
}

// How the last upgrade run ended on every port, for the dashboards.
void Fleet::writeUpgradeMetrics() const {
    MetricFamily info{"zrv_upgrade_info", "The last upgrade run's outcome on a port, with the version before and after.", "gauge", {}};
    MetricFamily success{"zrv_upgrade_success", "Whether the clock on the port finished its last upgrade or already ran the payload's version (1) or not (0).", "gauge", {}};
    MetricFamily seconds{"zrv_upgrade_duration_seconds", "How long the last upgrade of the clock on the port took.", "gauge", {}};
    MetricFamily stranded = bootLoaderFamily();
    for (const auto& port : ports_) {
        const FleetPort& p = *port;
        const PortResult r = resultOf(p, config_, payloads_);
        stranded.samples.push_back({{{"port", p.path}}, leftInBootLoader(r, p) ? 1.0 : 0.0});
        info.samples.push_back({{{"port", p.path}, {"outcome", outcomeName(r.outcome)}, {"before", p.run.session.record.before(payloads_)},
                                 {"after", p.run.session.record.verifiedVersion}},
                                1});
        if (answered(p) || openFault(p)) success.samples.push_back({{{"port", p.path}}, succeeded(p) ? 1.0 : 0.0});
        if (p.started.isSet() && p.ended.isSet())
            seconds.samples.push_back({{{"port", p.path}}, (p.ended - p.started).toMilliseconds() / 1000.0});
    }
    writeMetrics(config_.metricsPath,
                 {info, success, seconds, stranded,
                  {"zrv_upgrade_timestamp_seconds", "When the last upgrade run ended, in seconds since the epoch.", "gauge",
                   {{{}, epochNow()}}}},
                 config_.program);
}

// What the run opens besides its ports once it has counted what it holds (the standard streams,
// the log and what its caller left open), one at a time: the report or the metrics file while it
// is written, or the terminal database the live screen reads at the start.
constexpr rlim_t descriptorsOpenedLater = 1;
// Where /proc/self/fd cannot be read, the descriptor numbers asked one by one: far above what a
// caller leaves open, and still only milliseconds of fcntl() calls.
constexpr int descriptorsProbed = 65536;

// Descriptors the process holds now.
rlim_t openDescriptors() {
    if (DIR* dir = opendir("/proc/self/fd")) {
        rlim_t count = 0;
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
        return count - 1;  // the directory's own
    }
    rlim_t count = 0;
    for (int fd = 0; fd < descriptorsProbed; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++count;
    return count;
}

// What the run needs: what it holds, what it opens later and each port's share, in the order of
// the ports.
struct DescriptorNeed {
    rlim_t base = openDescriptors() + descriptorsOpenedLater;
    std::vector<rlim_t> ports;
    explicit DescriptorNeed(const std::vector<std::string>& names) {
        for (const std::string& name : names) ports.push_back(static_cast<rlim_t>(PortRun::descriptors(name)));
    }
    rlim_t total() const { return std::accumulate(ports.begin(), ports.end(), base); }
    // How many of the ports, the first ones, a limit leaves room for.
    size_t fitting(rlim_t limit) const {
        rlim_t used = base;
        size_t n = 0;
        while (n < ports.size() && used + ports[n] <= limit) used += ports[n++];
        return n;
    }
};

// Why the run cannot have its descriptors under limit, and what to do about it.
std::string tooFewDescriptors(const DescriptorNeed& need, rlim_t limit, const std::string& limitText) {
    const std::string needed = std::to_string(need.total());
    const size_t fit = need.fitting(limit);
    return std::to_string(need.ports.size()) + " ports need " + needed + " open descriptors and " + limitText +
           " allows " + std::to_string(limit) + ": " + (fit == 0 ? "none" : std::to_string(fit)) +
           " of them fit. Raise the hard limit (ulimit -Hn " + needed + " as root, LimitNOFILE=" + needed +
           " in a systemd unit, a nofile line in /etc/security/limits.conf, or prlimit --nofile=" + needed + ":" +
           needed + "), or split the ports into runs of at most " + std::to_string(fit);
}

// Raises the soft limit on open descriptors, when the ports need more, as far as the hard limit
// allows; empty, or why the run cannot have them all.
std::string claimDescriptors(const std::vector<std::string>& ports) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    const DescriptorNeed need(ports);
    const rlim_t needed = need.total();
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return {};
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
        return tooFewDescriptors(need, limit.rlim_max, "the hard limit (ulimit -Hn)");
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const std::string why = systemErrorText(errno);
        return tooFewDescriptors(need, was, "the soft limit (ulimit -Sn), which cannot be raised (" + why + "),");
    }
    logLine("open descriptors: the limit raised from ", was, " to ", limit.rlim_cur, " for ", ports.size(),
            " ports, which need ", needed);
    return {};
}

}  // namespace

std::string readPortsFile(const std::string& path, std::vector<std::string>& ports) {
    std::ifstream in(path);
    if (!in) return path + ": " + systemErrorText(errno);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const std::string name = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        NetworkAddress address;
        const bool ok = name.find_first_of(" \t") == std::string::npos &&
                        (isNetworkPortName(name) ? parseNetworkPort(name, address) : name[0] == '/');
        if (!ok)
            return path + ":" + std::to_string(number) + ": not a port: '" + name +
                   "' (a device path such as /dev/ttyUSB0, rfc2217://HOST:PORT or tcp://HOST:PORT)";
        ports.push_back(name);
    }
    return {};
}

int runFleet(const FleetConfig& config, const PayloadSet& payloads) {
    // Two engines on one port would write into one boot loader at once.
    if (const std::string twice = portGivenTwice(config.ports); !twice.empty()) {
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
