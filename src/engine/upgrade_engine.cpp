#include "engine/upgrade_engine.h"
#include <algorithm>
#include <vector>
#include "base/text.h"
#include "diag/log.h"
#include "engine/status_lines.h"

namespace {
// The longest wait of a pass: thread messages are taken and deadlines checked at least this often.
constexpr double passWait = 0.2;

// The line of the upgrade phases: no parity, 8 data bits, one stop bit (the user's parity and
// data bits apply only when a port is opened).
LineSettings plainLine(uint32_t speed) { return {speed, Parity::None, 8, StopBits::One}; }

std::string seconds(double value) { return std::to_string(static_cast<int>(value)) + " s"; }

bool passed(TimeValue deadline, TimeValue now) { return deadline.isSet() && now >= deadline; }
}  // namespace

UpgradeEngine::UpgradeEngine(CommDevice& port, DeviceLink& link, PayloadSet& payloads, const UpgradeSettings& settings,
                             PortList& ports, Clock clock, UiChannel& ui, EngineWaiter& waiter, EngineOptions options)
    : options_(std::move(options)), port_(port), link_(link), payloads_(payloads), settings_(settings),
      ports_(ports), clock_(std::move(clock)), ui_(ui), waiter_(waiter) {}

void UpgradeEngine::probeStarted(TimeValue replyBy) {
    currentPort_ = settings_.portName;
    recover_ = settings_.recover;
    enterPhase(EnginePhase::Scanning);
    state_.scan.probePending = true;
    state_.scan.probeDeadline = replyBy;
}

void UpgradeEngine::probeEnded() {
    currentPort_ = settings_.portName;
    recover_ = settings_.recover;
    enterPhase(port_.isConfigured() ? EnginePhase::Ready : EnginePhase::Scanning);
}

void UpgradeEngine::holdForSettings() {
    currentPort_ = settings_.portName;
    recover_ = settings_.recover;
    enterPhase(EnginePhase::Paused);
}

// ---- The loop ----

int UpgradeEngine::run() {
    waiter_.attach();
    port_.setInterruptHandle(waiter_.wakeHandle());  // a message ends a port's own wait early
    for (;;) {
        WaitPlan plan;
        if (!planWait(plan)) continue;  // the line is lost and the upgrade has ended: plan again
        if (!onWake(waiter_.wait(plan.handles, plan.count, plan.timeout))) return -1;
        checkDeadlines(clock_());
        if (state_.phase == EnginePhase::Starting) startUpgrade();
        if (endDue()) return 0;
    }
}

// What the pass waits on and for how long: unless paused, the port (opened first when the scan
// is due to), with a read always pending; at most passWait, less when the next paced chunk or the
// rest of a record's echo is due sooner. False when the line turned out lost under an upgrade.
bool UpgradeEngine::planWait(WaitPlan& plan) {
    const TimeValue now = clock_();
    if (state_.phase != EnginePhase::Paused) {
        const bool scanning = state_.phase == EnginePhase::Scanning || state_.phase == EnginePhase::AfterReboot;
        if (scanning && !state_.scan.probePending && !port_.isConfigured() && !ports_.empty()) scanOpen(now);
        // A read that cannot start on a line that is gone ends a running upgrade at once rather
        // than leaving it to its bounds.
        if (port_.isConfigured() && !port_.isReadPending() && !port_.startRead(receive_, sizeof receive_).valid() &&
            lineLost()) {
            lineFailed("read");
            return false;
        }
        if (port_.isConfigured()) planPortWait(now, plan);
    }
    plan.timeout = TimeValue(passWait);
    if (plan.collectEcho) plan.timeout = TimeValue::zero;
    else if (state_.paceDeadline > now && state_.paceDeadline - now < plan.timeout)
        plan.timeout = state_.paceDeadline - now;
    if (echoHeld_ && !plan.pacingHold && echoGatherUntil_ - now < plan.timeout) plan.timeout = echoGatherUntil_ - now;
    return true;
}

// The open port's part of the wait. The transmit ring goes out in paced chunks. A record's echo is
// read in few large pieces rather than a wake-up per handful of bytes: while more of the record is
// still to go, when the next chunk is due; after its last chunk, once the echo still missing can
// have crossed the line. A port whose reads gather bytes themselves is waited on as it is.
void UpgradeEngine::planPortWait(TimeValue now, WaitPlan& plan) {
    if (link_.unsent() > 0 && state_.paceDeadline < now) {
        if (echoHeld_) {
            plan.collectEcho = true;  // the echo held back is checked before the next chunk leaves
        } else {
            link_.sendPaced();
            state_.paceDeadline = after(paceInterval);
        }
    }
    plan.handles[0] = port_.readWaitHandle();
    plan.handles[1] = port_.writeWaitHandle();
    plan.count = 2;
    plan.pacingHold = link_.unsent() > 0 && state_.paceDeadline > now;
    echoHeld_ = !port_.gathersReads() && link_.state() == LinkState::AwaitRecordAck &&
                (plan.pacingHold || echoGatherUntil_ > now);
    if (echoHeld_) plan.handles[0] = WaitHandle{};
}

// What woke the wait. False when the run cannot go on: the wait failed, or the thread's messages
// could not be taken.
bool UpgradeEngine::onWake(EngineWaiter::Result woke) {
    switch (woke) {
        case EngineWaiter::Message: return takeMessages();
        case EngineWaiter::ReadReady: readDone(); return true;
        case EngineWaiter::WriteReady:
            if (port_.finishWrite() == -1 && lineLost()) lineFailed("write");
            return true;
        case EngineWaiter::Failed: logLine("Wait FAILED."); return false;
        case EngineWaiter::Timeout: return true;
    }
    return true;
}

// The one place the phase changes: the log says so ("phase Scanning -> Ready") and the front ends
// are told (PhaseChanged), in order with the window's messages.
void UpgradeEngine::enterPhase(EnginePhase next) {
    const EnginePhase from = state_.phase;
    if (next == from) return;
    state_.phase = next;
    logLine("phase ", phaseName(from), " -> ", phaseName(next));
    postEvent(EngineEvent::phaseChanged(portText(), from, next, next == EnginePhase::AfterReboot && verifying()));
}

