#include "engine/upgrade_engine.h"
#include "app/text.h"
#include "diag/log.h"
#include "engine/status.h"

UpgradeEngine::UpgradeEngine(CommDevice& port, DeviceLink& link, PayloadSet& payloads, SerialSettings& settings,
                             PortList& ports, Clock clock, UiChannel& ui, EngineWaiter& waiter)
    : port_(port), link_(link), payloads_(payloads), settings_(settings), ports_(ports), clock_(std::move(clock)),
      ui_(ui), waiter_(waiter) {}

int UpgradeEngine::run() {
    waiter_.attach();
    for (;;) {
        TimeValue now = clock_();
        WaitHandle handles[2];
        int count = 0;
        if (!state.paused) {
            if (!state.probePending && !port_.isConfigured() && !ports_.empty()) scanOpen(now);
            if (port_.isConfigured() && !port_.isReadPending()) port_.startRead(receive_, sizeof receive_);
            if (port_.isConfigured()) {
                handles[0] = port_.readWaitHandle();
                handles[1] = port_.writeWaitHandle();
                count = 2;
                if (link_.unsent > 0 && state.paceDeadline < now) {
                    link_.sendPaced();
                    state.paceDeadline = after(0.02);
                }
            }
        }
        TimeValue wait(0.2);
        if (state.paceDeadline > now && state.paceDeadline - now < wait) wait = state.paceDeadline - now;
        switch (waiter_.wait(handles, count, wait.toMilliseconds())) {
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
                    if (link_.state == AwaitRecordAck) armReply(bounds.recordReply);
                    replyLoop(receive_, n);
                }
                if (n == -1 && upgrading()) {
                    lineFailed("read");
                    break;
                }
                if (n != -1 && port_.isConfigured() && !port_.isReadPending()) port_.startRead(receive_, sizeof receive_);
                break;
            }
            case EngineWaiter::Handle1:
                if (port_.finishWrite() == -1 && upgrading()) lineFailed("write");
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
            if (link_.state == state.replyWait) replyExpired();
        }
        if (state.rebootDeadline.isSet() && now >= state.rebootDeadline) {
            state.rebootDeadline = TimeValue::zero;
            abandon(u"GPS Upgrade Failed.", "bound: the GPS receiver did not answer within " +
                                                std::to_string(static_cast<int>(bounds.rebootAnswer)) +
                                                " s after the reboot wait");
        }
        if (state.startRequested) {
            state.startRequested = false;
            startUpgrade();
        }
        if (endDecided_) return 0;
    }
}

void UpgradeEngine::scanOpen(TimeValue now) {
    const std::u16string name = ports_.at(state.scanCursor % ports_.count());
    const bool opened = port_.open(name, static_cast<int>(settings_.speed), settings_.parity, settings_.dataBits, 1);
    settings_.portName = name;
    state.probePending = true;
    state.portDeadline = now + TimeValue(0.5);
    if (opened) {
        // After a clock upgrade the GPS receiver is what is looked for, whatever clock payload
        // is still loaded.
        if (payloads_.clockLoaded() && !state.gpsFollows) link_.queryClockVersion();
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
        if (link_.parse(cursor, static_cast<uint32_t>(end - cursor))) onReply();
    }
}

void UpgradeEngine::identificationDone() {
    state.portDeadline = TimeValue::zero;
    state.probePending = false;
    link_.state = Idle;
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
            if (link_.state == GpsUpgradeStarting || link_.state == AwaitXmodemStart || link_.state == AwaitXmodemReply ||
                link_.state == AwaitGpsConfirmation)
                closeDuringGps();
            else
                endDecided_ = true;
            break;
        case MsgSettingsApplied:
            settings_.recover = true;
            state.probePending = false;
            state.paused = false;
            state.portDeadline = TimeValue::zero;
            postButtonText(u"Ok");
            logLine("serial speed ", settings_.speed);
            if (port_.open(settings_.portName, static_cast<int>(settings_.speed), settings_.parity, settings_.dataBits, 1)) {
                link_.state = Idle;
                refreshStatus();
                state.startRequested = true;
            }
            break;
        default: break;
    }
}

void UpgradeEngine::configureFast() { port_.configure(115200, 0, 8, 1); }
void UpgradeEngine::configureUser() { port_.configure(static_cast<int>(settings_.speed), 0, 8, 1); }

