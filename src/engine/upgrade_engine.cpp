#include "engine/upgrade_engine.h"
#include <algorithm>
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

// Where a clock left within its records is, after a close.
constexpr const char* waitsInBootLoader = "; the clock waits in its boot loader (-r finishes the upgrade)";

bool clockPhase(LinkState s) {
    return s == LinkState::ClockUpgradeStarting || s == LinkState::AwaitBootKey || s == LinkState::AwaitRecordAck;
}
}  // namespace

UpgradeEngine::UpgradeEngine(CommDevice& port, DeviceLink& link, PayloadSet& payloads, UpgradeSettings& settings,
                             PortList& ports, Clock clock, UiChannel& ui, EngineWaiter& waiter)
    : port_(port), link_(link), payloads_(payloads), settings_(settings), ports_(ports), clock_(std::move(clock)),
      ui_(ui), waiter_(waiter) {}

void UpgradeEngine::probeStarted(TimeValue replyBy) {
    state_.probePending = true;
    state_.portDeadline = replyBy;
}

void UpgradeEngine::probeEnded() { state_.probePending = false; }

int UpgradeEngine::run() {
    waiter_.attach();
    port_.setInterruptHandle(waiter_.wakeHandle());  // a message ends a port's own wait early
    for (;;) {
        TimeValue now = clock_();
        WaitHandle handles[2];
        int count = 0;
        bool collectEcho = false;
        bool pacingHold = false;
        if (!state_.paused) {
            if (!state_.probePending && !port_.isConfigured() && !ports_.empty()) scanOpen(now);
            // A read that cannot start on a line that is gone ends a running upgrade at once
            // rather than leaving it to its bounds.
            if (port_.isConfigured() && !port_.isReadPending() && !port_.startRead(receive_, sizeof receive_).valid() &&
                lineLost()) {
                lineFailed("read");
                continue;
            }
            if (port_.isConfigured()) {
                if (link_.unsent() > 0 && state_.paceDeadline < now) {
                    if (echoHeld_) {
                        collectEcho = true;  // the echo held back is checked before the next chunk leaves
                    } else {
                        link_.sendPaced();
                        state_.paceDeadline = after(0.02);
                    }
                }
                handles[0] = port_.readWaitHandle();
                handles[1] = port_.writeWaitHandle();
                count = 2;
                // A record's echo is read in few large pieces rather than a wake-up per handful
                // of bytes: while more of the record is still to go, when the next chunk is due;
                // after its last chunk, once the echo still missing can have crossed the line.
                // A port whose reads gather bytes themselves is waited on as it is.
                pacingHold = link_.unsent() > 0 && state_.paceDeadline > now;
                echoHeld_ = !port_.gathersReads() && link_.state() == LinkState::AwaitRecordAck &&
                            (pacingHold || echoGatherUntil_ > now);
                if (echoHeld_) handles[0] = WaitHandle{};
            }
        }
        TimeValue wait(0.2);
        if (collectEcho) wait = TimeValue::zero;
        else if (state_.paceDeadline > now && state_.paceDeadline - now < wait) wait = state_.paceDeadline - now;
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
                    // The boot loader's echo is its sign of life: every read that carries echo
                    // extends the bound. Once the echo is whole the acknowledgement is due within
                    // the bound: bytes that are not it (a chattering line) do not push it back.
                    if (link_.state() == LinkState::AwaitRecordAck && link_.echoPending() > 0)
                        armReply(bounds.recordReply);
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
            case EngineWaiter::Failed: logLine("Wait FAILED."); return -1;
            case EngineWaiter::Timeout: break;
        }
        now = clock_();
        if (state_.portDeadline.isSet() && now >= state_.portDeadline && state_.gpsVersionAsked) {
            state_.gpsVersionAsked = false;
            logLine("no GPS version from the receiver within ", probeWindow, " s");
            identificationDone();  // the clock answered; its receiver did not
        }
        if (state_.portDeadline.isSet() && now >= state_.portDeadline) {
            port_.close();
            if (!ports_.empty()) state_.scanCursor = (state_.scanCursor + 1) % ports_.count();
            state_.probePending = false;
        }
        if (state_.phaseDeadline.isSet() && now >= state_.phaseDeadline) {
            state_.phaseDeadline = TimeValue::zero;
            phaseExpired();
        }
        if (state_.replyDeadline.isSet() && now >= state_.replyDeadline) {
            state_.replyDeadline = TimeValue::zero;
            if (link_.state() == state_.replyWait) replyExpired();
        }
        if (state_.rebootDeadline.isSet() && now >= state_.rebootDeadline) {
            state_.rebootDeadline = TimeValue::zero;
            if (state_.verifyFollows)
                abandon(UpgradeOutcome::ClockNotConfirmed,
                        "the clock did not answer within " + seconds(bounds.rebootAnswer) + " after the reboot wait");
            else
                abandon(UpgradeOutcome::GpsFailed, "the GPS receiver did not answer within " +
                                                       seconds(bounds.rebootAnswer) + " after the reboot wait");
        }
        if (state_.startRequested) {
            state_.startRequested = false;
            startUpgrade();
        }
        // The record in flight at a close has failed (its bound, its echo, the line): nothing more.
        if (state_.closeAfterRecord && outcome != UpgradeOutcome::None) endDecided_ = true;
        if (endDecided_) {
            if (outcome == UpgradeOutcome::None) {
                outcome = UpgradeOutcome::Closed;
                postEvent(EngineEvent::ended(portText(), outcome, cause));
            }
            return 0;
        }
    }
}

