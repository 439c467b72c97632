#include "app/terminal/single.h"
#include <iostream>
#include <memory>
#include <optional>
#include "app/settings_prompt.h"
#include "app/terminal/front_end_wait.h"
#include "app/terminal/live_screen.h"
#include "app/terminal/terminal_io.h"
#include "app/terminal/terminal_view.h"
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"

namespace {

class SingleSession {
public:
    SingleSession(PortRun& run, const SingleConfig& config)
        : run_(run), config_(config), interactive_(inputIsInteractive()), keys_(interactive_),
          screen_(config.json ? nullptr : LiveScreen::open()),
          view_(config.automatic, interactive_, outputKind(), screen_.get()), echo_(screen_ != nullptr && interactive_) {
        // In recover mode the button starts the upgrade under the window's own label.
        if (run.settings.recover) view_.labelButton(u"OK");
    }

    int run();

private:
    TerminalView::Output outputKind() const {
        if (config_.json) return TerminalView::Output::Json;
        return screen_ ? TerminalView::Output::Live : TerminalView::Output::Lines;
    }
    void onMessage(const UiMessage& m);
    void openPrompt();
    void onLine(const std::string& line);
    void showReply(const SettingsPrompt::Reply& reply);
    void checkTimeout();
    void reportNoClock();
    int finish(int engineResult);
    void post(uint32_t message) {
        if (message == MsgButtonPressed || message == MsgSettingsApplied) userActed_ = true;
        run_.session.mailbox->post(message);
    }

