#include "app/session/session.h"
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"

Session::Session(UpgradeSettings& s, PortList& p, PayloadSet& set, UiChannel& channel, EngineOptions options)
    : settings(s), ports(p), payloads(set), ui(channel), device(createCommDevice()), link(*device),
      mailbox(createThreadMailbox()),
      engine(*device, link, payloads, settings, ports, [] { return monotonicNow(); }, ui, *mailbox,
             std::move(options)) {}

void Session::prepare() {
    if (!settings.recover) ui.post({UiMessage::ButtonText, u"Settings"});
    engine.probeEnded();
    engine.refreshStatus();
}

// Must see an event before answerUnattended does, because startParts reads the versions from the
// record and not from the event.
void Session::note(const UiMessage& message) {
    if (message.kind == UiMessage::Event && message.event) record.take(*message.event);
}

void Session::close() {
    if (closeSent_) return;
    closeSent_ = true;
    mailbox->post(MsgDialogClosed);
}

UpgradeParts Session::startParts(bool force) const {
    if (force || settings.recover) return UpgradeParts::Payload;
    return partsNeeded(payloads, record);
}

void Session::start(UpgradeParts parts) {
    switch (parts) {
        // The whole payload starts through the button, as a user would start it; a single part has
        // a message of its own.
        case UpgradeParts::Payload: press(); break;
        case UpgradeParts::ClockOnly: mailbox->post(MsgStartClockOnly); break;
        case UpgradeParts::ReceiverOnly: mailbox->post(MsgStartReceiverOnly); break;
        case UpgradeParts::Nothing: break;
    }
}

void Session::answerUnattended(const EngineEvent& event, bool force) {
    if (event.kind == EngineEvent::Kind::Identified && !startAnswered_) {
        startAnswered_ = true;
        const UpgradeParts parts = startParts(force);
        if (parts == UpgradeParts::Nothing) {
            // Set before the close, since result tells a clock left alone from an interrupted run
            // by this text.
            leftAlone_ = alreadyCurrent(payloads, record);
            logLine("already current: ", leftAlone_);
            close();
        } else {
            start(parts);
        }
    } else if (event.kind == EngineEvent::Kind::Ended && !closeAnswered_) {
        closeAnswered_ = true;
        press();  // Close
    }
}

void Session::startRecover() {
    if (!settings.recover || startAnswered_) return;
    // Shares the flag with answerUnattended, so a later Identified event cannot start the upgrade
    // a second time.
    startAnswered_ = true;
    press();
}

RunResult Session::result() const {
    const UpgradeOutcome outcome = record.outcome;
    if (outcome == UpgradeOutcome::Closed && !leftAlone_.empty()) return {"already current", Outcome::AlreadyCurrent, {}};
    if (outcome == UpgradeOutcome::Closed || outcome == UpgradeOutcome::None)
        return {"interrupted", outcomeOf(outcome), record.endedByUserCause()};
    return {utf16ToUtf8(std::u16string_view(finalText(outcome))), outcomeOf(outcome), record.cause};
}
