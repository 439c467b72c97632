/*
 * Runs one session's engine on a thread of its own while the front end stays on the calling
 * thread. recoverWith, when used, comes before start; the front end then drains ui through take,
 * which also notes each message in the session, and join hands back the engine's result. The two
 * threads share the ui mailbox and the done_ flag.
 */
#include "app/terminal/port_run.h"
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

// Called while session is being built, before recoverProgram_ is constructed, so the lambda
// captures only this and reads the strings when it is called.
EngineOptions PortRun::naming(EngineOptions options) {
    // Read on the comms thread, which starts after recoverWith.
    options.recoverCommand = [this](const std::string& port) {
        if (recoverProgram_.empty()) return std::string();
        return shellWord(recoverProgram_) + " --recover --port " + shellWord(port) + recoverArgs_;
    };
    return options;
}

PortRun::~PortRun() {
    // A run not yet joined is told to close first, as destroying a joinable std::thread ends the
    // process.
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

void PortRun::start(const std::string& logTag) {
    thread_ = std::thread([this, logTag] {
        if (!logTag.empty()) setThreadLogTag(logTag);
        result_ = session.engine.run();
        // Set before the post, so the loop this message wakes already finds done() true.
        done_ = true;
        ui.post({UiMessage::TitleText});  // wakes the front end's loop
    });
}

int PortRun::join() {
    // A repeated call skips the wait and returns the stored result.
    if (thread_.joinable()) thread_.join();
    return result_;
}

bool PortRun::take(UiMessage& message) {
    if (!ui.take(message)) return false;
    session.note(message);
    return true;
}

void emitResult(Outcome outcome, int status, const std::string& cause) {
    emit(JsonObject().add("event", "result").add("outcome", outcomeName(outcome)).add("exit", status).add("cause", cause));
}

void emitResult(Outcome outcome, const std::string& cause) { emitResult(outcome, exitStatusOf(outcome), cause); }