// Every waiting message is taken before the first is handled, in the order they came: a message
// handler may open a port (the settings), and the port's open watches the wake-up for messages
// still to take; the one being handled must not count among them.
bool UpgradeEngine::takeMessages() {
    for (std::vector<uint32_t> taken;;) {
        taken.clear();
        for (uint32_t message = 0;;) {
            const int got = waiter_.takeMessage(message);
            if (got < 0) return false;
            if (got == 0) break;
            taken.push_back(message);
        }
        if (taken.empty()) return true;
        for (const uint32_t message : taken) handleMessage(message);
    }
}

void UpgradeEngine::readDone() {
    const int32_t n = port_.finishRead();
    if (n > 0) {
        // The boot loader's echo is its sign of life: every read that carries echo extends the
        // bound. Once the echo is whole the acknowledgement is due within the bound: bytes that
        // are not it (a chattering line) do not push it back.
        if (link_.state() == LinkState::AwaitRecordAck && link_.echoPending() > 0)
            armReply(options_.bounds.recordReply);
        replyLoop(receive_, n);
        if (link_.state() == LinkState::AwaitRecordAck && link_.unsent() == 0 && link_.echoPending() > 0)
            echoGatherUntil_ = clock_() + TimeValue(link_.echoPending() / (fastSpeed / 10.0));
    }
    if (n == -1 && lineLost()) {
        lineFailed("read");
        return;
    }
    if (n != -1 && port_.isConfigured() && !port_.isReadPending()) port_.startRead(receive_, sizeof receive_);
}

// The deadlines that have passed by now, in this order: the probe window, the clock's timing of
// the current step, the bound on the awaited reply, the bound on the answer after a reboot.
void UpgradeEngine::checkDeadlines(TimeValue now) {
    if (passed(state_.scan.probeDeadline, now)) probeWindowPassed();
    if (passed(state_.phaseDeadline, now)) {
        state_.phaseDeadline = TimeValue::zero;
        phaseExpired();
    }
    TransferState& transfer = state_.transfer;
    if (passed(transfer.replyDeadline, now)) {
        transfer.replyDeadline = TimeValue::zero;
        if (link_.state() == transfer.replyWait) replyExpired();
    }
    if (state_.phase == EnginePhase::AfterReboot && now >= state_.reboot.answerDeadline) rebootAnswerMissing();
}

// Whether the run ends with this pass. A close that found no result ends it with the Ended event
// all the same (Closed, with where the close found the upgrade).
bool UpgradeEngine::endDue() {
    // The record in flight at a close has failed (its bound, its echo, the line): nothing more.
    if (closeAfterRecord_ && state_.phase == EnginePhase::Ended) endDecided_ = true;
    if (!endDecided_) return false;
    if (state_.phase != EnginePhase::Ended) {
        enterPhase(EnginePhase::Ended);
        // A terminal's close that found an upgrade running says so: its last status ("Please
        // Wait...", the reboot wait) no longer holds.
        if (options_.closeAfterRecordWithCause && !cause_.empty()) postStatus(interruptedText);
        postEvent(EngineEvent::ended(portText(), UpgradeOutcome::Closed, cause_, verifiedVersion_));
    }
    return true;
}

// ---- Scanning and identification ----

void UpgradeEngine::scanOpen(TimeValue now) {
    ScanState& scan = state_.scan;
    currentPort_ = ports_.at(scan.cursor % ports_.count());
    const Status opened = port_.open(currentPort_, settings_.line());
    scan.probePending = true;
    scan.probeDeadline = now + TimeValue(probeWindow);
    scan.receiverAsked = false;
    if (opened) {
        askOpenedPort();
        return;
    }
    postEvent(EngineEvent::portNotOpened(portText(), opened));
    statusText_ = formatStatus(u"Skipping (%s)...", currentPort_);
    postStatus(statusText_);
}

// The port just opened is asked for its clock's version (or, with a GPS payload alone, its
// receiver's), and the status says it is scanned.
void UpgradeEngine::askOpenedPort() {
    postEvent(EngineEvent::portOpened(portText()));
    if (asksClockFirst()) link_.queryClockVersion();
    else if (payloads_.gpsLoaded()) link_.queryGpsVersion();
    statusText_ = formatStatus(u"Scanning (%s)...", currentPort_);
    postStatus(statusText_);
}

// No answer within the probe window: the port is given up and the scan moves on (after a reboot
// its one port is opened again). A clock that answered while its receiver stayed silent is
// identified without the receiver. The window's end stays armed (the next scan open sets it):
// while paused it passes on every pass, and each pass moves the scan's place on by one port.
void UpgradeEngine::probeWindowPassed() {
    ScanState& scan = state_.scan;
    if (scan.receiverAsked) {
        scan.receiverAsked = false;
        logLine("no GPS version from the receiver within ", probeWindow, " s");
        // After a reboot the receiver is what is waited for: the port is asked again.
        if (state_.phase != EnginePhase::AfterReboot) {
            identificationDone();
            return;
        }
    }
    if (scan.bootAsked) {
        scan.bootAsked = false;
        logLine("no key from a boot loader on ", portText(), " within ", bootKeyWindow, " s either");
    } else if (askBootLoader()) {
        return;
    }
    port_.close();
    if (settingsProbe_) {
        // The port the settings named stayed silent: the settings are wanted again, the scan's
        // place is kept.
        settingsProbe_ = false;
        enterPhase(EnginePhase::Paused);
        logLine("no clock answered on ", utf16ToUtf8(currentPort_), " within ", probeWindow, " s");
        postEvent(EngineEvent::portSilent(portText()));
        return;
    }
    if (!ports_.empty()) scan.cursor = (scan.cursor + 1) % ports_.count();
    scan.probePending = false;
    if (state_.phase == EnginePhase::Ready) enterPhase(EnginePhase::Scanning);  // start-up's port did not answer
}