void UpgradeEngine::scanOpen(TimeValue now) {
    const std::u16string name = ports_.at(state_.scanCursor % ports_.count());
    const Status opened = port_.open(name, settings_.line());
    settings_.portName = name;
    state_.probePending = true;
    state_.portDeadline = now + TimeValue(probeWindow);
    if (opened) {
        postEvent(EngineEvent::portOpened(portText()));
        // After a clock upgrade the GPS receiver is what is looked for, whatever clock payload
        // is still loaded.
        state_.gpsVersionAsked = false;
        if (askBothVersions || state_.verifyFollows || (payloads_.clockLoaded() && !state_.gpsFollows))
            link_.queryClockVersion();
        else if (payloads_.gpsLoaded()) link_.queryGpsVersion();
        statusText = formatStatus(u"Scanning (%s)...", name);
    } else {
        postEvent(EngineEvent::portNotOpened(portText(), opened));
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
    state_.portDeadline = TimeValue::zero;
    state_.probePending = false;
    link_.setIdle();
    // The clock's answer after its own upgrade is its version check, not a new identification.
    if (state_.verifyFollows) return;
    if (!state_.gpsFollows)
        postEvent(EngineEvent::identified(portText(), link_.clockVersion(), link_.gpsVersion()));
    postButtonText(u"Ok");
    refreshStatus();
}

void UpgradeEngine::handleMessage(uint32_t message) {
    switch (message) {
        case MsgButtonPressed:
            if (state_.closable) {
                endDecided_ = true;
            } else if (upgrading() || outcome != UpgradeOutcome::None) {
                // A press while an upgrade runs (or waits for the reboot), or after its result,
                // never starts another.
                logLine("button ignored: ", upgrading() ? "an upgrade is running" : "the upgrade has ended");
            } else if (!port_.isConfigured() || state_.probePending) {
                state_.paused = true;
                ui_.post({UiMessage::OpenSettings, {}, 0});
            } else {
                state_.startRequested = true;
            }
            break;
        case MsgDialogClosed:
            if (terminalClose && upgrading() && outcome == UpgradeOutcome::None && cause.empty()) {
                cause = closedCause();
                logLine("closing: ", cause);
            }
            if (inGpsTransfer(link_.state())) closeDuringGps();
            else if (terminalClose && link_.state() == LinkState::AwaitRecordAck) state_.closeAfterRecord = true;
            else endDecided_ = true;
            break;
        case MsgSettingsApplied: {
            state_.paused = false;
            if (upgrading() || outcome != UpgradeOutcome::None) {
                logLine("settings ignored: ", upgrading() ? "an upgrade is running" : "the upgrade has ended");
                break;
            }
            settings_.recover = true;
            state_.probePending = false;
            state_.portDeadline = TimeValue::zero;
            postButtonText(u"Ok");
            logLine("serial speed ", settings_.speed);
            const Status opened = port_.open(settings_.portName, settings_.line());
            if (!opened) {
                // The scan goes on over the port list; the port chosen says why it was passed.
                postEvent(EngineEvent::portNotOpened(portText(), opened));
                postStatus(formatStatus(u"Skipping (%s)...", settings_.portName));
                break;
            }
            postEvent(EngineEvent::portOpened(portText()));
            link_.setIdle();
            refreshStatus();
            state_.startRequested = true;
            break;
        }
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
    state_.portDeadline = TimeValue::zero;
    state_.rebootDeadline = TimeValue::zero;
    state_.rebootWait = false;
    // After the clock upgrade and its reboot the GPS upgrade follows, even when the archive
    // carried the other clock variant too (that one is never sent).
    if (payloads_.clockLoaded() && !state_.gpsFollows) {
        link_.startClockUpgrade();
        state_.phaseDeadline = after(0.02);
    } else if (payloads_.gpsImage.empty()) {
        postStatus(u"Upgrade Data Unavailable");
        cause = "no upgrade data is loaded for this clock";
        postOutcome(UpgradeOutcome::DataUnavailable);
        postButtonText(u"Close");
        state_.closable = true;
        postButtonEnabled(true);
        return;
    } else {
        state_.progressMax = static_cast<uint32_t>(payloads_.gpsImage.count()) + 1;
        state_.blockCursor = 0;
        state_.blockNumber = 1;
        state_.blockRefusals = 0;
        postProgressRange();
        startTransfer(EngineEvent::Transfer::Gps, payloads_.gpsImage);
        link_.startGpsUpgrade();
        state_.phaseDeadline = after(1.0);
    }
    postStatus(u"Please Wait...");
    postButtonEnabled(false);
}

void UpgradeEngine::phaseExpired() {
    if (state_.rebootWait) {
        // Identify again on the same port: the GPS receiver's answer starts its upgrade.
        state_.rebootWait = false;
        if (state_.verifyFollows) postStatus(u"Checking the clock's version...");
        const std::u16string current = settings_.portName;
        ports_.clear();
        ports_.append(current);
        state_.scanCursor = 0;
        if (state_.verifyFollows) link_.queryClockVersion();
        else link_.queryGpsVersion();
        state_.probePending = true;
        state_.portDeadline = after(probeWindow);
        state_.rebootDeadline = after(bounds.rebootAnswer);
        refreshStatus();
        return;
    }
    switch (link_.state()) {
        case LinkState::GpsUpgradeStarting:
            if (!configureFast()) return;
            link_.awaitXmodemStart();
            state_.phaseDeadline = after(2.0);
            break;
        case LinkState::ClockUpgradeStarting:
            if (!configureFast()) return;
            link_.requestBoot();
            state_.phaseDeadline = after(1.0);
            break;
        case LinkState::GpsTransferExit:
            // The transfer is over either way: a line that stays fast is only logged.
            if (Status s = port_.configure(plainLine(settings_.speed)); !s)
                logLine("the line stays at the transfer speed: ", s.message());
            link_.setIdle();
            if (state_.quitAfterExit) endDecided_ = true;
            break;
        case LinkState::AwaitXmodemStart:
            if (!configureUser()) return;
            link_.startGpsUpgrade();
            state_.phaseDeadline = after(1.0);
            break;
        case LinkState::AwaitBootKey:
            if (!configureUser()) return;
            postRetry("no key from the boot loader: asking the boot loader again");
            state_.startRequested = true;
            break;
        default: break;
    }
}

void UpgradeEngine::onReply(const LinkEvent& event) {
    switch (link_.state()) {
        case LinkState::AwaitGpsVersion:
            identificationDone();
            if (state_.gpsFollows) startUpgrade();
            return;
        case LinkState::AwaitClockVersion:
            if (askBothVersions && !state_.verifyFollows) {
                // Then the receiver's version, within a probe window of its own.
                state_.gpsVersionAsked = true;
                link_.queryGpsVersion();
                state_.portDeadline = after(probeWindow);
                return;
            }
            identificationDone();
            if (state_.verifyFollows) clockVerified();
            return;
        case LinkState::AwaitBootKey: onBootKey(event); return;
        case LinkState::AwaitRecordAck: onRecordReply(event); return;
        case LinkState::AwaitXmodemStart:
            state_.blockCursor = 0;
            state_.blockNumber = 1;
            state_.blockRefusals = 0;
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
    state_.clockPayload = &payload;
    state_.recordSize = event.recordSize;
    state_.progressMax = static_cast<uint32_t>(payload.count()) + 1;
    state_.blockCursor = 0;
    state_.blockNumber = 1;
    if (!link_.queueRecord(payload.block(0), state_.recordSize)) {
        abandon(UpgradeOutcome::ClockFailed, "record 1 does not fit the transmit ring");
        return;
    }
    armReply(bounds.recordReply);
    postProgressRange();
    startTransfer(EngineEvent::Transfer::Clock, payload);
}

void UpgradeEngine::onRecordReply(const LinkEvent& event) {
    link_.setIdle();
    if (event.kind == LinkEvent::Kind::EchoMismatch) {
        reportResult(UpgradeOutcome::ClockFailed,
                     "the boot loader's echo of record " + std::to_string(state_.blockNumber) + " differs from what was sent");
        return;
    }
    TxFile& payload = *state_.clockPayload;
    postProgress();
    ++state_.blockCursor;
    if (state_.closeAfterRecord) {
        // Asked to end while this record was in flight: it is in, and nothing more is sent. After
        // the last one the clock restarts with its new image whatever follows.
        endDecided_ = true;
        const size_t count = payload.count();
        cause = state_.blockCursor < count
                    ? "ended by the user after record " + std::to_string(state_.blockCursor) + " of " +
                          std::to_string(count) + waitsInBootLoader
                : "ended by the user after the last record; the clock restarts with its new image" +
                      std::string(!payloads_.gpsImage.empty() ? " and the GPS upgrade was not started"
                                  : verifyClock             ? ", its version unchecked"
                                                            : "");
        if (state_.blockCursor >= count && payloads_.gpsImage.empty() && !verifyClock) recordsDone();
        return;
    }
    if (state_.blockCursor < payload.count()) {
        ++state_.blockNumber;
        if (!link_.queueRecord(payload.block(state_.blockCursor), state_.recordSize)) {
            abandon(UpgradeOutcome::ClockFailed,
                    "record " + std::to_string(state_.blockNumber) + " does not fit the transmit ring");
            return;
        }
        armReply(bounds.recordReply);
        return;
    }
    recordsDone();
}

// The last record is written: the clock reboots by itself; nothing more is sent to it.
void UpgradeEngine::recordsDone() {
    state_.clockPayload->clear();
    if (payloads_.gpsImage.empty() && verifyClock) {
        // From here the clock has its image: what goes wrong leaves it unconfirmed.
        state_.verifyFollows = true;
        if (!configureUser()) return;
        state_.sentVersion = state_.clockPayload->label;
        state_.rebootWait = true;
        state_.phaseDeadline = after(12.5);
        refreshStatus();
        return;
    }
    if (payloads_.gpsImage.empty()) {
        reportResult(UpgradeOutcome::ClockFinished);
        return;
    }
    if (!configureUser()) return;
    state_.gpsFollows = true;
    state_.rebootWait = true;
    state_.phaseDeadline = after(12.5);
    refreshStatus();
}

// The clock is back after its upgrade: it should run the version that was sent.
void UpgradeEngine::clockVerified() {
    state_.verifyFollows = false;
    state_.rebootDeadline = TimeValue::zero;
    const std::string running = link_.clockVersion();
    verifiedVersion = running;
    logLine("clock now runs ", running, " (sent ", state_.sentVersion, ")");
    if (state_.sentVersion.empty() || sameVersion(running, state_.sentVersion)) {
        postStatus(formatStatus(u"Clock now runs %s", utf8ToUtf16(running)));
        reportResult(UpgradeOutcome::ClockFinished);
    } else {
        postStatus(formatStatus(u"Clock runs %s, not %s", utf8ToUtf16(running), utf8ToUtf16(state_.sentVersion)));
        reportResult(UpgradeOutcome::ClockNotConfirmed,
                     "after the reboot the clock runs " + running + ", not " + state_.sentVersion);
    }
}

void UpgradeEngine::onXmodemReply(XmodemReply reply) {
    const TxFile& gps = payloads_.gpsImage;
    const bool pastLast = state_.blockCursor >= gps.count();
    switch (reply) {
        case XmodemReply::Ack:
            state_.blockRefusals = 0;
            if (pastLast) {
                logLine("no more gps data to send: await confirmation");
                link_.awaitConfirmation();
                armReply(bounds.confirmation);
                reportResult(u"GPS Transfer Finished.", UpgradeOutcome::None);
            } else if (++state_.blockCursor < gps.count()) {
                ++state_.blockNumber;
                link_.sendXmodemBlock(state_.blockNumber, gps.block(state_.blockCursor));
                armReply(bounds.xmodemReply);
            } else {
                link_.sendEndOfTransfer();
                armReply(bounds.xmodemReply);
            }
            break;
        case XmodemReply::Nak: xmodemRefused("NAK"); break;
        case XmodemReply::Cancel:
            state_.blockCursor = 0;
            state_.blockNumber = 1;
            state_.blockRefusals = 0;
            link_.sendXmodemBlock(1, gps.block(0));
            armReply(bounds.xmodemReply);
            break;
        case XmodemReply::Restart:
            reportResult(UpgradeOutcome::GpsFailed,
                         "the GPS receiver started the transfer over at block " + std::to_string(state_.blockNumber));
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

void UpgradeEngine::armReply(double seconds) {
    state_.replyDeadline = after(seconds);
    state_.replyWait = link_.state();
}

void UpgradeEngine::replyExpired() {
    switch (link_.state()) {
        case LinkState::AwaitRecordAck:
            abandon(UpgradeOutcome::ClockFailed, "no reply to record " + std::to_string(state_.blockNumber) + " within " +
                                                     seconds(bounds.recordReply));
            break;
        case LinkState::AwaitXmodemReply: xmodemRefused(nullptr); break;
        case LinkState::AwaitGpsConfirmation:
            abandon(UpgradeOutcome::GpsFailed,
                    "no confirmation within " + seconds(bounds.confirmation) + " of the end of transmission");
            break;
        default: break;
    }
}

// A NAK (how) or a reply time-out (how null): the block (or the end of transmission) goes
// again, unless it has been refused too often in a row.
void UpgradeEngine::xmodemRefused(const char* how) {
    ++state_.blockRefusals;
    const bool pastLast = state_.blockCursor >= payloads_.gpsImage.count();
    const std::string what = pastLast ? std::string("end of transmission") : "block " + std::to_string(state_.blockNumber);
    const std::string refusal = how != nullptr ? std::string(how) : "no reply within " + seconds(bounds.xmodemReply);
    logLine(what, " refused (", refusal, ") ", state_.blockRefusals, "/", bounds.xmodemRefusals);
    if (state_.blockRefusals >= bounds.xmodemRefusals) {
        abandon(UpgradeOutcome::GpsFailed,
                what + " refused " + std::to_string(state_.blockRefusals) + " times in a row (" + refusal + ")");
        return;
    }
    const std::string count =
        " (" + std::to_string(state_.blockRefusals + 1) + " of " + std::to_string(bounds.xmodemRefusals) + ")";
    postRetry(how != nullptr ? what + " refused (" + how + "), sent again" + count
                             : "no reply to " + what + ", sent again" + count);
    resendXmodem();
}

void UpgradeEngine::resendXmodem() {
    const TxFile& gps = payloads_.gpsImage;
    if (state_.blockCursor >= gps.count()) link_.sendEndOfTransfer();
    else link_.sendXmodemBlock(state_.blockNumber, gps.block(state_.blockCursor));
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
        default: return state_.rebootWait || state_.rebootDeadline.isSet();
    }
}

UpgradeOutcome UpgradeEngine::failureOutcome() const {
    if (state_.verifyFollows) return UpgradeOutcome::ClockNotConfirmed;
    return clockPhase(link_.state()) ? UpgradeOutcome::ClockFailed : UpgradeOutcome::GpsFailed;
}


// Ends a running upgrade that cannot go on: its failure text and cause, no further scan or wait.
// A GPS transfer is told to end first when the line still carries it.
void UpgradeEngine::abandon(UpgradeOutcome result, const std::string& why) {
    state_.replyDeadline = TimeValue::zero;
    state_.rebootDeadline = TimeValue::zero;
    state_.rebootWait = false;
    state_.verifyFollows = false;
    state_.portDeadline = TimeValue::zero;
    state_.probePending = true;  // the scan stays where it is: nothing reopens the port
    state_.startRequested = false;
    reportResult(result, why);
    if (inGpsTransfer(link_.state()) && port_.isConfigured()) {
        link_.exitGpsTransfer();
        state_.phaseDeadline = after(transferExitWait);  // then back to the user speed
    } else {
        link_.setIdle();
        state_.phaseDeadline = TimeValue::zero;
    }
}

// The port failed under a running upgrade (an adapter unplugged, the line hung up).
void UpgradeEngine::lineFailed(const char* what) {
    const UpgradeOutcome result = failureOutcome();
    const std::string why = port_.lastError().message();
    port_.close();
    abandon(result, std::string("line lost: ") + what + " failed" + (why.empty() ? "" : ": " + why));
}

std::string UpgradeEngine::closedCause() const {
    const std::string by = "ended by the user ";
    switch (link_.state()) {
        case LinkState::GpsUpgradeStarting:
        case LinkState::AwaitXmodemStart:
            return by + "before the first GPS block; the receiver was told to leave the transfer";
        case LinkState::AwaitXmodemReply:
            return by + "at GPS block " + std::to_string(state_.blockNumber) + " of " +
                   std::to_string(payloads_.gpsImage.count()) + "; the receiver was told to leave the transfer";
        case LinkState::AwaitGpsConfirmation:
            return by + "while the GPS receiver confirmed its image; it was told to leave the transfer";
        case LinkState::ClockUpgradeStarting:
        case LinkState::AwaitBootKey:
            return by + "before the first record; the clock may wait in its boot loader (-r finishes the upgrade)";
        case LinkState::AwaitRecordAck: {
            const size_t count = state_.clockPayload != nullptr ? state_.clockPayload->count() : 0;
            return by + "within record " + std::to_string(state_.blockNumber) + " of " + std::to_string(count) +
                   waitsInBootLoader;
        }
        default:
            return by + (state_.verifyFollows ? "while the clock restarted; its new version was not checked"
                                              : "while the clock restarted; the GPS upgrade was not started");
    }
}

void UpgradeEngine::closeDuringGps() {
    state_.quitAfterExit = true;
    link_.exitGpsTransfer();
    state_.phaseDeadline = after(transferExitWait);
}

void UpgradeEngine::reportResult(UpgradeOutcome result, const std::string& why) {
    reportResult(finalText(result), result, why);
}

void UpgradeEngine::reportResult(const char16_t* text, UpgradeOutcome result, const std::string& why) {
    if (!why.empty()) logLine("upgrade abandoned: ", why);
    logLine("upgrade result:", utf16ToUtf8(std::u16string_view(text)));
    postStatus(text);
    if (result != UpgradeOutcome::None) {
        cause = why;
        postOutcome(result);
    }
    if (ui_.hasButton()) {
        state_.closable = true;
        postButtonText(u"Close");
        postButtonEnabled(true);
    }
}

void UpgradeEngine::postProgress() {
    if (ui_.hasProgressBar()) ui_.post({UiMessage::ProgressPosition, {}, static_cast<uint32_t>(state_.blockNumber)});
    // Records are acknowledged one by one; GPS blocks up to the cursor.
    const uint64_t blocksDone = transfer_ == EngineEvent::Transfer::Clock ? static_cast<uint64_t>(state_.blockNumber)
                                                                           : static_cast<uint64_t>(state_.blockCursor);
    postEvent(EngineEvent::progress(EngineEvent::Kind::Progress, transfer_,
                                    std::min(blocksDone * transferBlockSize_, transferTotal_), transferTotal_));
}

void UpgradeEngine::startTransfer(EngineEvent::Transfer transfer, const TxFile& payload) {
    transfer_ = transfer;
    transferBlockSize_ = static_cast<uint32_t>(payload.blockSize());
    transferTotal_ = static_cast<uint64_t>(payload.count()) * transferBlockSize_;
    postEvent(EngineEvent::progress(EngineEvent::Kind::TransferStarted, transfer, 0, transferTotal_));
}

void UpgradeEngine::postEvent(EngineEvent event) {
    ui_.post({UiMessage::Event, {}, 0, std::make_shared<const EngineEvent>(std::move(event))});
}

void UpgradeEngine::postRetry(std::string text) {
    logLine("retry: ", text);
    postEvent(EngineEvent::retrying(std::move(text)));
}

std::string UpgradeEngine::portText() const { return utf16ToUtf8(settings_.portName); }

void UpgradeEngine::postProgressRange() {
    if (!ui_.hasProgressBar()) return;
    ui_.post({UiMessage::ProgressRange, {}, state_.progressMax});
    ui_.post({UiMessage::ProgressPosition, {}, 0});
}

void UpgradeEngine::postStatus(const std::u16string& text) { ui_.post({UiMessage::StatusText, text, 0}); }
void UpgradeEngine::postOutcome(UpgradeOutcome result) {
    outcome = result;
    ui_.post({UiMessage::Outcome, {}, static_cast<uint32_t>(result)});
    postEvent(EngineEvent::ended(portText(), result, cause));
}
void UpgradeEngine::postButtonText(const char16_t* text) { ui_.post({UiMessage::ButtonText, text, 0}); }
void UpgradeEngine::postButtonEnabled(bool enabled) {
    if (ui_.hasButton()) ui_.post({UiMessage::ButtonEnabled, {}, enabled ? 1u : 0u});
}

void UpgradeEngine::refreshStatus() {
    // While the upgraded clock is checked its image is released: the title stays what it was.
    if (!state_.verifyFollows || titleText.empty()) titleText = composeTitle(payloads_, settings_);
    const StatusLine line =
        composeStatus(payloads_, settings_, state_.rebootWait, link_.clockVersion(), link_.gpsVersion());
    if (!line.unchanged) statusText = line.text;
    ui_.post({UiMessage::TitleText, titleText, 0});
    ui_.post({UiMessage::StatusText, statusText, 0});
    postButtonEnabled(line.buttonEnabled);
}
