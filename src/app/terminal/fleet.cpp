#include "app/terminal/fleet.h"
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include "app/exit_status.h"
#include "app/terminal/live_screen.h"
#include "app/terminal/terminal_io.h"
#include "app/terminal/terminal_view.h"
#include "app/terminal/ui_mailbox.h"
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "engine/status.h"
#include "engine/thread_mailbox.h"
#include "engine/upgrade_engine.h"
#include "serial/comm_device.h"
#include "serial/port_list.h"

// "clock F2.20" when the identified clock (or receiver) runs the version the upgrade would send,
// else empty. Read right after the identification, when the engine waits for the button.
std::string alreadyCurrent(const PayloadSet& set, const DeviceLink& link) {
    if (set.clockLoaded()) {
        if (set.gpsLoaded()) return {};  // the receiver's version is not known before the clock upgrade
        for (const TxFile* f : {&set.xgateImage, &set.nonXgateImage})
            if (!f->empty() && sameVersion(link.clockVersion(), f->label)) return "clock " + link.clockVersion();
        return {};
    }
    if (set.gpsLoaded() && sameVersion(link.gpsVersion(), set.gpsImage.label)) return "GPS receiver " + link.gpsVersion();
    return {};
}

namespace {

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// Where a port stands, as the fleet's front end sees it.
enum class Phase {
    Probing,    // the engine looks for a clock on it
    Ready,      // a clock answered; it waits for the start
    Upgrading,  // started
    Ended,      // a result came
    Current,    // the clock already runs the payload's version: left alone
    Silent,     // no clock answered within the probe bound: left alone
    NotStarted, // the run was ended before this clock's start
};

// One port with everything its engine changes: its own port, link, settings, port list and
// copy of the payload set (the blocks are shared; clearing the copy releases only its share).
struct Member {
    Member(const std::string& devicePath, const FleetConfig& config, const PayloadSet& shared, TerminalView::Output output,
           TerminalView::BlockBytes blockBytes)
        : path(devicePath), device(createCommDevice()), link(*device), settings(config.line), payloads(shared),
          mailbox(createThreadMailbox()),
          engine(*device, link, payloads, settings, ports, [] { return monotonicNow(); }, ui, *mailbox),
          view(false, false, output, std::move(blockBytes), nullptr, devicePath) {
        settings.portName = utf8ToUtf16(devicePath);
        ports.append(settings.portName);
        engine.verifyClock = true;  // a clock upgrade ends with the clock's own word
        engine.probeEnded();  // the engine opens its port and asks at once
    }

    std::string path;
    std::unique_ptr<CommDevice> device;
    DeviceLink link;
    UpgradeSettings settings;
    PortList ports;
    PayloadSet payloads;
    UiMailbox ui;
    std::unique_ptr<ThreadMailbox> mailbox;
    UpgradeEngine engine;
    TerminalView view;
    std::thread thread;
    std::atomic<bool> done{false};
    int engineResult = 0;