// A port that opened and stayed silent to the version query (not a word: a clock that answered
// is never asked) gets the boot request at the fast settings, once a run. Whatever else holds the
// port has already had the version query; this is one more short line, and only a clock's boot
// loader answers it with a key line. True when the request is out.
bool UpgradeEngine::askBootLoader() {
    if (!options_.findBootLoader || state_.phase != EnginePhase::Scanning || !port_.isConfigured()) return false;
    const LinkState asked = link_.state();
    if (asked != LinkState::AwaitClockVersion && asked != LinkState::AwaitGpsVersion) return false;
    if (std::find(bootAskedPorts_.begin(), bootAskedPorts_.end(), currentPort_) != bootAskedPorts_.end()) return false;
    bootAskedPorts_.push_back(currentPort_);
    if (const Status s = port_.configure(plainLine(fastSpeed)); !s) {
        // The port is closed: why goes with the scan's result, as for a port that did not open.
        logLine("cannot ask ", portText(), " for a boot loader: ", s.message());
        postEvent(EngineEvent::portNotOpened(portText(), s));
        return false;
    }
    logLine("no answer on ", portText(), ": asking for a boot loader at ", fastSpeed, " bit/s");
    link_.requestBoot();
    state_.scan.bootAsked = true;
    state_.scan.probeDeadline = after(bootKeyWindow);
    return true;
}

// The key line of a clock left in its boot loader: the port stays open, back at the user line, in
// recover mode; the start sends the clock its records (asking the boot loader again).
void UpgradeEngine::bootLoaderFound(const LinkEvent& event) {
    ScanState& scan = state_.scan;
    scan.bootAsked = false;
    scan.probeDeadline = TimeValue::zero;
    link_.setIdle();
    const bool xgate = event.clock == ClockKind::Xgate;
    logLine("a clock waits in its boot loader on ", portText(), " (", xgate ? "XGATE" : "non-XGATE", " clock, records of ",
            event.recordSize, " bytes)");
    if (const Status s = port_.configure(settings_.line()); !s)
        logLine("the line stays at the transfer speed: ", s.message());
    recover_ = true;
    enterPhase(EnginePhase::Ready);
    postEvent(EngineEvent::inBootLoader(portText(), xgate));
    postButtonText(u"Ok");
    refreshStatus();
}

void UpgradeEngine::identificationDone() {
    state_.scan.probePending = false;
    settingsProbe_ = false;
    state_.scan.probeDeadline = TimeValue::zero;
    state_.scan.receiverAsked = false;
    link_.setIdle();
    if (state_.phase == EnginePhase::AfterReboot) {
        // The clock's answer after its own upgrade is its version check, not a new identification.
        if (verifying()) return;
    } else {
        postEvent(EngineEvent::identified(portText(), link_.clockVersion(), link_.gpsVersion()));
        if (state_.phase == EnginePhase::Scanning || state_.phase == EnginePhase::Paused)
            enterPhase(EnginePhase::Ready);
    }
    postButtonText(u"Ok");
    refreshStatus();
}

// ---- The thread messages ----

void UpgradeEngine::handleMessage(uint32_t message) {
    switch (message) {
        case MsgButtonPressed: buttonPressed(); break;
        case MsgStartClockOnly:
        case MsgStartReceiverOnly:
            // Only a start that sends both parts can leave one out.
            if (state_.phase == EnginePhase::Ready && payloads_.clockLoaded() && payloads_.gpsLoaded()) {
                const bool clockOnly = message == MsgStartClockOnly;
                parts_ = clockOnly ? StartParts::ClockOnly : StartParts::ReceiverOnly;
                logLine(clockOnly ? "the GPS receiver runs the payload's version: the clock's upgrade alone"
                                  : "the clock runs the payload's version: the GPS receiver's upgrade alone");
            }
            buttonPressed();
            break;
        case MsgDialogClosed: closeRequested(); break;
        case MsgSettingsApplied: applySettings(); break;
        case MsgProbeSettings: probeSettings(); break;
        default: break;
    }
}

// Why a press or the settings start nothing now; null while they may.
const char* UpgradeEngine::busyWith() const {
    switch (state_.phase) {
        case EnginePhase::Scanning:
        case EnginePhase::Paused:
        case EnginePhase::Ready:
        case EnginePhase::Starting: return nullptr;
        case EnginePhase::Ending: return "the run is ending";
        case EnginePhase::Ended: return "the upgrade has ended";
        default: return "an upgrade is running";
    }
}

void UpgradeEngine::buttonPressed() {
    if (buttonEnds_) {
        endDecided_ = true;
        return;
    }
    // A press while an upgrade runs (or waits for the reboot), or after its result, never starts
    // another.
    if (const char* busy = busyWith()) {
        logLine("button ignored: ", busy);
        return;
    }
    if ((state_.phase == EnginePhase::Ready || state_.phase == EnginePhase::Starting) && port_.isConfigured()) {
        enterPhase(EnginePhase::Starting);
        return;
    }
    // No port answered (or its probe is still out): the settings are wanted.
    enterPhase(EnginePhase::Paused);
    ui_.post({UiMessage::OpenSettings, {}, 0});
}

void UpgradeEngine::closeRequested() {
    if (options_.closeAfterRecordWithCause && upgrading() && cause_.empty()) {
        cause_ = closedCause();
        logLine("closing: ", cause_);
    }
    if (state_.phase == EnginePhase::GpsTransfer) {
        closeDuringGps();
        return;
    }
    if (state_.phase == EnginePhase::ClockUpgrade && options_.closeAfterRecordWithCause &&
        link_.state() == LinkState::AwaitRecordAck) {
        closeAfterRecord_ = true;
        return;
    }
    endDecided_ = true;
}