void UpgradeEngine::startUpgrade() {
    // The upgrade owns the port from here: a probe window still open (a press before the first
    // reply) must not close it under the upgrade, nor the search after the reboot end it.
    state.portDeadline = TimeValue::zero;
    state.rebootDeadline = TimeValue::zero;
    // After the clock upgrade and its reboot the GPS upgrade follows, even when the archive
    // carried the other clock variant too (that one is never sent).
    if (payloads_.clockLoaded() && !state.gpsFollows) {
        link_.startClockUpgrade();
        state.phaseDeadline = after(0.02);
    } else if (payloads_.gpsImage.empty()) {
        postStatus(u"Upgrade Data Unavailable");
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
    switch (link_.state) {
        case GpsUpgradeStarting:
            configureFast();
            link_.state = AwaitXmodemStart;
            state.phaseDeadline = after(2.0);
            break;
        case ClockUpgradeStarting:
            configureFast();
            link_.requestBoot();
            state.phaseDeadline = after(1.0);
            break;
        case GpsTransferExit:
            configureUser();
            link_.state = Idle;
            if (state.quitAfterExit) endDecided_ = true;
            break;
        case AwaitXmodemStart:
            configureUser();
            link_.startGpsUpgrade();
            state.phaseDeadline = after(1.0);
            break;
        case AwaitBootKey:
            configureUser();
            state.startRequested = true;
            break;
        case AwaitReboot: {
            const std::u16string current = settings_.portName;
            ports_.clear();
            ports_.append(current);
            state.scanCursor = 0;
            link_.queryGpsVersion();
            state.probePending = true;
            state.portDeadline = after(0.5);
            state.rebootDeadline = after(bounds.rebootAnswer);
            refreshStatus();
            break;
        }
        default: break;
    }
}

void UpgradeEngine::onReply() {
    switch (link_.state) {
        case AwaitGpsVersion:
            identificationDone();
            if (state.gpsFollows) startUpgrade();
            return;
        case AwaitClockVersion: identificationDone(); return;
        case AwaitBootKey: {
            TxFile& payload = *link_.selectedClockPayload;
            state.progressMax = static_cast<uint32_t>(payload.count()) + 1;
            state.blockCursor = 0;
            state.blockNumber = 1;
            link_.queueRecord(1, static_cast<uint16_t>(link_.recordSize), payload.block(0));
            armReply(bounds.recordReply);
            postProgressRange();
            return;
        }
        case AwaitRecordAck: {
            link_.state = Idle;
            if (!link_.recordAcked) {
                reportResult(u"ZRV Upgrade Failed.");
                return;
            }
            TxFile& payload = *link_.selectedClockPayload;
            postProgress();
            ++state.blockCursor;
            if (state.blockCursor < payload.count()) {
                ++state.blockNumber;
                link_.queueRecord(state.blockNumber, static_cast<uint16_t>(link_.recordSize), payload.block(state.blockCursor));
                armReply(bounds.recordReply);
                return;
            }
            payload.clear();
            if (payloads_.gpsImage.empty()) {
                reportResult(u"ZRV Upgrade Finished.");
                return;
            }
            configureUser();
            state.gpsFollows = true;
            link_.state = AwaitReboot;
            state.phaseDeadline = after(12.5);
            refreshStatus();
            return;
        }
        case AwaitXmodemStart:
            state.blockCursor = 0;
            state.blockNumber = 1;
            state.blockRefusals = 0;
            link_.sendXmodemBlock(1, payloads_.gpsImage.block(0));
            armReply(bounds.xmodemReply);
            return;
        case AwaitXmodemReply: {
            const TxFile& gps = payloads_.gpsImage;
            const bool pastLast = state.blockCursor >= gps.count();
            switch (link_.xmodemReply) {
                case 0:
                    state.blockRefusals = 0;
                    if (pastLast) {
                        logLine("no more gps data to send: await confirmation");
                        link_.state = AwaitGpsConfirmation;
                        link_.lineLength = 0;
                        armReply(bounds.confirmation);
                        reportResult(u"GPS Transfer Finished.");
                    } else if (++state.blockCursor < gps.count()) {
                        ++state.blockNumber;
                        link_.sendXmodemBlock(state.blockNumber, gps.block(state.blockCursor));
                        armReply(bounds.xmodemReply);
                    } else {
                        link_.sendEndOfTransfer();
                        armReply(bounds.xmodemReply);
                    }
                    break;
                case 1: xmodemRefused("NAK"); break;
                case 2:
                    state.blockCursor = 0;
                    state.blockNumber = 1;
                    state.blockRefusals = 0;
                    link_.sendXmodemBlock(1, gps.block(0));
                    armReply(bounds.xmodemReply);
                    break;
                default:
                    reportResult(u"GPS Upgrade Failed.");
                    link_.exitGpsTransfer();
                    break;
            }
            postProgress();
            return;
        }
        case AwaitGpsConfirmation:
            if (link_.confirmedOk) {
                reportResult(u"GPS Upgrade Finished.");
                configureUser();
                link_.state = Idle;
            } else {
                reportResult(u"GPS Upgrade Failed.");
                link_.exitGpsTransfer();
            }
            return;
        default: return;
    }
}

void UpgradeEngine::armReply(double seconds) {
    state.replyDeadline = after(seconds);
    state.replyWait = link_.state;
}

void UpgradeEngine::replyExpired() {
    switch (link_.state) {
        case AwaitRecordAck:
            abandon(u"ZRV Upgrade Failed.", "bound: no reply from the boot loader within " +
                                                std::to_string(static_cast<int>(bounds.recordReply)) + " s");
            break;
        case AwaitXmodemReply:
            xmodemRefused(("no reply within " + std::to_string(static_cast<int>(bounds.xmodemReply)) + " s").c_str());
            break;
        case AwaitGpsConfirmation:
            abandon(u"GPS Upgrade Failed.", "bound: no confirmation within " +
                                                std::to_string(static_cast<int>(bounds.confirmation)) +
                                                " s of the end of transmission");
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
        abandon(u"GPS Upgrade Failed.",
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

bool UpgradeEngine::upgrading() const {
    switch (link_.state) {
        case GpsUpgradeStarting:
        case ClockUpgradeStarting:
        case AwaitXmodemStart:
        case AwaitXmodemReply:
        case AwaitGpsConfirmation:
        case AwaitBootKey:
        case AwaitRecordAck:
        case AwaitReboot: return true;
        default: return state.rebootDeadline.isSet();
    }
}

const char16_t* UpgradeEngine::failureText() const {
    switch (link_.state) {
        case ClockUpgradeStarting:
        case AwaitBootKey:
        case AwaitRecordAck: return u"ZRV Upgrade Failed.";
        default: return u"GPS Upgrade Failed.";
    }
}

// Ends a running upgrade that cannot go on: its failure text, the cause in the log, no further
// scan or wait. A GPS transfer is told to end first when the line still carries it.
void UpgradeEngine::abandon(const char16_t* text, const std::string& cause) {
    logLine("upgrade abandoned: ", cause);
    const bool inTransfer = link_.state == GpsUpgradeStarting || link_.state == AwaitXmodemStart ||
                            link_.state == AwaitXmodemReply || link_.state == AwaitGpsConfirmation;
    state.replyDeadline = TimeValue::zero;
    state.rebootDeadline = TimeValue::zero;
    state.portDeadline = TimeValue::zero;
    state.probePending = true;  // the scan stays where it is: nothing reopens the port
    state.startRequested = false;
    reportResult(text);
    if (inTransfer && port_.isConfigured()) {
        link_.exitGpsTransfer();
        state.phaseDeadline = after(0.5);  // then back to the user speed (GpsTransferExit)
    } else {
        link_.state = Idle;
        state.phaseDeadline = TimeValue::zero;
    }
}

// The port failed under a running upgrade (an adapter unplugged, the line hung up).
void UpgradeEngine::lineFailed(const char* direction) {
    const char16_t* text = failureText();
    port_.close();
    abandon(text, std::string("the line failed on ") + direction);
}

void UpgradeEngine::closeDuringGps() {
    state.quitAfterExit = true;
    link_.exitGpsTransfer();
    state.phaseDeadline = after(0.5);
}

void UpgradeEngine::reportResult(const char16_t* text) {
    logLine("upgrade result:", utf16ToUtf8(std::u16string_view(text)));
    postStatus(text);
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
void UpgradeEngine::postButtonText(const char16_t* text) { ui_.post({UiMessage::ButtonText, text, 0}); }
void UpgradeEngine::postButtonEnabled(bool enabled) {
    if (ui_.hasButton()) ui_.post({UiMessage::ButtonEnabled, {}, enabled ? 1u : 0u});
}

void UpgradeEngine::refreshStatus() {
    titleText = composeTitle(payloads_, settings_);
    const StatusLine line = composeStatus(payloads_, settings_, link_.state, link_.clockVersion, link_.gpsVersion);
    if (!line.unchanged) statusText = line.text;
    ui_.post({UiMessage::TitleText, titleText, 0});
    ui_.post({UiMessage::StatusText, statusText, 0});
    postButtonEnabled(line.buttonEnabled);
}
