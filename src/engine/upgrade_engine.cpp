#include "engine/upgrade_engine.h"
#include "base/text.h"
#include "diag/log.h"
#include "engine/status.h"

namespace {
// The boot loader and the XMODEM transfer run at this speed, whatever the user's.
constexpr uint32_t fastSpeed = 115200;
// How long a probe waits for the version reply, and the GPS transfer exit for the line to settle.
constexpr double probeWindow = 0.5;
constexpr double transferExitWait = 0.5;

bool inGpsTransfer(LinkState s) {
    return s == LinkState::GpsUpgradeStarting || s == LinkState::AwaitXmodemStart || s == LinkState::AwaitXmodemReply ||
           s == LinkState::AwaitGpsConfirmation;
}

// The line of the upgrade phases: no parity, 8 data bits, one stop bit (the user's parity and
// data bits apply only when a port is opened).
LineSettings plainLine(uint32_t speed) { return {speed, Parity::None, 8, StopBits::One}; }

std::string seconds(double value) { return std::to_string(static_cast<int>(value)) + " s"; }
}  // namespace

UpgradeEngine::UpgradeEngine(CommDevice& port, DeviceLink& link, PayloadSet& payloads, UpgradeSettings& settings,
                             PortList& ports, Clock clock, UiChannel& ui, EngineWaiter& waiter)
    : port_(port), link_(link), payloads_(payloads), settings_(settings), ports_(ports), clock_(std::move(clock)),
      ui_(ui), waiter_(waiter) {}

int UpgradeEngine::run() {
    waiter_.attach();
    port_.setInterruptHandle(waiter_.wakeHandle());  // a message ends a port's own wait early
    for (;;) {
        TimeValue now = clock_();
        WaitHandle handles[2];
        int count = 0;
        bool collectEcho = false;
        bool pacingHold = false;
        if (!state.paused) {
            if (!state.probePending && !port_.isConfigured() && !ports_.empty()) scanOpen(now);
            if (port_.isConfigured() && !port_.isReadPending()) port_.startRead(receive_, sizeof receive_);
            if (port_.isConfigured()) {
                if (link_.unsent() > 0 && state.paceDeadline < now) {
                    if (echoHeld_) {
                        collectEcho = true;  // the echo held back is checked before the next chunk leaves
                    } else {
                        link_.sendPaced();
                        state.paceDeadline = after(0.02);
                    }
                }
                handles[0] = port_.readWaitHandle();
                handles[1] = port_.writeWaitHandle();
                count = 2;
                // A record's echo is read in few large pieces rather than a wake-up per handful
                // of bytes: while more of the record is still to go, when the next chunk is due;
                // after its last chunk, once the echo still missing can have crossed the line.
                // A port whose reads gather bytes themselves is waited on as it is.
                pacingHold = link_.unsent() > 0 && state.paceDeadline > now;
                echoHeld_ = !port_.gathersReads() && link_.state() == LinkState::AwaitRecordAck &&
                            (pacingHold || echoGatherUntil_ > now);
                if (echoHeld_) handles[0] = WaitHandle{};
            }
        }
        TimeValue wait(0.2);
        if (collectEcho) wait = TimeValue::zero;
        else if (state.paceDeadline > now && state.paceDeadline - now < wait) wait = state.paceDeadline - now;
        if (echoHeld_ && !pacingHold && echoGatherUntil_ - now < wait) wait = echoGatherUntil_ - now;
        switch (waiter_.wait(handles, count, wait)) {
            case EngineWaiter::Message: {
                uint32_t message = 0;
                for (;;) {
                    const int taken = waiter_.takeMessage(message);
                    if (taken < 0) return -1;
                    if (taken == 0) break;
                    handleMessage(message);
                }
                break;
            }
            case EngineWaiter::Handle0: {
                const int32_t n = port_.finishRead();
                if (n > 0) {
                    // The boot loader's echo is its sign of life: every byte extends the bound.
                    if (link_.state() == LinkState::AwaitRecordAck) armReply(bounds.recordReply);
                    replyLoop(receive_, n);
                    if (link_.state() == LinkState::AwaitRecordAck && link_.unsent() == 0 && link_.echoPending() > 0)
                        echoGatherUntil_ = clock_() + TimeValue(link_.echoPending() / (fastSpeed / 10.0));
                }
                if (n == -1 && lineLost()) {
                    lineFailed("read");
                    break;
                }
                if (n != -1 && port_.isConfigured() && !port_.isReadPending()) port_.startRead(receive_, sizeof receive_);
                break;
            }
            case EngineWaiter::Handle1:
                if (port_.finishWrite() == -1 && lineLost()) lineFailed("write");
                break;
            case EngineWaiter::Failed: logLine("Wait FAILED."); return 0;
            case EngineWaiter::Timeout: break;
        }
        now = clock_();
        if (state.portDeadline.isSet() && now >= state.portDeadline) {
            port_.close();
            if (!ports_.empty()) state.scanCursor = (state.scanCursor + 1) % ports_.count();
            state.probePending = false;
        }
        if (state.phaseDeadline.isSet() && now >= state.phaseDeadline) {
            state.phaseDeadline = TimeValue::zero;
            phaseExpired();
        }
        if (state.replyDeadline.isSet() && now >= state.replyDeadline) {
            state.replyDeadline = TimeValue::zero;
            if (link_.state() == state.replyWait) replyExpired();
        }
        if (state.rebootDeadline.isSet() && now >= state.rebootDeadline) {
            state.rebootDeadline = TimeValue::zero;
            if (state.verifyFollows)
                abandon(UpgradeOutcome::ClockNotConfirmed,
                        "bound: the clock did not answer within " + seconds(bounds.rebootAnswer) + " after the reboot wait");
            else
                abandon(UpgradeOutcome::GpsFailed, "bound: the GPS receiver did not answer within " +
                                                       seconds(bounds.rebootAnswer) + " after the reboot wait");
        }
        if (state.startRequested) {
            state.startRequested = false;
            startUpgrade();
        }
        if (endDecided_) {
            if (outcome == UpgradeOutcome::None) outcome = UpgradeOutcome::Closed;
            return 0;
        }
    }
}