// The settings dialog has written the port and the line: recover mode from here, and the upgrade
// starts on that port without identification (when it opens).
void UpgradeEngine::applySettings() {
    if (const char* busy = busyWith()) {
        logLine("settings ignored: ", busy);
        return;
    }
    recover_ = true;
    state_.scan.probePending = false;
    state_.scan.probeDeadline = TimeValue::zero;
    state_.scan.receiverAsked = false;
    postButtonText(u"Ok");
    logLine("serial speed ", settings_.speed);
    currentPort_ = settings_.portName;
    const Status opened = port_.open(currentPort_, settings_.line());
    if (!opened) {
        // The scan goes on over the port list; the port chosen says why it was passed.
        enterPhase(EnginePhase::Scanning);
        postEvent(EngineEvent::portNotOpened(portText(), opened));
        postStatus(formatStatus(u"Skipping (%s)...", currentPort_));
        return;
    }
    postEvent(EngineEvent::portOpened(portText()));
    link_.setIdle();
    refreshStatus();
    enterPhase(EnginePhase::Starting);
}

// The terminal's settings name a port to ask before anything is written blind: it is opened at
// their line and asked as the scan asks a port (probeWindowPassed and identificationDone end the
// probe). A port that does not open is passed as the scan passes one, and the settings are
// wanted again.
void UpgradeEngine::probeSettings() {
    if (state_.phase != EnginePhase::Paused) {
        logLine("settings probe ignored: ", busyWith() != nullptr ? busyWith() : "the settings were not asked for");
        return;
    }
    port_.close();  // a port the scan left open while the settings were asked
    link_.setIdle();
    state_.scan.probeDeadline = TimeValue::zero;
    state_.scan.receiverAsked = false;
    currentPort_ = settings_.portName;
    logLine("asking ", utf16ToUtf8(currentPort_), " at ", settings_.speed, " bit/s");
    const Status opened = port_.open(currentPort_, settings_.line());
    if (!opened) {
        postEvent(EngineEvent::portNotOpened(portText(), opened));
        postStatus(formatStatus(u"Skipping (%s)...", currentPort_));
        return;
    }
    settingsProbe_ = true;
    enterPhase(EnginePhase::Scanning);
    state_.scan.probeDeadline = after(probeWindow);
    askOpenedPort();
}

// ---- Replies ----

void UpgradeEngine::replyLoop(const uint8_t* data, int32_t count) {
    const uint8_t* cursor = data;
    const uint8_t* end = data + count;
    if (count > 0 && state_.phase == EnginePhase::AfterReboot) state_.reboot.heard = true;
    while (cursor < end) {
        if (const LinkEvent event = link_.parse(cursor, static_cast<uint32_t>(end - cursor))) onReply(event);
    }
}

void UpgradeEngine::onReply(const LinkEvent& event) {
    switch (link_.state()) {
        case LinkState::AwaitGpsVersion:
            identificationDone();
            // After the clock's upgrade and reboot, its receiver's answer starts the GPS upgrade.
            if (state_.phase == EnginePhase::AfterReboot) startUpgrade();
            return;
        case LinkState::AwaitClockVersion:
            if (!verifying() && (asksBothVersions() || state_.phase == EnginePhase::AfterReboot)) {
                if (state_.phase == EnginePhase::AfterReboot && !clockBackBeforeGps()) return;
                // Then the receiver's version, within a probe window of its own.
                state_.scan.receiverAsked = true;
                link_.queryGpsVersion();
                state_.scan.probeDeadline = after(probeWindow);
                return;
            }
            identificationDone();
            if (verifying()) clockVerified();
            return;
        case LinkState::AwaitBootKey:
            if (state_.scan.bootAsked) bootLoaderFound(event);
            else onBootKey(event);
            return;
        case LinkState::AwaitRecordAck: onRecordReply(event); return;
        case LinkState::AwaitXmodemStart: {
            TransferState& t = state_.transfer;
            t.cursor = 0;
            t.number = 1;
            t.refusals = 0;
            link_.sendXmodemBlock(1, payloads_.gpsImage.block(0));
            armReply(options_.bounds.xmodemReply);
            return;
        }
        case LinkState::AwaitXmodemReply:
            onXmodemReply(event.reply);
            postProgress();
            return;
        case LinkState::AwaitGpsConfirmation: onConfirmation(event.confirmedOk); return;
        default: return;
    }
}

// The clock's boot loader names its kind; the engine sends the payload for it, or waits on for
// another key (and the 1 s retry) when that payload is not loaded.
void UpgradeEngine::onBootKey(const LinkEvent& event) {
    TxFile& payload = event.clock == ClockKind::Xgate ? payloads_.xgateImage : payloads_.nonXgateImage;
    if (payload.empty()) return;
    TransferState& t = state_.transfer;
    t.clockPayload = &payload;
    t.recordSize = event.recordSize;
    t.progressMax = static_cast<uint32_t>(payload.count()) + 1;
    t.cursor = 0;
    t.number = 1;
    if (!link_.queueRecord(payload.block(0), t.recordSize)) {
        abandon(UpgradeOutcome::ClockFailed, "record 1 does not fit the transmit ring");
        return;
    }
    armReply(options_.bounds.recordReply);
    postProgressRange();
    startTransfer(EngineEvent::Transfer::Clock, payload);
}

void UpgradeEngine::onRecordReply(const LinkEvent& event) {
    TransferState& t = state_.transfer;
    link_.setIdle();
    if (event.kind == LinkEvent::Kind::EchoMismatch) {
        reportResult(UpgradeOutcome::ClockFailed,
                     "the boot loader's echo of record " + std::to_string(t.number) + " differs from what was sent");
        return;
    }
    TxFile& payload = *t.clockPayload;
    postProgress();
    ++t.cursor;
    if (closeAfterRecord_) {
        // Asked to end while this record was in flight: it is in, and nothing more is sent. After
        // the last one the clock restarts with its new image whatever follows.
        endDecided_ = true;
        const size_t count = payload.count();
        cause_ = t.cursor < count
                     ? "ended by the user after record " + std::to_string(t.cursor) + " of " + std::to_string(count) +
                           bootLoaderNextStep(true)
                     : "ended by the user after the last record; the clock restarts with its new image" +
                           std::string(gpsAfterClock()        ? " and the GPS upgrade was not started"
                                       : options_.verifyClock ? ", its version unchecked"
                                                              : "");
        if (t.cursor >= count && !gpsAfterClock() && !options_.verifyClock) recordsDone();
        return;
    }
    if (t.cursor < payload.count()) {
        ++t.number;
        if (!link_.queueRecord(payload.block(t.cursor), t.recordSize)) {
            abandon(UpgradeOutcome::ClockFailed,
                    "record " + std::to_string(t.number) + " does not fit the transmit ring");
            return;
        }
        armReply(options_.bounds.recordReply);
        return;
    }
    recordsDone();
}

