// The comms thread: scans the ports, identifies the clock and runs the upgrades.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "diag/time_value.h"
#include "engine/messages.h"
#include "engine/upgrade_settings.h"
#include "payload/tx_file.h"
#include "protocol/device_link.h"
#include "serial/port_list.h"

// The clock's own timings: what its firmware, its boot loader and its GPS receiver are relied on to
// do, and when. They are the clock's contract, the same on every front end; the terminal's
// countdown of the reboot and --info's estimate are made from them.

// The boot loader and the XMODEM transfer run at this speed, whatever the user's.
inline constexpr uint32_t fastSpeed = 115200;
// The clock takes the boot request at the fast speed this long after its upgrade command (sent at
// the user speed; no reply is read).
inline constexpr double clockCommandWait = 0.02;
// The boot loader answers the boot request with its key line ("@@Bx" or "@@Br") within 1 s;
// without it the clock upgrade command is sent again.
inline constexpr double bootKeyWindow = 1.0;
// After its last record the clock restarts by itself; it answers again once this long has passed.
inline constexpr double clockRebootWait = 12.5;
// The clock hands the line to its GPS receiver this long after the GPS upgrade command (sent at
// the user speed), and the line goes fast.
inline constexpr double gpsCommandWait = 1.0;
// The receiver asks for the first block ('C') within 2 s of the fast line; without it the GPS
// upgrade command is sent again.
inline constexpr double xmodemStartWindow = 2.0;
// A port asked for its clock's (or receiver's) version has its answer within this window, or the
// scan moves on.
inline constexpr double probeWindow = 0.5;
// After the GPS transfer exit the tool returns to the user speed this long later, once the
// receiver has left the transfer.
inline constexpr double transferExitWait = 0.5;
// The transmit ring (the record frames) goes out at most paceChunk bytes (device_link.h) at a
// time and at least this far apart, as the boot loader takes and echoes them.
inline constexpr double paceInterval = 0.02;

// Bounds on the waits of a running upgrade that have no end of their own. The timings above are
// the clock's contract and stay as they are; these only end a wait that would otherwise last until
// the user closes the window.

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
// After the reboot wait the same port is asked again and again (the clock first when its version
// is checked or both versions are asked, else its GPS receiver); a clock that has not answered
// within another 60 s did not come back.
inline constexpr double rebootAnswerBound = 60.0;

struct EngineBounds {
    double recordReply = recordReplyBound;
    double xmodemReply = xmodemReplyBound;
    int xmodemRefusals = xmodemRefusalLimit;
    double confirmation = confirmationBound;
    double rebootAnswer = rebootAnswerBound;
};

// Whether the identification asks the clock's version and then its GPS receiver's; a clock whose
// receiver stays silent is identified without it.
enum class BothVersions {
    Never,        // the clock's version while a clock payload is loaded, else the receiver's alone
    ForCombined,  // both when the payload carries both parts (outside recover mode): the person sees
                  // both versions, and an unattended start leaves out a part that already runs the
                  // payload's version
    Always,       // a query of what runs where, whatever the payload
};

// How a front end wants its engine to run, fixed for the engine's life. The defaults are the
// desktop tool's.
struct EngineOptions {
    BothVersions askBothVersions = BothVersions::Never;
    // A port that stays silent to the version query is asked once more (once a run), with the boot
    // request at the fast settings: a key line there is a clock left in its boot loader (by a cut
    // upgrade, here or on another machine). The engine then holds the port open in recover mode
    // (the InBootLoader event says which kind of clock it is) and the start finishes the upgrade.
    bool findBootLoader = false;
    // After a clock upgrade without a GPS payload, wait for the reboot and ask the clock its
    // version again (the Linux tool and the page do; the desktop tool ends at the last record).
    // With a GPS upgrade to follow, the clock is asked before its receiver, so that a clock that
    // did not come back is told from a silent receiver, and one back on another version than it
    // was sent ends the run not confirmed, its receiver's upgrade not started.
    bool verifyClock = false;
    // A close of a running upgrade lets the record in flight be answered (or reach its bound)
    // first, so that the boot loader is not left inside a record; the cause and the status say
    // where the close found the upgrade (also logged, "closing: ..."). Unset, the desktop window's
    // close ends as it always has, without a cause.
    bool closeAfterRecordWithCause = false;
    // The command that finishes an upgrade left in the boot loader, for the port given (UTF-8);
    // a cause that leaves the clock there names it. Unset (or giving no text): the desktop tool's
    // -r switch.
    std::function<std::string(const std::string& port)> recoverCommand;
    // The bounds on the waits that have no end of their own (tests shorten them).
    EngineBounds bounds;
};