void UpgradeEngine::scanOpen(TimeValue now) {
    const std::u16string name = ports_.at(state.scanCursor % ports_.count());
    const Status opened = port_.open(name, settings_.line());
    settings_.portName = name;
    state.probePending = true;
    state.portDeadline = now + TimeValue(probeWindow);
    if (opened) {
        // After a clock upgrade the GPS receiver is what is looked for, whatever clock payload
        // is still loaded.
        if (state.verifyFollows || (payloads_.clockLoaded() && !state.gpsFollows)) link_.queryClockVersion();
        else if (payloads_.gpsLoaded()) link_.queryGpsVersion();
        statusText = formatStatus(u"Scanning (%s)...", name);
    } else {
        statusText = formatStatus(u"Skipping (%s)...", name);
    }
    postStatus(statusText);
}

void UpgradeEngine::replyLoop(const uint8_t* data, int32_t count) {
    const uint8_t* cursor = data;
    const uint8_t* end = data + count;
    while (cursor < end) {
        if (const LinkEvent event = link_.parse(cursor, static_cast<uint32_t>(end - cursor))) onReply(event);
    }
}

void UpgradeEngine::identificationDone() {
    state.portDeadline = TimeValue::zero;
    state.probePending = false;
    link_.setIdle();
    postButtonText(u"Ok");
    refreshStatus();
}