// The last record is written: the clock reboots by itself; nothing more is sent to it. Its GPS
// upgrade, or the check of its version, waits for the reboot.
void UpgradeEngine::recordsDone() {
    TxFile& payload = *state_.transfer.clockPayload;
    payload.clear();
    const bool gpsFollows = gpsAfterClock();
    if (!gpsFollows && !options_.verifyClock) {
        reportResult(UpgradeOutcome::ClockFinished);
        return;
    }
    // From here the clock has its image: what goes wrong leaves it unconfirmed (or its receiver
    // without its upgrade).
    state_.reboot = RebootState{};
    state_.reboot.follows = gpsFollows ? AfterClock::GpsUpgrade : AfterClock::Verification;
    state_.reboot.sentVersion = payload.label;
    enterPhase(EnginePhase::RebootWait);
    if (!configureUser()) return;
    state_.phaseDeadline = after(clockRebootWait);
    refreshStatus();
}

// The clock has had its time to restart: the same port is asked again (its receiver, or the
// clock itself to check its version), probe after probe until the answer's bound.
void UpgradeEngine::rebootOver() {
    // The check's own status goes out before its phase: from the phase's event on, a terminal
    // shows nothing of the check but its answer.
    if (verifying()) postStatus(u"Checking the clock's version...");
    enterPhase(EnginePhase::AfterReboot);
    const std::u16string current = currentPort_;
    ports_.clear();
    ports_.append(current);
    state_.scan.cursor = 0;
    if (asksClockFirst()) link_.queryClockVersion();
    else link_.queryGpsVersion();
    state_.scan.probePending = true;
    state_.scan.probeDeadline = after(probeWindow);
    state_.reboot.answerDeadline = after(options_.bounds.rebootAnswer);
    state_.reboot.heard = false;
    state_.reboot.clockAnswered = false;
    refreshStatus();
}

// The clock is back after its upgrade: it should run the version that was sent.
void UpgradeEngine::clockVerified() {
    const std::string running = link_.clockVersion();
    const std::string sent = state_.reboot.sentVersion;
    verifiedVersion_ = running;
    logLine("clock now runs ", running, " (sent ", sent, ")");
    const bool taken = sent.empty() || sameVersion(running, sent);
    enterPhase(EnginePhase::Ended);  // the check has its answer: what follows is its result
    if (taken) {
        postStatus(formatStatus(u"Clock now runs %s", utf8ToUtf16(running)));
        reportResult(UpgradeOutcome::ClockFinished);
    } else {
        postStatus(formatStatus(u"Clock runs %s, not %s", utf8ToUtf16(running), utf8ToUtf16(sent)));
        reportResult(UpgradeOutcome::ClockNotConfirmed, notTakenCause(running));
    }
}

// After the reboot of a combined upgrade the clock answered before its receiver is asked. With
// verifyClock it must run the version it was sent: the receiver is reached through the clock, so
// on a clock whose firmware is in doubt its upgrade is not started. False when the run ended here.
bool UpgradeEngine::clockBackBeforeGps() {
    state_.reboot.clockAnswered = true;
    const std::string running = link_.clockVersion();
    logLine("after the reboot the clock answers (version ", running, ")");
    if (!options_.verifyClock) return true;
    verifiedVersion_ = running;
    const std::string& sent = state_.reboot.sentVersion;
    if (sent.empty() || sameVersion(running, sent)) return true;
    postStatus(formatStatus(u"Clock runs %s, not %s", utf8ToUtf16(running), utf8ToUtf16(sent)));
    abandon(UpgradeOutcome::ClockNotConfirmed, notTakenCause(running) + "; the GPS upgrade was not started");
    return false;
}

std::string UpgradeEngine::notTakenCause(const std::string& running) const {
    return "after the reboot the clock runs " + running + ", not " + state_.reboot.sentVersion;
}

void UpgradeEngine::onXmodemReply(XmodemReply reply) {
    const TxFile& gps = payloads_.gpsImage;
    TransferState& t = state_.transfer;
    const bool pastLast = t.cursor >= gps.count();
    switch (reply) {
        case XmodemReply::Ack:
            t.refusals = 0;
            if (pastLast) {
                logLine("no more gps data to send: await confirmation");
                link_.awaitConfirmation();
                armReply(options_.bounds.confirmation);
                reportResult(u"GPS Transfer Finished.", UpgradeOutcome::None);
            } else if (++t.cursor < gps.count()) {
                ++t.number;
                link_.sendXmodemBlock(t.number, gps.block(t.cursor));
                armReply(options_.bounds.xmodemReply);
            } else {
                link_.sendEndOfTransfer();
                armReply(options_.bounds.xmodemReply);
            }
            break;
        case XmodemReply::Nak: xmodemRefused("NAK"); break;
        case XmodemReply::Cancel:
            t.cursor = 0;
            t.number = 1;
            t.refusals = 0;
            link_.sendXmodemBlock(1, gps.block(0));
            armReply(options_.bounds.xmodemReply);
            break;
        case XmodemReply::Restart:
            reportResult(UpgradeOutcome::GpsFailed,
                         "the GPS receiver started the transfer over at block " + std::to_string(t.number));
            link_.exitGpsTransfer();
            break;
    }
}

