/*
 * Runs an upgrade engine on its own thread and keeps a record of what its events said. Messages
 * travel from the engine through ui to the front end's loop, where PortRun::take folds events into
 * the record; presses and the close go back through the mailbox. The order is start, take until
 * done, join, then a last round of take for messages posted near the end. The rest feeds that loop
 * Ctrl-C as a flag and the keyboard as lines, and compares the recorded versions with the
 * payload's.
 */
#include "app/terminal/session.h"
#include <unistd.h>
#include <iostream>
#include "app/terminal/terminal_view.h"
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "engine/status.h"

void RunRecord::take(const EngineEvent& e) {
    switch (e.kind) {
        case EngineEvent::Kind::PortOpened: opened = true; break;
        case EngineEvent::Kind::PortNotOpened:
            // The scan comes by again: the latest reason is the one that holds.
            for (Passed& p : notOpened)
                if (p.port == e.port) {
                    p.why = e.status;
                    return;
                }
            notOpened.push_back({e.port, e.status});
            break;
        case EngineEvent::Kind::Identified:
            identified = true;
            port = e.port;
            clockVersion = e.clockVersion;
            gpsVersion = e.gpsVersion;
            break;
        case EngineEvent::Kind::TransferStarted:
        case EngineEvent::Kind::Progress:
            transfer = e.transfer;
            bytesDone = e.bytesDone;
            bytesTotal = e.bytesTotal;
            break;
        case EngineEvent::Kind::Retrying: lastRetry = e.text; break;
        case EngineEvent::Kind::Ended:
            ended = true;
            outcome = e.outcome;
            cause = e.cause;
            verifiedVersion = e.verifiedVersion;
            break;
    }
}

std::string RunRecord::before(const PayloadSet& payloads) const {
    return payloads.clockLoaded() ? clockVersion : gpsVersion;
}

std::string RunRecord::notOpenedText() const {
    std::string text;
    for (const Passed& p : notOpened) {
        if (!text.empty()) text += "; ";
        // The port's own message names the port; a bare reason gets its name in front.
        const std::string& why = p.why.message();
        text += why.find(p.port) != std::string::npos ? why : "port " + p.port + ": " + why;
    }
    return text;
}

// Members are built in the order the class declares them, not the order written here: engine is
// declared after everything passed to it, and moving it up would hand it objects not yet
// constructed.
PortRun::PortRun(const UpgradeSettings& line, const std::vector<std::u16string>& scanList)
    : device(createCommDevice()), link(*device), settings(line), mailbox(createThreadMailbox()),
      engine(*device, link, payloads, settings, ports, [] { return monotonicNow(); }, ui, *mailbox) {
    for (const std::u16string& name : scanList) ports.append(name);
    if (!scanList.empty()) settings.portName = scanList.front();
    engine.verifyClock = true;  // a clock upgrade ends with the clock's own word
    engine.terminalClose = true;  // Ctrl-C never leaves the boot loader inside a record, and says where it ended
}

// Destroying a thread that is still joinable terminates the program, so a run that was started but
// not joined is told to end and waited for here.
PortRun::~PortRun() {
    if (thread_.joinable()) {
        close();
        thread_.join();
    }
}

void PortRun::start(const std::string& logTag) {
    thread_ = std::thread([this, logTag] {
        if (!logTag.empty()) setThreadLogTag(logTag);
        result_ = engine.run();
        // result_ is a plain int, so it is written before the atomic done_; the wake-up follows
        // both, so the loop it wakes finds done() true. Its empty title leaves the shown title
        // alone.
        done_ = true;
        ui.post({UiMessage::TitleText});  // wakes the front end's loop
    });
}

int PortRun::join() {
    if (thread_.joinable()) thread_.join();
    return result_;
}

// The event is recorded before the caller gets the message, so whoever handles it can already rely
// on the record.
bool PortRun::take(UiMessage& message) {
    if (!ui.take(message)) return false;
    if (message.kind == UiMessage::Event) record.take(*message.event);
    return true;
}

void PortRun::close() {
    if (closeSent_) return;
    closeSent_ = true;
    mailbox->post(MsgDialogClosed);
}

namespace {
// A signal handler may do very little, so it just sets this flag; the session's loop polls it
// through raised() and does the closing itself.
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

// Does a single read, which would block without poll's word that input is there. Bytes after the
// last line end wait in typed_: "q\nab" returns "q" and keeps "ab" for the next call. Text still
// unfinished when the input ends is not returned.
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

namespace {
// Whether the clock version is that of either clock variant the payload carries.
bool runsPayloadClock(const PayloadSet& set, const std::string& version) {
    // A variant the payload lacks is skipped, so its label cannot count as a match.
    for (const TxFile* f : {&set.xgateImage, &set.nonXgateImage})
        if (!f->empty() && sameVersion(version, f->label)) return true;
    return false;
}
}  // namespace

std::string alreadyCurrent(const PayloadSet& set, const RunRecord& record) {
    if (set.clockLoaded()) {
        if (set.gpsLoaded()) return {};  // the receiver's version is not known before the clock upgrade
        return runsPayloadClock(set, record.clockVersion) ? "clock " + record.clockVersion : std::string();
    }
    if (set.gpsLoaded() && sameVersion(record.gpsVersion, set.gpsImage.label)) return "GPS receiver " + record.gpsVersion;
    return {};
}

// Judges the two parts separately, where alreadyCurrent gives no answer for a combined payload.
// With both images loaded, a matching clock and an empty gpsVersion, the result is just "GPS".
std::vector<std::string> partsToSend(const PayloadSet& set, const RunRecord& record) {
    std::vector<std::string> parts;
    if (set.clockLoaded() && !runsPayloadClock(set, record.clockVersion)) parts.push_back("clock");
    if (set.gpsLoaded() && (record.gpsVersion.empty() || !sameVersion(record.gpsVersion, set.gpsImage.label)))
        parts.push_back("GPS");
    return parts;
}

void emitResult(const std::string& outcome, int status, const std::string& cause) {
    emit("{\"event\":\"result\",\"outcome\":" + jsonText(outcome) + ",\"exit\":" + std::to_string(status) +
         ",\"cause\":" + jsonText(cause) + "}");
}
