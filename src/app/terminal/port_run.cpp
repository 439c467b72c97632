#include "app/terminal/port_run.h"
#include <unistd.h>
#include <iostream>
#include "app/terminal/terminal_view.h"
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "engine/status_lines.h"
#include "engine/thread_mailbox.h"
#include "serial/transport.h"

PortRun::PortRun(const UpgradeSettings& line, const std::vector<std::u16string>& scanList, EngineOptions options)
    : settings(line), session(settings, ports, payloads, ui, naming(std::move(options))) {
    for (const std::u16string& name : scanList) ports.append(name);
    if (!scanList.empty()) settings.portName = scanList.front();
}

EngineOptions PortRun::engineOptions() {
    EngineOptions options;
    options.askBothVersions = BothVersions::ForCombined;
    options.verifyClock = true;
    options.closeAfterRecordWithCause = true;
    return options;
}

EngineOptions PortRun::naming(EngineOptions options) {
    // Read on the comms thread, which starts after recoverWith.
    options.recoverCommand = [this](const std::string& port) {
        if (recoverProgram_.empty()) return std::string();
        return shellWord(recoverProgram_) + " --recover --port " + shellWord(port) + recoverArgs_;
    };
    return options;
}

PortRun::~PortRun() {
    if (thread_.joinable()) {
        session.close();
        thread_.join();
    }
}

int PortRun::descriptors(const std::string& port) {
    return portDescriptors(port) + threadMailboxDescriptors + UiMailbox::descriptors;
}

void PortRun::recoverWith(const std::string& program, const std::string& args) {
    recoverProgram_ = program;
    recoverArgs_ = args;
}

std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_-+=/.,:@%") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void PortRun::start(const std::string& logTag) {
    thread_ = std::thread([this, logTag] {
        if (!logTag.empty()) setThreadLogTag(logTag);
        result_ = session.engine.run();
        done_ = true;
        ui.post({UiMessage::TitleText});  // wakes the front end's loop
    });
}

int PortRun::join() {
    if (thread_.joinable()) thread_.join();
    return result_;
}

bool PortRun::take(UiMessage& message) {
    if (!ui.take(message)) return false;
    session.note(message);
    return true;
}

namespace {
volatile sig_atomic_t interruptRaised = 0;
void onInterrupt(int) { interruptRaised = 1; }
}  // namespace

InterruptSignals::InterruptSignals() {
    interruptRaised = 0;
    signal(SIGINT, onInterrupt);
    signal(SIGTERM, onInterrupt);
}

InterruptSignals::~InterruptSignals() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

bool InterruptSignals::raised() { return interruptRaised != 0; }

std::vector<std::string> KeyboardLines::read() {
    std::vector<std::string> lines;
    if (!open_) return lines;
    char buffer[256];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
        open_ = false;  // end of input: no more keys, and no busy poll on it
        ended_ = true;
        return lines;
    }
    typed_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = typed_.find('\n')) != std::string::npos;) {
        lines.push_back(typed_.substr(0, end));
        typed_.erase(0, end + 1);
    }
    return lines;
}

void emitResult(Outcome outcome, int status, const std::string& cause) {
    emit(JsonObject().add("event", "result").add("outcome", outcomeName(outcome)).add("exit", status).add("cause", cause));
}

void emitResult(Outcome outcome, const std::string& cause) { emitResult(outcome, exitStatusOf(outcome), cause); }