void UpgradeEngine::onConfirmation(bool ok) {
    if (ok) {
        reportResult(UpgradeOutcome::GpsFinished);
        link_.setIdle();
        // The receiver has its image: a line that stays fast is only logged.
        if (Status s = port_.configure(plainLine(settings_.speed)); !s)
            logLine("the line stays at the transfer speed: ", s.message());
    } else {
        reportResult(UpgradeOutcome::GpsFailed, "the GPS receiver reported that it could not take the image");
        link_.exitGpsTransfer();
    }
}

// ---- The upgrade's steps and bounds ----

void UpgradeEngine::startUpgrade() {
    // The upgrade owns the port from here: a probe window still open (a press before the first
    // reply) must not close it under the upgrade.
    state_.scan.probePending = false;
    state_.scan.probeDeadline = TimeValue::zero;
    // After the clock upgrade and its reboot the GPS upgrade follows, even when the archive
    // carried the other clock variant too (that one is never sent).
    const bool afterClockReboot = state_.phase == EnginePhase::AfterReboot;
    if (payloads_.clockLoaded() && !afterClockReboot && parts_ != StartParts::ReceiverOnly) {
        startClockUpgrade();
    } else if (payloads_.gpsImage.empty()) {
        dataUnavailable();
        return;
    } else {
        startGpsTransfer();
    }
    postStatus(u"Please Wait...");
    postButtonEnabled(false);
}

void UpgradeEngine::startClockUpgrade() {
    enterPhase(EnginePhase::ClockUpgrade);
    state_.transfer = TransferState{};
    link_.startClockUpgrade();
    state_.phaseDeadline = after(clockCommandWait);
}

void UpgradeEngine::startGpsTransfer() {
    const TxFile& gps = payloads_.gpsImage;
    enterPhase(EnginePhase::GpsTransfer);
    TransferState& t = state_.transfer;
    t = TransferState{};
    t.progressMax = static_cast<uint32_t>(gps.count()) + 1;
    t.cursor = 0;
    t.number = 1;
    postProgressRange();
    startTransfer(EngineEvent::Transfer::Gps, gps);
    link_.startGpsUpgrade();
    state_.phaseDeadline = after(gpsCommandWait);
}

// Nothing to send: the result, and the button ends the run (whether or not the front end shows one).
void UpgradeEngine::dataUnavailable() {
    enterPhase(EnginePhase::Ended);
    postStatus(u"Upgrade Data Unavailable");
    cause_ = "no upgrade data is loaded for this clock";
    postEnded(UpgradeOutcome::DataUnavailable);
    postButtonText(u"Close");
    buttonEnds_ = true;
    postButtonEnabled(true);
}

// The clock's timing of the current step has run out: the next step, by the phase (the reboot
// wait) or else by the link's state.
void UpgradeEngine::phaseExpired() {
    if (state_.phase == EnginePhase::RebootWait) {
        rebootOver();
        return;
    }
    switch (link_.state()) {
        case LinkState::GpsUpgradeStarting:
            if (!configureFast()) return;
            link_.awaitXmodemStart();
            state_.phaseDeadline = after(xmodemStartWindow);
            break;
        case LinkState::ClockUpgradeStarting:
            if (!configureFast()) return;
            link_.requestBoot();
            state_.phaseDeadline = after(bootKeyWindow);
            break;
        case LinkState::GpsTransferExit:
            // The transfer is over either way: a line that stays fast is only logged.
            if (Status s = port_.configure(plainLine(settings_.speed)); !s)
                logLine("the line stays at the transfer speed: ", s.message());
            link_.setIdle();
            if (state_.phase == EnginePhase::Ending) endDecided_ = true;
            break;
        case LinkState::AwaitXmodemStart:
            if (!configureUser()) return;
            link_.startGpsUpgrade();
            state_.phaseDeadline = after(gpsCommandWait);
            break;
        case LinkState::AwaitBootKey:
            if (!configureUser()) return;
            postRetry("no key from the boot loader: asking the boot loader again");
            enterPhase(EnginePhase::Starting);
            break;
        default: break;
    }
}

void UpgradeEngine::armReply(double seconds) {
    state_.transfer.replyDeadline = after(seconds);
    state_.transfer.replyWait = link_.state();
}

void UpgradeEngine::replyExpired() {
    switch (link_.state()) {
        case LinkState::AwaitRecordAck:
            abandon(UpgradeOutcome::ClockFailed, "no reply to record " + std::to_string(state_.transfer.number) +
                                                     " within " + seconds(options_.bounds.recordReply));
            break;
        case LinkState::AwaitXmodemReply: xmodemRefused(nullptr); break;
        case LinkState::AwaitGpsConfirmation:
            abandon(UpgradeOutcome::GpsFailed,
                    "no confirmation within " + seconds(options_.bounds.confirmation) + " of the end of transmission");
            break;
        default: break;
    }
}

void UpgradeEngine::rebootAnswerMissing() {
    if (verifying())
        abandon(UpgradeOutcome::ClockNotConfirmed,
                "the clock did not answer within " + seconds(options_.bounds.rebootAnswer) + " after the reboot wait");
    else if (state_.reboot.clockAnswered || (state_.reboot.heard && !options_.verifyClock))
        abandon(UpgradeOutcome::GpsFailed, "the GPS receiver did not answer within " +
                                               seconds(options_.bounds.rebootAnswer) + " after the reboot wait" +
                                               (state_.reboot.clockAnswered ? " (the clock did)" : ""));
    else if (options_.verifyClock)
        // The clock was asked first and stayed silent: its receiver is not to blame.
        abandon(UpgradeOutcome::GpsFailed, "the clock did not answer within " + seconds(options_.bounds.rebootAnswer) +
                                               " after the reboot wait, so the GPS upgrade was not started");
    else
        abandon(UpgradeOutcome::GpsFailed, "neither the clock nor its GPS receiver answered within " +
                                               seconds(options_.bounds.rebootAnswer) + " after the reboot wait");
}