    PortRun& run_;
    const SingleConfig& config_;
    bool interactive_;
    KeyboardLines keys_;
    std::unique_ptr<LiveScreen> screen_;
    TerminalView view_;
    KeyEcho echo_;
    LogLines logLines_;
    std::optional<SettingsPrompt> prompt_;  // made when first wanted: it reads the ports' details
    TimeValue started_;
    bool timedOut_ = false;
    bool userActed_ = false;  // a press or settings from the user (or on their behalf)
};

int SingleSession::run() {
    if (config_.verbose && !config_.json) addSink(&logLines_.stream());
    run_.recoverWith(config_.program, config_.recoverArgs);
    run_.session.prepare();
    InterruptSignals signals;
    run_.start();
    if (config_.automatic && run_.settings.recover) {
        run_.session.startRecover();
        userActed_ = true;
    }
    started_ = monotonicNow();
    for (;;) {
        const bool keysReady = waitForFrontEnd({&run_}, keys_, 200);
        for (UiMessage m; run_.take(m);) onMessage(m);
        for (const std::string& line : logLines_.take()) view_.print(line);
        if (run_.done()) break;
        if (InterruptSignals::raised()) run_.session.close();
        checkTimeout();
        if (keysReady)
            for (const std::string& line : keys_.read()) onLine(line);
        // A new window size, or a countdown on the screen (not while the settings are asked).
        const bool resized = screen_ && screen_->resized();
        if ((resized || view_.counting()) && !(prompt_ && prompt_->isOpen())) view_.refresh();
    }
    const int engineResult = run_.join();
    for (UiMessage m; run_.take(m);) view_.show(m);  // what came after the last look
    view_.finish();
    logLine("Comms thread finished");
    for (const std::string& line : logLines_.take()) view_.print(line);
    removeSink(&logLines_.stream());
    return finish(engineResult);
}

void SingleSession::onMessage(const UiMessage& m) {
    view_.show(m);
    // Unattended, a clock (or receiver) that already runs the payload's version is left alone:
    // nothing is sent (recover mode and --force upgrade anyway).
    if (config_.automatic && m.kind == UiMessage::Event) {
        const bool wasLeftAlone = !run_.session.leftAlone().empty();
        run_.session.answerUnattended(*m.event, config_.force);
        if (!wasLeftAlone && !run_.session.leftAlone().empty())
            view_.print(">> already current: " + nothingSentText(run_.payloads, run_.session.leftAlone()));
    }
    // Where the window opens the settings dialog, a person at the terminal is asked.
    if (m.kind == UiMessage::OpenSettings && interactive_ && !config_.automatic && !config_.json) openPrompt();
    // The port given at the prompt is being asked: its answer, or its silence, is the next step.
    if (m.kind == UiMessage::Event && prompt_ && prompt_->isProbing()) showReply(prompt_->probed(*m.event));
}

void SingleSession::openPrompt() {
    if (!prompt_) {
        // What the system knows of each port of the scan list, by path: a list given with --port
        // holds other ports, or the same in another order.
        const auto known = config_.portDetails ? config_.portDetails() : std::map<std::string, std::string>{};
        std::vector<std::string> details;
        for (const std::u16string& name : run_.ports.names()) {
            const auto found = known.find(utf16ToUtf8(name));
            details.push_back(found != known.end() ? found->second : std::string());
        }
        prompt_.emplace(run_.settings, run_.ports, std::move(details),
                        run_.payloads.clockLoaded() ? "the clock image to its boot loader" : "the GPS image to the receiver");
    }
    view_.release();
    echo_.set(true);
    // Adapters' strings and port names, shown escaped; the engine's port is named as the current one.
    std::cout << visibleLines(prompt_->start(run_.session.engine.currentPort())) << std::flush;
}

void SingleSession::onLine(const std::string& line) {
    if (prompt_ && prompt_->isOpen()) {
        showReply(prompt_->answer(line));
    } else if (line == "q" || line == "Q") {
        run_.session.close();
    } else {
        post(MsgButtonPressed);
    }
}

// What the prompt says next (port names and the system's reasons, shown escaped), and what it
// asks of the engine.
void SingleSession::showReply(const SettingsPrompt::Reply& reply) {
    if (reply.text.empty() && !reply.probe && !reply.applied) return;
    view_.release();  // what the engine showed while its port was asked stays above
    std::cout << visibleLines(reply.text) << std::flush;
    if (reply.probe) run_.session.mailbox->post(MsgProbeSettings);
    if (reply.applied) post(MsgSettingsApplied);
    if (!prompt_->isOpen()) {
        view_.release();  // the live lines go on below the answers
        echo_.set(false);
    }
}

// An unattended run (or one given --timeout) ends when no clock has answered in time.
void SingleSession::checkTimeout() {
    if (config_.timeoutSeconds <= 0 || run_.session.closeSent() || run_.session.record.identified || userActed_) return;
    if (monotonicNow() - started_ < TimeValue(config_.timeoutSeconds)) return;
    timedOut_ = true;
    reportNoClock();
    run_.session.close();
}

// No clock answered: which ports were tried, why some did not open, and what to try next.
void SingleSession::reportNoClock() {
    std::string tried;
    for (const auto& name : run_.ports.names()) tried += (tried.empty() ? "" : ", ") + utf16ToUtf8(name);
    const std::string& p = config_.program;
    logLineTo(std::cerr, p, ": no clock answered within ", config_.timeoutSeconds, " s on ", visibleText(tried));
    for (const RunRecord::Passed& passed : run_.session.record.notOpened)
        logLineTo(std::cerr, p, ": ", visibleText(passed.why.message()));
    logLineTo(std::cerr, p, ": check the cable and the port (--list-ports shows them; name one with --port) and the ",
              "clock's speed (--speed; ", run_.settings.speed, " bit/s was tried)");
    logLineTo(std::cerr, p, ": a clock whose upgrade was cut short waits in its boot loader and does not answer: ",
              "reach it with --recover --port PORT");
}

int SingleSession::finish(int engineResult) {
    const RunRecord& r = run_.session.record;
    RunResult result = run_.session.result();
    if (engineResult != 0) {
        result = {"", Outcome::Failed, "the comms thread's wait failed (see test.log)"};
    } else if (timedOut_ && r.outcome == UpgradeOutcome::Closed) {
        std::string cause = "no clock answered within " + std::to_string(static_cast<int>(config_.timeoutSeconds)) + " s";
        if (!r.notOpened.empty()) cause += " (" + r.notOpenedText() + ")";
        result = {"", Outcome::NoClock, cause};
    }
    if (config_.json) emitResult(result.outcome, result.cause);
    return result.exitStatus();
}

}  // namespace

int runSingle(PortRun& run, const SingleConfig& config) {
    SingleSession session(run, config);
    return session.run();
}