void UpgradeEngine::handleMessage(uint32_t message) {
    switch (message) {
        case MsgButtonPressed:
            if (state.closable) {
                endDecided_ = true;
            } else if (!port_.isConfigured() || state.probePending) {
                state.paused = true;
                ui_.post({UiMessage::OpenSettings, {}, 0});
            } else {
                state.startRequested = true;
            }
            break;
        case MsgDialogClosed:
            if (inGpsTransfer(link_.state())) closeDuringGps();
            else endDecided_ = true;
            break;
        case MsgSettingsApplied:
            settings_.recover = true;
            state.probePending = false;
            state.paused = false;
            state.portDeadline = TimeValue::zero;
            postButtonText(u"Ok");
            logLine("serial speed ", settings_.speed);
            if (port_.open(settings_.portName, settings_.line())) {
                link_.setIdle();
                refreshStatus();
                state.startRequested = true;
            }
            break;
        default: break;
    }
}

// Switches the open port's line; a line that cannot be switched ends the upgrade.
bool UpgradeEngine::switchLine(uint32_t speed, const char* which) {
    const Status status = port_.configure(plainLine(speed));
    if (status) return true;
    abandon(failureOutcome(), std::string("cannot switch the line to the ") + which + " speed (" + std::to_string(speed) +
                               " bit/s): " + status.message());
    return false;
}

bool UpgradeEngine::configureFast() { return switchLine(fastSpeed, "transfer"); }
bool UpgradeEngine::configureUser() { return switchLine(settings_.speed, "user"); }

void UpgradeEngine::startUpgrade() {
    // The upgrade owns the port from here: a probe window still open (a press before the first
    // reply) must not close it under the upgrade, nor the search after the reboot end it.
    state.portDeadline = TimeValue::zero;
    state.rebootDeadline = TimeValue::zero;
    state.rebootWait = false;
    // After the clock upgrade and its reboot the GPS upgrade follows, even when the archive
    // carried the other clock variant too (that one is never sent).
    if (payloads_.clockLoaded() && !state.gpsFollows) {
        link_.startClockUpgrade();
        state.phaseDeadline = after(0.02);
    } else if (payloads_.gpsImage.empty()) {
        postStatus(u"Upgrade Data Unavailable");
        postOutcome(UpgradeOutcome::DataUnavailable);
        postButtonText(u"Close");
        state.closable = true;
        postButtonEnabled(true);
        return;
    } else {
        state.progressMax = static_cast<uint32_t>(payloads_.gpsImage.count()) + 1;
        state.blockCursor = 0;
        state.blockNumber = 1;
        state.blockRefusals = 0;
        postProgressRange();
        link_.startGpsUpgrade();
        state.phaseDeadline = after(1.0);
    }
    postStatus(u"Please Wait...");
    postButtonEnabled(false);
}

void UpgradeEngine::phaseExpired() {
    if (state.rebootWait) {
        // Identify again on the same port: the GPS receiver's answer starts its upgrade.
        state.rebootWait = false;
        const std::u16string current = settings_.portName;
        ports_.clear();
        ports_.append(current);
        state.scanCursor = 0;
        if (state.verifyFollows) link_.queryClockVersion();
        else link_.queryGpsVersion();
        state.probePending = true;
        state.portDeadline = after(probeWindow);
        state.rebootDeadline = after(bounds.rebootAnswer);
        refreshStatus();
        return;
    }
    switch (link_.state()) {
        case LinkState::GpsUpgradeStarting:
            if (!configureFast()) return;
            link_.awaitXmodemStart();
            state.phaseDeadline = after(2.0);
            break;
        case LinkState::ClockUpgradeStarting:
            if (!configureFast()) return;
            link_.requestBoot();
            state.phaseDeadline = after(1.0);
            break;
        case LinkState::GpsTransferExit:
            // The transfer is over either way: a line that stays fast is only logged.
            if (Status s = port_.configure(plainLine(settings_.speed)); !s)
                logLine("the line stays at the transfer speed: ", s.message());
            link_.setIdle();
            if (state.quitAfterExit) endDecided_ = true;
            break;
        case LinkState::AwaitXmodemStart:
            if (!configureUser()) return;
            link_.startGpsUpgrade();
            state.phaseDeadline = after(1.0);
            break;
        case LinkState::AwaitBootKey:
            if (!configureUser()) return;
            state.startRequested = true;
            break;
        default: break;
    }
}