// A NAK (how) or a reply time-out (how null): the block (or the end of transmission) goes
// again, unless it has been refused too often in a row.
void UpgradeEngine::xmodemRefused(const char* how) {
    TransferState& t = state_.transfer;
    ++t.refusals;
    const bool pastLast = t.cursor >= payloads_.gpsImage.count();
    const std::string what = pastLast ? std::string("end of transmission") : "block " + std::to_string(t.number);
    const std::string refusal =
        how != nullptr ? std::string(how) : "no reply within " + seconds(options_.bounds.xmodemReply);
    logLine(what, " refused (", refusal, ") ", t.refusals, "/", options_.bounds.xmodemRefusals);
    if (t.refusals >= options_.bounds.xmodemRefusals) {
        abandon(UpgradeOutcome::GpsFailed,
                what + " refused " + std::to_string(t.refusals) + " times in a row (" + refusal + ")");
        return;
    }
    const std::string count =
        " (" + std::to_string(t.refusals + 1) + " of " + std::to_string(options_.bounds.xmodemRefusals) + ")";
    postRetry(how != nullptr ? what + " refused (" + how + "), sent again" + count
                             : "no reply to " + what + ", sent again" + count);
    resendXmodem();
}

void UpgradeEngine::resendXmodem() {
    const TxFile& gps = payloads_.gpsImage;
    const TransferState& t = state_.transfer;
    if (t.cursor >= gps.count()) link_.sendEndOfTransfer();
    else link_.sendXmodemBlock(t.number, gps.block(t.cursor));
    armReply(options_.bounds.xmodemReply);
}

// Switches the open port's line; a line that cannot be switched ends the upgrade.
bool UpgradeEngine::switchLine(uint32_t speed, const char* which) {
    const Status status = port_.configure(plainLine(speed));
    if (status) return true;
    abandon(failureOutcome(), std::string("cannot switch the line to the ") + which + " speed (" +
                                  std::to_string(speed) + " bit/s): " + status.message());
    return false;
}

bool UpgradeEngine::configureFast() { return switchLine(fastSpeed, "transfer"); }
bool UpgradeEngine::configureUser() { return switchLine(settings_.speed, "user"); }

// A failed read or write ends a running upgrade only when the line itself is gone, or runs other
// than it was set (a device server's word); any other failure (a read that timed out, as some
// drivers report it) is retried, and the bounds end the upgrade should it not recover.
bool UpgradeEngine::lineLost() const {
    const ErrorKind kind = port_.lastError().kind();
    return upgrading() && (kind == ErrorKind::LineLost || kind == ErrorKind::Unsupported);
}

bool UpgradeEngine::upgrading() const {
    switch (state_.phase) {
        case EnginePhase::ClockUpgrade:
        case EnginePhase::RebootWait:
        case EnginePhase::AfterReboot:
        case EnginePhase::GpsTransfer: return true;
        default: return false;
    }
}

// After a clock upgrade the GPS receiver is what is looked for, whatever clock payload is still
// loaded; the clock itself first when its version is checked, or when the front end checks that
// the clock came back (verifyClock), so that a silent clock is not taken for a silent receiver.
bool UpgradeEngine::asksClockFirst() const {
    // (Checking the clock's version after its reboot is itself a verifyClock run.)
    if (state_.phase == EnginePhase::AfterReboot) return options_.verifyClock || asksBothVersions();
    return asksBothVersions() || payloads_.clockLoaded();
}

bool UpgradeEngine::asksBothVersions() const {
    switch (options_.askBothVersions) {
        case BothVersions::Never: return false;
        case BothVersions::ForCombined:
            return !settings_.recover && payloads_.clockLoaded() && payloads_.gpsLoaded();
        case BothVersions::Always: return true;
    }
    return false;
}

bool UpgradeEngine::verifying() const {
    return (state_.phase == EnginePhase::RebootWait || state_.phase == EnginePhase::AfterReboot) &&
           state_.reboot.follows == AfterClock::Verification;
}

UpgradeOutcome UpgradeEngine::failureOutcome() const {
    if (state_.phase == EnginePhase::ClockUpgrade) return UpgradeOutcome::ClockFailed;
    return verifying() ? UpgradeOutcome::ClockNotConfirmed : UpgradeOutcome::GpsFailed;
}

// Ends a running upgrade that cannot go on: its failure text and cause, no further scan, start
// or wait. A GPS transfer is told to end first when the line still carries it.
void UpgradeEngine::abandon(UpgradeOutcome result, const std::string& why) {
    const bool leaveTransfer = state_.phase == EnginePhase::GpsTransfer && port_.isConfigured();
    state_.transfer.replyDeadline = TimeValue::zero;
    state_.scan.probePending = false;
    state_.scan.probeDeadline = TimeValue::zero;
    reportResult(result, why);
    if (leaveTransfer) {
        link_.exitGpsTransfer();
        state_.phaseDeadline = after(transferExitWait);  // then back to the user speed
    } else {
        link_.setIdle();
        state_.phaseDeadline = TimeValue::zero;
    }
}

// The port failed under a running upgrade (an adapter unplugged, the line hung up, a device server
// that says the line runs other than it was set).
void UpgradeEngine::lineFailed(const char* what) {
    const UpgradeOutcome result = failureOutcome();
    const Status failed = port_.lastError();
    const std::string& why = failed.message();
    port_.close();
    if (failed.kind() == ErrorKind::Unsupported) abandon(result, why);  // the line is there, but not as set
    else abandon(result, std::string("line lost: ") + what + " failed" + (why.empty() ? "" : ": " + why));
}