// Scanning, and the probe windows of Paused, Ready (start-up's own probe) and AfterReboot.
struct ScanState {
    size_t cursor = 0;  // index into the PortList: the port the scan opens next
    // A probe is out on the port just opened (or on one that did not open, for its window): the
    // scan opens no other port until it has an answer or its window has passed.
    bool probePending = false;
    // End of that probe's window: by then the port is given up and the scan's place moves on.
    // Passing does not disarm it: the next scan open sets it anew, so while paused (no scan open)
    // it passes again on every pass. Zero: no window runs (an answer, the settings or a start).
    TimeValue probeDeadline;
    // askBothVersions: the clock answered; its receiver's version is asked within the window.
    bool receiverAsked = false;
    // findBootLoader: the port stayed silent to the version query and its boot request is out at
    // the fast settings; the window is the boot loader's second for its key line.
    bool bootAsked = false;
};

// ClockUpgrade and GpsTransfer: the payload on its way.
struct TransferState {
    EngineEvent::Transfer kind = EngineEvent::Transfer::None;
    // The clock's payload, chosen when its boot key names the clock's kind, and its record size.
    TxFile* clockPayload = nullptr;
    uint16_t recordSize = 0;
    size_t cursor = 0;  // the block being sent; past the last one, the end of transmission
    int number = 0;     // that block's number, from 1: the progress position
    int refusals = 0;   // GPS: the block (or the end of transmission) refused in a row
    uint32_t progressMax = 0;
    // The progress in bytes of the payload actually chosen.
    uint32_t blockSize = 0;
    uint64_t bytesTotal = 0;
    // The bound on the current reply wait (see EngineBounds) and the link state it guards: it
    // only acts while the link is still in that state.
    TimeValue replyDeadline;
    LinkState replyWait = LinkState::Idle;
};

// What follows the clock's last record, once the clock has restarted.
enum class AfterClock {
    GpsUpgrade,    // its GPS receiver's upgrade (a combined payload)
    Verification,  // its version is asked again (verifyClock)
};

// RebootWait and AfterReboot.
struct RebootState {
    AfterClock follows = AfterClock::GpsUpgrade;
    std::string sentVersion;   // the version the clock should run after its reboot
    TimeValue answerDeadline;  // AfterReboot: without an answer by then the upgrade has failed
    bool heard = false;        // AfterReboot: a byte has come from the line since the wait
    bool clockAnswered = false;  // AfterReboot, a GPS upgrade to follow: the clock gave its version
};

struct EngineState {
    EnginePhase phase = EnginePhase::Scanning;
    ScanState scan;
    TransferState transfer;
    RebootState reboot;
    // The clock's own timing of the current step (clockCommandWait, bootKeyWindow, ...); the
    // link's state, or the phase, says what its end does.
    TimeValue phaseDeadline;
    TimeValue paceDeadline;  // earliest time for the next paced chunk of the transmit ring
};

class UpgradeEngine {
public:
    using Clock = std::function<TimeValue()>;

    UpgradeEngine(CommDevice& port, DeviceLink& link, PayloadSet& payloads, const UpgradeSettings& settings,
                  PortList& ports, Clock clock, UiChannel& ui, EngineWaiter& waiter, EngineOptions options = {});

    // The thread's loop: 0 on an orderly end (the user closed, or pressed Close), -1 when its
    // wait or the retrieval of its messages failed.
    int run();

    // The hand-over from start-up, before the comms thread starts: the port the settings name
    // and their recover mode are the engine's from here. probeStarted: start-up opened that port
    // and asked the clock, whose reply is awaited until replyBy. probeEnded: no probe holds the
    // button back any more (recover mode, or the window is up): a port start-up opened is ready
    // for the upgrade (its reply may still come in), else the scan goes on by itself. Once the
    // thread runs, only its messages reach the engine.
    void probeStarted(TimeValue replyBy);
    void probeEnded();
    // Recover mode on a port the front end names: nothing is opened until the settings' message
    // (MsgSettingsApplied), which opens the settings' port and starts the upgrade at once.
    void holdForSettings();

    // The engine's state, for tests and diagnostics: only the engine writes it, its phase through
    // enterPhase.
    const EngineState& state() const { return state_; }
    EnginePhase phase() const { return state_.phase; }
    // The port the engine has open, or tried last: the settings dialogs show it as the current
    // one. Read by a front end only while the engine waits for the settings (after OpenSettings).
    const std::u16string& currentPort() const { return currentPort_; }
    // Recover mode: asked for by the settings at the hand-over, or set for the rest of the run
    // by settings applied during it (the upgrade starts without identification).
    bool recover() const { return recover_; }

    // Recomposes the title and status lines and posts them with the button's state.
    void refreshStatus();

private:
    // One pass of the loop: what it waits on and for how long; what woke it; which deadlines
    // have passed.
    struct WaitPlan {
        WaitHandle handles[2];  // the port's read and write, when the port is waited on
        int count = 0;
        bool collectEcho = false;  // the echo held back is read before the next chunk leaves: no wait
        bool pacingHold = false;   // the next chunk of the transmit ring is not due yet
        TimeValue timeout;
    };
    bool planWait(WaitPlan& plan);
    void planPortWait(TimeValue now, WaitPlan& plan);
    bool onWake(EngineWaiter::Result woke);
    // Every change of the phase: logged ("phase Scanning -> Ready") and posted (PhaseChanged).
    void enterPhase(EnginePhase next);
    bool takeMessages();
    void readDone();
    void checkDeadlines(TimeValue now);
    bool endDue();

