// The comms thread: scans the ports, identifies the clock and runs the upgrades.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "diag/time_value.h"
#include "engine/messages.h"
#include "engine/upgrade_settings.h"
#include "payload/tx_file.h"
#include "protocol/device_link.h"
#include "serial/port_list.h"

// Bounds on the waits of a running upgrade that have no end of their own. The phase timings
// (0.02 s, 1 s, 2 s, 12.5 s, 0.5 s) are the clock's contract and stay as they are; these only end
// a wait that would otherwise last until the user closes the window.

// The boot loader echoes every record byte as it arrives and answers "@@Bw" once the record is
// in flash (well under a second); 5 s without a byte means the clock is gone.
inline constexpr double recordReplyBound = 5.0;
// The usual XMODEM sender time-out: a block (or the end of transmission) without a reply within
// 10 s is sent again.
inline constexpr double xmodemReplyBound = 10.0;
// The same block refused (NAK or no reply) this many times in a row ends the transfer, as with
// common XMODEM senders.
inline constexpr int xmodemRefusalLimit = 10;
// After the end of transmission the receiver programs its flash before it confirms; 30 s is
// several times what that takes.
inline constexpr double confirmationBound = 30.0;
// After the 12.5 s reboot wait the GPS receiver is probed again and again; a clock that has not
// answered within another 60 s did not come back.
inline constexpr double rebootAnswerBound = 60.0;

struct EngineBounds {
    double recordReply = recordReplyBound;
    double xmodemReply = xmodemReplyBound;
    int xmodemRefusals = xmodemRefusalLimit;
    double confirmation = confirmationBound;
    double rebootAnswer = rebootAnswerBound;
};

struct EngineState {
    size_t scanCursor = 0;  // index into the PortList
    bool probePending = true;
    bool paused = false;
    bool startRequested = false;
    bool closable = false;
    bool quitAfterExit = false;
    bool gpsFollows = false;
    TimeValue portDeadline;
    TimeValue phaseDeadline;
    TimeValue paceDeadline;
    size_t blockCursor = 0;
    int blockNumber = 0;
    uint32_t progressMax = 0;
    // The bound on the current reply wait (see EngineBounds) and the link state it guards: it
    // only acts while the link is still in that state.
    TimeValue replyDeadline;
    LinkState replyWait = LinkState::Idle;
    // The clock has its last record and reboots; the GPS upgrade follows (gpsFollows), or the
    // clock's version is asked again (verifyFollows, the version sent in sentVersion).
    bool rebootWait = false;
    bool verifyFollows = false;
    std::string sentVersion;
    // Chosen when the clock's boot key names its kind: the payload sent and its record size.
    TxFile* clockPayload = nullptr;
    uint16_t recordSize = 0;
    // End of the search for the GPS receiver after the reboot wait; zero when not searching.
    TimeValue rebootDeadline;
    int blockRefusals = 0;  // the current block (or end of transmission) refused in a row
    // Asked to end while a record was in flight (terminalClose): the engine ends once
    // that record is answered or its bound has passed.
    bool closeAfterRecord = false;
    // askBothVersions: the clock answered; its receiver's version is asked next.
    bool gpsVersionAsked = false;
};

class UpgradeEngine {
public:
    using Clock = std::function<TimeValue()>;

    UpgradeEngine(CommDevice& port, DeviceLink& link, PayloadSet& payloads, UpgradeSettings& settings, PortList& ports,
                  Clock clock, UiChannel& ui, EngineWaiter& waiter);

    // The thread's loop: 0 on an orderly end (the user closed, or pressed Close), -1 when its
    // wait or the retrieval of its messages failed.
    int run();

    // Before the comms thread starts: start-up opened the port and asked the clock, whose reply
    // is awaited until replyBy; or nothing is awaited (recover mode, or the window is up and
    // the scan goes on by itself). Once the thread runs, only its messages reach the engine.
    void probeStarted(TimeValue replyBy);
    void probeEnded();