void UpgradeEngine::onReply(const LinkEvent& event) {
    switch (link_.state()) {
        case LinkState::AwaitGpsVersion:
            identificationDone();
            if (state.gpsFollows) startUpgrade();
            return;
        case LinkState::AwaitClockVersion:
            identificationDone();
            if (state.verifyFollows) clockVerified();
            return;
        case LinkState::AwaitBootKey: onBootKey(event); return;
        case LinkState::AwaitRecordAck: onRecordReply(event); return;
        case LinkState::AwaitXmodemStart:
            state.blockCursor = 0;
            state.blockNumber = 1;
            state.blockRefusals = 0;
            link_.sendXmodemBlock(1, payloads_.gpsImage.block(0));
            armReply(bounds.xmodemReply);
            return;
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
    state.clockPayload = &payload;
    state.recordSize = event.recordSize;
    state.progressMax = static_cast<uint32_t>(payload.count()) + 1;
    state.blockCursor = 0;
    state.blockNumber = 1;
    if (!link_.queueRecord(payload.block(0), state.recordSize)) {
        abandon(UpgradeOutcome::ClockFailed, "record 1 does not fit the transmit ring");
        return;
    }
    armReply(bounds.recordReply);
    postProgressRange();
}

void UpgradeEngine::onRecordReply(const LinkEvent& event) {
    link_.setIdle();
    if (event.kind == LinkEvent::Kind::EchoMismatch) {
        reportResult(UpgradeOutcome::ClockFailed);
        return;
    }
    TxFile& payload = *state.clockPayload;
    postProgress();
    ++state.blockCursor;
    if (state.blockCursor < payload.count()) {
        ++state.blockNumber;
        if (!link_.queueRecord(payload.block(state.blockCursor), state.recordSize)) {
            abandon(UpgradeOutcome::ClockFailed,
                    "record " + std::to_string(state.blockNumber) + " does not fit the transmit ring");
            return;
        }
        armReply(bounds.recordReply);
        return;
    }
    recordsDone();
}

// The last record is written: the clock reboots by itself; nothing more is sent to it.
void UpgradeEngine::recordsDone() {
    state.clockPayload->clear();
    if (payloads_.gpsImage.empty() && verifyClock) {
        if (!configureUser()) return;
        state.verifyFollows = true;
        state.sentVersion = state.clockPayload->label;
        state.rebootWait = true;
        state.phaseDeadline = after(12.5);
        refreshStatus();
        return;
    }
    if (payloads_.gpsImage.empty()) {
        reportResult(UpgradeOutcome::ClockFinished);
        return;
    }
    if (!configureUser()) return;
    state.gpsFollows = true;
    state.rebootWait = true;
    state.phaseDeadline = after(12.5);
    refreshStatus();
}

// The clock is back after its upgrade: it should run the version that was sent.
void UpgradeEngine::clockVerified() {
    state.verifyFollows = false;
    state.rebootDeadline = TimeValue::zero;
    const std::string running = link_.clockVersion();
    verifiedVersion = running;
    logLine("clock now runs ", running, " (sent ", state.sentVersion, ")");
    if (state.sentVersion.empty() || sameVersion(running, state.sentVersion)) {
        postStatus(formatStatus(u"Clock now runs %s", utf8ToUtf16(running)));
        reportResult(UpgradeOutcome::ClockFinished);
    } else {
        postStatus(formatStatus(u"Clock runs %s, not %s", utf8ToUtf16(running), utf8ToUtf16(state.sentVersion)));
        reportResult(UpgradeOutcome::ClockNotConfirmed);
    }
}

void UpgradeEngine::onXmodemReply(XmodemReply reply) {
    const TxFile& gps = payloads_.gpsImage;
    const bool pastLast = state.blockCursor >= gps.count();
    switch (reply) {
        case XmodemReply::Ack:
            state.blockRefusals = 0;
            if (pastLast) {
                logLine("no more gps data to send: await confirmation");
                link_.awaitConfirmation();
                armReply(bounds.confirmation);
                reportResult(u"GPS Transfer Finished.", UpgradeOutcome::None);
            } else if (++state.blockCursor < gps.count()) {
                ++state.blockNumber;
                link_.sendXmodemBlock(state.blockNumber, gps.block(state.blockCursor));
                armReply(bounds.xmodemReply);
            } else {
                link_.sendEndOfTransfer();
                armReply(bounds.xmodemReply);
            }
            break;
        case XmodemReply::Nak: xmodemRefused("NAK"); break;
        case XmodemReply::Cancel:
            state.blockCursor = 0;
            state.blockNumber = 1;
            state.blockRefusals = 0;
            link_.sendXmodemBlock(1, gps.block(0));
            armReply(bounds.xmodemReply);
            break;
        case XmodemReply::Restart:
            reportResult(UpgradeOutcome::GpsFailed);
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
        reportResult(UpgradeOutcome::GpsFailed);
        link_.exitGpsTransfer();
    }
}

void UpgradeEngine::armReply(double seconds) {
    state.replyDeadline = after(seconds);
    state.replyWait = link_.state();
}

void UpgradeEngine::replyExpired() {
    switch (link_.state()) {
        case LinkState::AwaitRecordAck:
            abandon(UpgradeOutcome::ClockFailed, "bound: no reply from the boot loader within " + seconds(bounds.recordReply));
            break;
        case LinkState::AwaitXmodemReply: xmodemRefused(("no reply within " + seconds(bounds.xmodemReply)).c_str()); break;
        case LinkState::AwaitGpsConfirmation:
            abandon(UpgradeOutcome::GpsFailed,
                    "bound: no confirmation within " + seconds(bounds.confirmation) + " of the end of transmission");
            break;
        default: break;
    }
}

// A NAK or a reply time-out: the block (or the end of transmission) goes again, unless it has
// been refused too often in a row.
void UpgradeEngine::xmodemRefused(const char* how) {
    ++state.blockRefusals;
    const bool pastLast = state.blockCursor >= payloads_.gpsImage.count();
    const std::string what = pastLast ? std::string("end of transmission") : "block " + std::to_string(state.blockNumber);
    logLine(what, " refused (", how, ") ", state.blockRefusals, "/", bounds.xmodemRefusals);
    if (state.blockRefusals >= bounds.xmodemRefusals) {
        abandon(UpgradeOutcome::GpsFailed,
                "bound: " + what + " refused " + std::to_string(state.blockRefusals) + " times in a row");
        return;
    }
    resendXmodem();
}

void UpgradeEngine::resendXmodem() {
    const TxFile& gps = payloads_.gpsImage;
    if (state.blockCursor >= gps.count()) link_.sendEndOfTransfer();
    else link_.sendXmodemBlock(state.blockNumber, gps.block(state.blockCursor));
    armReply(bounds.xmodemReply);
}

// A failed read or write ends a running upgrade only when the line itself is gone; any other
// failure (a read that timed out, as some drivers report it) is retried, and the bounds end the
// upgrade should it not recover.
bool UpgradeEngine::lineLost() const { return upgrading() && port_.lastError().kind() == ErrorKind::LineLost; }

bool UpgradeEngine::upgrading() const {
    switch (link_.state()) {
        case LinkState::GpsUpgradeStarting:
        case LinkState::ClockUpgradeStarting:
        case LinkState::AwaitXmodemStart:
        case LinkState::AwaitXmodemReply:
        case LinkState::AwaitGpsConfirmation:
        case LinkState::AwaitBootKey:
        case LinkState::AwaitRecordAck: return true;
        default: return state.rebootWait || state.rebootDeadline.isSet();
    }
}

UpgradeOutcome UpgradeEngine::failureOutcome() const {
    if (state.verifyFollows) return UpgradeOutcome::ClockNotConfirmed;
    switch (link_.state()) {
        case LinkState::ClockUpgradeStarting:
        case LinkState::AwaitBootKey:
        case LinkState::AwaitRecordAck: return UpgradeOutcome::ClockFailed;
        default: return UpgradeOutcome::GpsFailed;
    }
}

// Ends a running upgrade that cannot go on: its failure text, the cause in the log, no further
// scan or wait. A GPS transfer is told to end first when the line still carries it.
void UpgradeEngine::abandon(UpgradeOutcome result, const std::string& cause) {
    logLine("upgrade abandoned: ", cause);
    state.replyDeadline = TimeValue::zero;
    state.rebootDeadline = TimeValue::zero;
    state.rebootWait = false;
    state.verifyFollows = false;
    state.portDeadline = TimeValue::zero;
    state.probePending = true;  // the scan stays where it is: nothing reopens the port
    state.startRequested = false;
    reportResult(result);
    if (inGpsTransfer(link_.state()) && port_.isConfigured()) {
        link_.exitGpsTransfer();
        state.phaseDeadline = after(transferExitWait);  // then back to the user speed
    } else {
        link_.setIdle();
        state.phaseDeadline = TimeValue::zero;
    }
}

// The port failed under a running upgrade (an adapter unplugged, the line hung up).
void UpgradeEngine::lineFailed(const char* direction) {
    const UpgradeOutcome result = failureOutcome();
    const std::string cause = port_.lastError().message();
    port_.close();
    abandon(result, std::string("the line failed on ") + direction + (cause.empty() ? "" : ": " + cause));
}

void UpgradeEngine::closeDuringGps() {
    state.quitAfterExit = true;
    link_.exitGpsTransfer();
    state.phaseDeadline = after(transferExitWait);
}

void UpgradeEngine::reportResult(UpgradeOutcome result) { reportResult(finalText(result), result); }

void UpgradeEngine::reportResult(const char16_t* text, UpgradeOutcome result) {
    logLine("upgrade result:", utf16ToUtf8(std::u16string_view(text)));
    postStatus(text);
    if (result != UpgradeOutcome::None) postOutcome(result);
    if (ui_.hasButton()) {
        state.closable = true;
        postButtonText(u"Close");
        postButtonEnabled(true);
    }
}

void UpgradeEngine::postProgress() {
    if (ui_.hasProgressBar()) ui_.post({UiMessage::ProgressPosition, {}, static_cast<uint32_t>(state.blockNumber)});
}

void UpgradeEngine::postProgressRange() {
    if (!ui_.hasProgressBar()) return;
    ui_.post({UiMessage::ProgressRange, {}, state.progressMax});
    ui_.post({UiMessage::ProgressPosition, {}, 0});
}

void UpgradeEngine::postStatus(const std::u16string& text) { ui_.post({UiMessage::StatusText, text, 0}); }
void UpgradeEngine::postOutcome(UpgradeOutcome result) {
    outcome = result;
    ui_.post({UiMessage::Outcome, {}, static_cast<uint32_t>(result)});
}
void UpgradeEngine::postButtonText(const char16_t* text) { ui_.post({UiMessage::ButtonText, text, 0}); }
void UpgradeEngine::postButtonEnabled(bool enabled) {
    if (ui_.hasButton()) ui_.post({UiMessage::ButtonEnabled, {}, enabled ? 1u : 0u});
}

void UpgradeEngine::refreshStatus() {
    titleText = composeTitle(payloads_, settings_);
    const StatusLine line =
        composeStatus(payloads_, settings_, state.rebootWait, link_.clockVersion(), link_.gpsVersion());
    if (!line.unchanged) statusText = line.text;
    ui_.post({UiMessage::TitleText, titleText, 0});
    ui_.post({UiMessage::StatusText, statusText, 0});
    postButtonEnabled(line.buttonEnabled);
}