    // Scanning and identification.
    void scanOpen(TimeValue now);
    void askOpenedPort();
    void probeWindowPassed();
    bool askBootLoader();
    void bootLoaderFound(const LinkEvent& event);
    void identificationDone();
    // The thread messages.
    void handleMessage(uint32_t message);
    void buttonPressed();
    void closeRequested();
    void applySettings();
    void probeSettings();
    const char* busyWith() const;
    // Replies, by the link's state.
    void replyLoop(const uint8_t* data, int32_t count);
    void onReply(const LinkEvent& event);
    void onBootKey(const LinkEvent& event);
    void onRecordReply(const LinkEvent& event);
    void recordsDone();
    void clockVerified();
    bool clockBackBeforeGps();
    // "after the reboot the clock runs F2.20, not F2.30"
    std::string notTakenCause(const std::string& running) const;
    void onXmodemReply(XmodemReply reply);
    void onConfirmation(bool ok);
    // The upgrade's steps and bounds.
    void startUpgrade();
    void startClockUpgrade();
    void startGpsTransfer();
    void dataUnavailable();
    void phaseExpired();
    void rebootOver();
    void armReply(double seconds);
    void replyExpired();
    void rebootAnswerMissing();
    void xmodemRefused(const char* how);
    void resendXmodem();
    void abandon(UpgradeOutcome result, const std::string& why);
    void lineFailed(const char* what);
    void closeDuringGps();
    // An upgrade runs, or waits for the clock's reboot or its answer after it.
    bool upgrading() const;
    // The clock restarts with its image, and its version is asked again after it.
    bool verifying() const;
    bool asksClockFirst() const;
    bool asksBothVersions() const;
    // "; the clock waits in its boot loader" (or "may wait", before its key came) and how to
    // finish the upgrade from there.
    std::string bootLoaderNextStep(bool certain) const;
    // The front end's command that finishes the upgrade on this port; empty when it names none.
    std::string recoverCommandText() const;
    bool lineLost() const;
    UpgradeOutcome failureOutcome() const;
    // Where a close found the upgrade, for the cause of an upgrade ended by the user.
    std::string closedCause() const;
    bool configureFast();
    bool configureUser();
    bool switchLine(uint32_t speed, const char* which);
    TimeValue after(double seconds) { return clock_() + TimeValue(seconds); }

    // What the front ends are told. A result (an outcome other than None) ends the phases: the
    // Ended event carries it with its cause.
    void reportResult(UpgradeOutcome result, const std::string& why = {});
    void reportResult(const char16_t* text, UpgradeOutcome result, std::string why = {});
    void postEnded(UpgradeOutcome result);
    void postProgress();
    void postProgressRange();
    void postStatus(const std::u16string& text);
    void postButtonText(const char16_t* text);
    void postButtonEnabled(bool enabled);
    void postEvent(EngineEvent event);
    void postRetry(std::string text);
    void startTransfer(EngineEvent::Transfer kind, const TxFile& payload);
    std::string portText() const;

    EngineState state_;
    const EngineOptions options_;
    CommDevice& port_;
    DeviceLink& link_;
    PayloadSet& payloads_;
    const UpgradeSettings& settings_;
    PortList& ports_;
    Clock clock_;
    UiChannel& ui_;
    EngineWaiter& waiter_;
    std::u16string currentPort_;
    bool recover_ = false;
    // The ports already asked for a boot loader this run (findBootLoader): each is asked once.
    std::vector<std::u16string> bootAskedPorts_;
    // The port the terminal's settings named is being asked (MsgProbeSettings).
    bool settingsProbe_ = false;
    // Why the upgrade failed or where the user's close found it (empty on success), and the
    // version the clock answered after its upgrade and reboot (verifyClock): both travel on the
    // Ended event.
    std::string cause_;
    std::string verifiedVersion_;
    // The button's label is "Close": a press ends the run.
    bool buttonEnds_ = false;
    // Asked to end while a record was in flight (closeAfterRecordWithCause): the run ends once that record is
    // answered or has failed.
    bool closeAfterRecord_ = false;
    // What the start asked for: the payload's parts as loaded (the button), or one of them.
    enum class StartParts { Payload, ClockOnly, ReceiverOnly };
    StartParts parts_ = StartParts::Payload;
    // Whether the GPS upgrade follows the clock's (and its reboot).
    bool gpsAfterClock() const { return !payloads_.gpsImage.empty() && parts_ != StartParts::ClockOnly; }
    // The end of the run was decided during this pass: the loop returns at its end.
    bool endDecided_ = false;
    bool echoHeld_ = false;        // the last wait left the echo of a record being sent unread
    TimeValue echoGatherUntil_;    // the rest of a record's echo cannot be complete before this
    std::u16string titleText_;
    std::u16string statusText_;
    uint8_t receive_[1024] = {};
};