    Phase phase = Phase::Probing;
    bool opened = false;         // the port opened at least once
    bool closeSent = false;
    std::string before;          // the version that answered the identification
    TimeValue started, ended;    // of the upgrade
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

// What the summary (text) and the JSON result (name) say of a port.
struct PortResult {
    std::string text;
    std::string name;
};
PortResult resultOf(const Member& m) {
    switch (m.phase) {
        case Phase::Silent:
            return m.opened ? PortResult{"no clock answered", "no-clock"} : PortResult{"port not opened", "not-opened"};
        case Phase::Current: return {"already current", "already-current"};
        case Phase::Ready:
        case Phase::NotStarted: return {"not started", "not-started"};
        default: break;
    }
    const UpgradeOutcome outcome = m.engine.outcome;
    const bool ended = outcome != UpgradeOutcome::Closed && outcome != UpgradeOutcome::None;
    return {ended ? utf16ToUtf8(std::u16string_view(finalText(outcome))) : "interrupted", outcomeName(outcome)};
}

bool answered(const Member& m) { return m.phase != Phase::Silent; }

bool succeeded(const Member& m) {
    return m.phase == Phase::Current || (m.phase == Phase::Ended && isSuccess(m.engine.outcome));
}

}  // namespace

int runFleet(const FleetConfig& config, const PayloadSet& payloads) {
    const bool interactive = isatty(0) != 0;
    std::unique_ptr<LiveScreen> screen = config.json ? nullptr : LiveScreen::open();
    const TerminalView::Output output =
        config.json ? TerminalView::Output::Json : screen ? TerminalView::Output::Row : TerminalView::Output::Lines;
    const size_t gpsBlocks = payloads.gpsImage.count();
    const uint32_t recordBytes = payloads.xgateImage.empty() ? 515u : 1027u;
    auto blockBytes = [gpsBlocks, recordBytes](uint32_t progressMax) {
        return progressMax == gpsBlocks + 1 ? 128u : recordBytes;
    };
    std::vector<std::unique_ptr<Member>> members;
    for (const std::string& path : config.ports)
        members.push_back(std::make_unique<Member>(path, config, payloads, output, blockBytes));
    size_t pathWidth = 4;
    for (const auto& m : members) pathWidth = std::max(pathWidth, m->path.size());

    KeyEcho echo(screen != nullptr && interactive);
    LogLines logLines;
    if (config.verbose && !config.json) addSink(&logLines.stream());
    auto say = [&](const std::string& line) {
        if (config.json) return;
        if (screen) screen->printAbove(line);
        else logLineTo(std::cout, line);
    };
    auto redraw = [&] {
        if (!screen) return;
        std::vector<std::string> lines;
        for (const auto& m : members) {
            std::string row = padded(m->path, pathWidth) + "  " + padded(m->before.empty() ? "-" : m->before, 8) + "  ";
            // A port left alone shows why; the others what their engine says.
            const bool leftAlone = m->phase == Phase::Silent || m->phase == Phase::Current || m->phase == Phase::NotStarted;
            row += leftAlone ? resultOf(*m).text : m->view.row();
            lines.push_back(row);
        }
        lines.push_back(interactive ? "[q] quit" : "");
        screen->draw(lines);
    };

    say("upgrading every clock that answers on " + std::to_string(members.size()) + " port" +
        (members.size() == 1 ? "" : "s") + " (" + std::to_string(static_cast<int>(config.probeSeconds)) +
        " s to answer)");
    signal(SIGINT, onInterrupt);
    signal(SIGTERM, onInterrupt);
    for (auto& member : members) {
        Member* m = member.get();
        m->engine.refreshStatus();
        m->thread = std::thread([m] {
            setThreadLogTag("[" + m->path + "] ");
            m->engineResult = m->engine.run();
            m->done = true;
            m->ui.post({UiMessage::TitleText, {}, 0});  // wakes the loop below
        });
    }

    const TimeValue begun = monotonicNow();
    bool asked = false;        // the one Enter for all was asked for
    bool quit = false;         // q, Ctrl-C or the end of input before every result
    bool keysOpen = !config.automatic;
    std::string typed;
    TimeValue lastDraw;
    auto start = [&](Member& m) {
        m.phase = Phase::Upgrading;
        m.started = monotonicNow();
        m.mailbox->post(MsgButtonPressed);
    };
    auto close = [](Member& m) {
        if (m.closeSent) return;
        m.closeSent = true;
        m.mailbox->post(MsgDialogClosed);
    };
    for (;;) {
        std::vector<pollfd> fds;
        for (const auto& m : members) fds.push_back({m->ui.waitHandle(), POLLIN, 0});
        fds.push_back({keysOpen ? 0 : -1, POLLIN, 0});
        poll(fds.data(), fds.size(), 200);
        bool changed = false;
        for (auto& member : members) {
            Member& m = *member;
            UiMessage message;
            while (m.ui.take(message)) {
                changed = true;
                m.view.show(message);
                if (message.kind == UiMessage::StatusText && message.text.rfind(u"Scanning (", 0) == 0) m.opened = true;
                if (message.kind == UiMessage::ButtonText && message.text == u"Ok" && m.phase == Phase::Probing) {
                    m.before = payloads.clockLoaded() ? m.link.clockVersion() : m.link.gpsVersion();
                    const std::string current = config.force ? std::string() : alreadyCurrent(payloads, m.link);
                    if (!current.empty()) {
                        m.phase = Phase::Current;
                        logLine("[", m.path, "] already current: ", current, " runs the payload's version; nothing sent");
                        close(m);
                    } else if (config.automatic && !quit) {
                        start(m);
                    } else {
                        m.phase = Phase::Ready;
                    }
                }
                if (message.kind == UiMessage::Outcome) {
                    m.phase = Phase::Ended;
                    m.ended = monotonicNow();
                    m.mailbox->post(MsgButtonPressed);  // Close
                }
            }
        }
        for (const std::string& line : logLines.take()) say(line);
        const TimeValue now = monotonicNow();
        // The probe bound: a port without a clock by then is left alone.
        if (now - begun >= TimeValue(config.probeSeconds)) {
            for (auto& member : members) {
                if (member->phase != Phase::Probing) continue;
                member->phase = Phase::Silent;
                changed = true;
                logLine("[", member->path, "] ", resultOf(*member).text, " within ", config.probeSeconds, " s; left alone");
                close(*member);
            }
        }
        const bool probing = std::any_of(members.begin(), members.end(), [](const auto& m) { return m->phase == Phase::Probing; });
        const size_t ready = static_cast<size_t>(std::count_if(members.begin(), members.end(), [](const auto& m) { return m->phase == Phase::Ready; }));
        if (!config.automatic && !probing && !asked && !quit) {
            asked = true;
            if (ready > 0) {
                const std::string question = std::to_string(ready) + " clock" + (ready == 1 ? "" : "s") +
                                             " answered: press Enter to upgrade " + (ready == 1 ? "it" : "them all") +
                                             ", q to quit";
                if (config.json) emit("{\"event\":\"confirm-wanted\",\"clocks\":" + std::to_string(ready) + "}");
                else say(question);
            }
        }
        if (interrupted && !quit) {
            quit = true;
            logLine("interrupted: every port is told to end");
        }
        if (fds.back().revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            const ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0) {
                keysOpen = false;
                if (!asked || ready > 0) {  // no one left to say Enter
                    quit = true;
                    say("end of input: nothing started (--yes starts every clock that answers)");
                }
            } else {
                typed.append(buffer, static_cast<size_t>(n));
                for (size_t end; (end = typed.find('\n')) != std::string::npos;) {
                    const std::string line = typed.substr(0, end);
                    typed.erase(0, end + 1);
                    if (line == "q" || line == "Q") {
                        quit = true;
                    } else if (asked) {
                        for (auto& m : members)
                            if (m->phase == Phase::Ready) start(*m);
                    }
                }
            }
        }
        if (quit) {
            for (auto& m : members) {
                if (m->phase == Phase::Ready || m->phase == Phase::Probing) m->phase = Phase::NotStarted;
                close(*m);
            }
        }
        if (changed && (now - lastDraw >= TimeValue(0.1) || !probing)) {
            redraw();
            lastDraw = now;
        }
        if (std::all_of(members.begin(), members.end(), [](const auto& m) { return m->done.load(); })) break;
    }
    for (auto& m : members) m->thread.join();
    redraw();
    if (screen) screen->release();
    logLine("Comms threads finished");
    for (const std::string& line : logLines.take()) say(line);
    removeSink(&logLines.stream());
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);

    // The summary: a table on the terminal, a result event per port in JSON mode.
    bool anyAnswered = false, allFinished = true, anyFailed = false;
    std::string table = padded("PORT", pathWidth) + "  " + padded("BEFORE", 8) + "  " + padded("AFTER", 8) + "  " +
                        padded("RESULT", 26) + "  TIME\n";
    for (const auto& member : members) {
        const Member& m = *member;
        const std::string after = m.engine.verifiedVersion.empty() ? "-" : m.engine.verifiedVersion;
        const bool timed = m.started.isSet() && m.ended.isSet();
        const double seconds = timed ? (m.ended - m.started).toMilliseconds() / 1000.0 : 0;
        if (answered(m)) {
            anyAnswered = true;
            if (!succeeded(m)) {
                allFinished = false;
                if (m.phase != Phase::NotStarted && m.engine.outcome != UpgradeOutcome::ClockNotConfirmed) anyFailed = true;
            }
        }
        logLine("[", m.path, "] result: ", resultOf(m).text, " (before ", m.before.empty() ? "-" : m.before, ", after ", after, ")");
        if (config.json) {
            char secondsText[32];
            std::snprintf(secondsText, sizeof secondsText, "%.1f", seconds);
            emit("{\"event\":\"port-result\",\"port\":" + jsonText(m.path) + ",\"outcome\":\"" + resultOf(m).name +
                 "\",\"before\":" + jsonText(m.before) + ",\"after\":" + jsonText(m.engine.verifiedVersion) +
                 ",\"seconds\":" + (timed ? std::string(secondsText) : "null") + "}");
        }
        table += padded(m.path, pathWidth) + "  " + padded(m.before.empty() ? "-" : m.before, 8) + "  " + padded(after, 8) +
                 "  " + padded(resultOf(m).text, 26) + "  " + (timed ? duration(seconds) : "-") + "\n";
    }
    if (!config.json) std::cout << "\n" << table << std::flush;
    int status = exit_status::finished;
    const char* outcome = "finished";
    if (quit && !allFinished) {
        status = exit_status::interrupted;
        outcome = "interrupted";
    } else if (!anyAnswered) {
        status = exit_status::noClock;
        outcome = "no-clock";
        logLineTo(std::cerr, config.program, ": no clock answered within ", config.probeSeconds, " s on any port");
    } else if (!allFinished) {
        status = anyFailed ? exit_status::failed : exit_status::notConfirmed;
        outcome = anyFailed ? "failed" : "not-confirmed";
    }
    for (const auto& m : members)
        if (m->engineResult != 0) {
            status = exit_status::failed;
            outcome = "failed";
        }
    if (config.json) emit(std::string("{\"event\":\"result\",\"outcome\":\"") + outcome + "\",\"exit\":" + std::to_string(status) + "}");
    return status;
}