    // The engine's state, for tests and diagnostics: only the engine writes it.
    const EngineState& state() const { return state_; }

    // Recomposes the title and status lines and posts them with the button's state.
    void refreshStatus();

    EngineBounds bounds;
    // After a clock upgrade without a GPS payload, wait for the reboot and ask the clock its
    // version again (the Linux tool does; the desktop tool ends at the last record).
    bool verifyClock = false;
    // The terminal's close (its front ends set it): a record in flight is answered (or reaches
    // its bound) before the end, so that the boot loader is not left inside a record, and the
    // cause says where the close found the upgrade (also logged, "closing: ..."). The desktop
    // window's close ends as it always has, without a cause.
    bool terminalClose = false;
    // The identification asks the clock's version and then its GPS receiver's (a query of what
    // runs where); a clock whose receiver stays silent is identified without it.
    bool askBothVersions = false;
    // How the last upgrade ended (also posted as an Outcome message with its final text), and
    // why it failed (empty on success).
    UpgradeOutcome outcome = UpgradeOutcome::None;
    std::string cause;
    // The version the clock answered after its upgrade and reboot (verifyClock); empty until then.
    std::string verifiedVersion;
    std::u16string titleText;
    std::u16string statusText;

private:
    void scanOpen(TimeValue now);
    void replyLoop(const uint8_t* data, int32_t count);
    void onReply(const LinkEvent& event);
    void onBootKey(const LinkEvent& event);
    void onRecordReply(const LinkEvent& event);
    void onXmodemReply(XmodemReply reply);
    void onConfirmation(bool ok);
    void recordsDone();
    void clockVerified();
    void identificationDone();
    void handleMessage(uint32_t message);
    void phaseExpired();
    void startUpgrade();
    void armReply(double seconds);
    void replyExpired();
    void xmodemRefused(const char* how);
    void resendXmodem();
    void abandon(UpgradeOutcome result, const std::string& why);
    void lineFailed(const char* what);
    // An upgrade runs, or waits for the clock's reboot or its answer after it.
    bool upgrading() const;
    bool lineLost() const;
    UpgradeOutcome failureOutcome() const;
    // With the outcome's final text; why it failed, for the front ends and the log.
    void reportResult(UpgradeOutcome result, const std::string& why = {});
    void reportResult(const char16_t* text, UpgradeOutcome result, const std::string& why = {});
    void postProgress();
    void postProgressRange();
    void postStatus(const std::u16string& text);
    void postOutcome(UpgradeOutcome result);
    void postButtonText(const char16_t* text);
    void postButtonEnabled(bool enabled);
    bool configureFast();
    bool configureUser();
    bool switchLine(uint32_t speed, const char* which);
    void closeDuringGps();
    // Where a close found the upgrade, for the cause of an upgrade ended by the user.
    std::string closedCause() const;
    TimeValue after(double seconds) { return clock_() + TimeValue(seconds); }

    void postEvent(EngineEvent event);
    void postRetry(std::string text);
    void startTransfer(EngineEvent::Transfer transfer, const TxFile& payload);
    std::string portText() const;

    EngineState state_;
    // The transfer under way, for its progress in bytes of the payload actually chosen.
    EngineEvent::Transfer transfer_ = EngineEvent::Transfer::None;
    uint32_t transferBlockSize_ = 0;
    uint64_t transferTotal_ = 0;
    CommDevice& port_;
    DeviceLink& link_;
    PayloadSet& payloads_;
    UpgradeSettings& settings_;
    PortList& ports_;
    Clock clock_;
    UiChannel& ui_;
    bool echoHeld_ = false;        // the last wait left the echo of a record being sent unread
    TimeValue echoGatherUntil_;    // the rest of a record's echo cannot be complete before this
    EngineWaiter& waiter_;
    bool endDecided_ = false;
    uint8_t receive_[1024] = {};
};