std::string UpgradeEngine::closedCause() const {
    const std::string by = "ended by the user ";
    const TransferState& t = state_.transfer;
    switch (link_.state()) {
        case LinkState::GpsUpgradeStarting:
        case LinkState::AwaitXmodemStart:
            return by + "before the first GPS block; the receiver was told to leave the transfer";
        case LinkState::AwaitXmodemReply:
            return by + "at GPS block " + std::to_string(t.number) + " of " +
                   std::to_string(payloads_.gpsImage.count()) + "; the receiver was told to leave the transfer";
        case LinkState::AwaitGpsConfirmation:
            return by + "while the GPS receiver confirmed its image; it was told to leave the transfer";
        case LinkState::ClockUpgradeStarting:
        case LinkState::AwaitBootKey:
            return by + "before the first record" + bootLoaderNextStep(false);
        case LinkState::AwaitRecordAck: {
            const size_t count = t.clockPayload != nullptr ? t.clockPayload->count() : 0;
            return by + "within record " + std::to_string(t.number) + " of " + std::to_string(count) +
                   bootLoaderNextStep(true);
        }
        default:
            return by + (verifying() ? "while the clock restarted; its new version was not checked"
                                     : "while the clock restarted; the GPS upgrade was not started");
    }
}

// The receiver is told to leave the transfer; the run ends once the line had time to settle.
void UpgradeEngine::closeDuringGps() {
    enterPhase(EnginePhase::Ending);
    link_.exitGpsTransfer();
    state_.phaseDeadline = after(transferExitWait);
}

// ---- What the front ends are told ----

void UpgradeEngine::reportResult(UpgradeOutcome result, const std::string& why) {
    reportResult(finalText(result), result, why);
}

std::string UpgradeEngine::recoverCommandText() const {
    return options_.recoverCommand ? options_.recoverCommand(portText()) : std::string();
}

std::string UpgradeEngine::bootLoaderNextStep(bool certain) const {
    const std::string where =
        certain ? "; the clock waits in its boot loader" : "; the clock may wait in its boot loader";
    const std::string command = recoverCommandText();
    if (command.empty()) return where + " (-r finishes the upgrade)";
    return where + ": run " + command;
}

void UpgradeEngine::reportResult(const char16_t* text, UpgradeOutcome result, std::string why) {
    // A failure during the clock's upgrade leaves it in its boot loader (or perhaps, before its
    // key came): where the front end names the command that finishes the upgrade, the cause does.
    if (result == UpgradeOutcome::ClockFailed && state_.phase == EnginePhase::ClockUpgrade &&
        !recoverCommandText().empty())
        why += bootLoaderNextStep(state_.transfer.clockPayload != nullptr);
    if (!why.empty()) logLine("upgrade abandoned: ", why);
    logLine("upgrade result:", utf16ToUtf8(std::u16string_view(text)));
    // A result ends the phases before its text goes out: a front end that follows the phases
    // reads the texts from here on as the result's.
    if (result != UpgradeOutcome::None) enterPhase(EnginePhase::Ended);
    postStatus(text);
    if (result != UpgradeOutcome::None) {
        cause_ = why;
        postEnded(result);
    }
    if (ui_.hasButton()) {
        buttonEnds_ = true;
        postButtonText(u"Close");
        postButtonEnabled(true);
    }
}

void UpgradeEngine::postEnded(UpgradeOutcome result) {
    enterPhase(EnginePhase::Ended);
    postEvent(EngineEvent::ended(portText(), result, cause_, verifiedVersion_));
}

void UpgradeEngine::postProgress() {
    const TransferState& t = state_.transfer;
    if (ui_.hasProgressBar()) ui_.post({UiMessage::ProgressPosition, {}, static_cast<uint32_t>(t.number)});
    // Records are acknowledged one by one; GPS blocks up to the cursor.
    const uint64_t blocksDone =
        t.kind == EngineEvent::Transfer::Clock ? static_cast<uint64_t>(t.number) : static_cast<uint64_t>(t.cursor);
    postEvent(EngineEvent::progress(EngineEvent::Kind::Progress, t.kind, static_cast<uint32_t>(t.number),
                                    t.progressMax - 1, std::min(blocksDone * t.blockSize, t.bytesTotal), t.bytesTotal));
}

void UpgradeEngine::startTransfer(EngineEvent::Transfer kind, const TxFile& payload) {
    TransferState& t = state_.transfer;
    t.kind = kind;
    t.blockSize = static_cast<uint32_t>(payload.blockSize());
    t.bytesTotal = static_cast<uint64_t>(payload.count()) * t.blockSize;
    postEvent(EngineEvent::progress(EngineEvent::Kind::TransferStarted, kind, 0, t.progressMax - 1, 0, t.bytesTotal));
}

void UpgradeEngine::postEvent(EngineEvent event) {
    ui_.post({UiMessage::Event, {}, 0, std::make_shared<const EngineEvent>(std::move(event))});
}

void UpgradeEngine::postRetry(std::string text) {
    logLine("retry: ", text);
    postEvent(EngineEvent::retrying(std::move(text)));
}

std::string UpgradeEngine::portText() const { return utf16ToUtf8(currentPort_); }

void UpgradeEngine::postProgressRange() {
    if (!ui_.hasProgressBar()) return;
    ui_.post({UiMessage::ProgressRange, {}, state_.transfer.progressMax});
    ui_.post({UiMessage::ProgressPosition, {}, 0});
}

void UpgradeEngine::postStatus(const std::u16string& text) { ui_.post({UiMessage::StatusText, text, 0}); }
void UpgradeEngine::postButtonText(const char16_t* text) { ui_.post({UiMessage::ButtonText, text, 0}); }
void UpgradeEngine::postButtonEnabled(bool enabled) {
    if (ui_.hasButton()) ui_.post({UiMessage::ButtonEnabled, {}, enabled ? 1u : 0u});
}

void UpgradeEngine::refreshStatus() {
    // While the upgraded clock is checked its image is released: the title stays what it was.
    if (!verifying() || titleText_.empty()) titleText_ = composeTitle(payloads_, recover_);
    const StatusLine line = composeStatus(payloads_, currentPort_, recover_, state_.phase == EnginePhase::RebootWait,
                                          link_.clockVersion(), link_.gpsVersion());
    if (!line.unchanged) statusText_ = line.text;
    ui_.post({UiMessage::TitleText, titleText_, 0});
    ui_.post({UiMessage::StatusText, statusText_, 0});
    postButtonEnabled(line.buttonEnabled);
}
