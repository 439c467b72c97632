// The messages between the comms thread and the front end, and the seams they travel through.
// The window-message numbers the Windows dialog receives are the Windows front end's own
// (app/win32/window_messages.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "diag/time_value.h"
#include "serial/comm_device.h"

// Thread messages: the front end -> the comms thread (the numbers the dialogs post).
enum ThreadMessage : uint32_t {
    MsgButtonPressed = 1028,
    MsgDialogClosed = 1029,
    MsgSettingsApplied = 1030,
    // The terminal's unattended starts of a combined payload when one part already runs the
    // payload's version: the clock's upgrade alone (then its version is checked after the
    // reboot, as without a GPS payload), or the GPS receiver's alone.
    MsgStartClockOnly = 1031,
    MsgStartReceiverOnly = 1032,
    // The terminal's settings, before anything is written blind: the port and line they name
    // (written before this is posted) are asked as the scan asks a port. A clock that answers is
    // identified there; a silent port ends the probe paused again (the PortSilent event).
    MsgProbeSettings = 1033,
};

// How an upgrade ended, beside its final text.
enum class UpgradeOutcome : uint32_t {
    None,             // no end yet
    ClockFinished,    // "ZRV Upgrade Finished."
    ClockFailed,      // "ZRV Upgrade Failed."
    ClockNotConfirmed,  // "ZRV Upgrade Not Confirmed.": after the reboot the clock runs another version or is silent
    GpsFinished,      // "GPS Upgrade Finished."
    GpsFailed,        // "GPS Upgrade Failed."
    DataUnavailable,  // "Upgrade Data Unavailable": nothing to send
    Closed,           // the user ended the program before a result
};

// Where the run is. Within a phase the link's own state (LinkState) says what is awaited on the
// line; a phase's data is the member of EngineState named in brackets.
enum class EnginePhase {
    Scanning,      // the ports are opened and asked in turn until one answers (scan)
    Paused,        // the settings are wanted: no port is opened or waited on until they are applied
    Ready,         // a port is open for the upgrade (its clock answered, or start-up or the settings
                   // named it): the button starts the upgrade on it
    Starting,      // the upgrade starts at the end of this pass (the button, the settings, or the
                   // boot loader is asked again)
    ClockUpgrade,  // the clock's boot loader is asked for and takes the records (transfer)
    RebootWait,    // the clock has its last record and restarts (reboot)
    AfterReboot,   // the same port is asked again until the clock or its receiver answers (reboot)
    GpsTransfer,   // the GPS receiver takes its image, up to its confirmation (transfer)
    Ending,        // closed during the GPS transfer: the receiver is told to leave it, then the run ends
    Ended,         // the Ended event is out (a result, or the user's end before one); after a result
                   // the loop goes on until the run is closed
};

// The phase's name as the code has it: the log's "phase Scanning -> Ready".
inline const char* phaseName(EnginePhase phase) {
    switch (phase) {
        case EnginePhase::Scanning: return "Scanning";
        case EnginePhase::Paused: return "Paused";
        case EnginePhase::Ready: return "Ready";
        case EnginePhase::Starting: return "Starting";
        case EnginePhase::ClockUpgrade: return "ClockUpgrade";
        case EnginePhase::RebootWait: return "RebootWait";
        case EnginePhase::AfterReboot: return "AfterReboot";
        case EnginePhase::GpsTransfer: return "GpsTransfer";
        case EnginePhase::Ending: return "Ending";
        case EnginePhase::Ended: return "Ended";
    }
    return "?";
}


// What the engine did, as a value the front ends act on (the window's texts are for people).
// Posted beside the window's messages, in order with them.
struct EngineEvent {
    enum class Kind {
        PortOpened,     // port: the scan (or the settings) opened it and asks the clock
        PortNotOpened,  // port, status: why it did not open
        Identified,     // port, clockVersion, gpsVersion: a clock (or receiver) answered
        TransferStarted,  // transfer, blocksTotal, bytesTotal: the payload actually chosen starts
        Progress,       // transfer, blocksDone (as the window's bar shows it), blocksTotal, bytesDone, bytesTotal
        Retrying,       // text: a wait ran out or was refused and is tried again
        Ended,          // outcome, cause, verifiedVersion: how the upgrade ended, why it failed (empty on
                        // success), and the version the clock answered after its upgrade and reboot
                        // (when the engine asks it again; empty otherwise)
        InBootLoader,   // port, xgate: a port silent to the version query answered the boot request with
                        // its key line: a clock waits there in its boot loader (xgate: "@@Bx", else "@@Br")
        PortSilent,     // port: the port the settings named (MsgProbeSettings) did not answer in time
        PhaseChanged,   // port, from, phase, checksClock: the engine went from one phase to the next (its
                        // log says "phase Scanning -> Ready"); a front end follows the run by these, never
                        // by the words of the status line
    };
    enum class Transfer { None, Clock, Gps };
    Kind kind = Kind::Ended;
    std::string port;  // UTF-8
    Status status;
    std::string clockVersion, gpsVersion;
    Transfer transfer = Transfer::None;
    // The transfer's blocks (records or GPS blocks) as the window's bar counts them, and the bytes
    // of the payload acknowledged: the one channel of progress for the front ends that act on values.
    uint32_t blocksDone = 0, blocksTotal = 0;
    uint64_t bytesDone = 0, bytesTotal = 0;
    std::string text;
    UpgradeOutcome outcome = UpgradeOutcome::None;
    std::string cause;
    std::string verifiedVersion;
    bool xgate = false;  // InBootLoader: the kind of clock its key line names
    EnginePhase from = EnginePhase::Scanning, phase = EnginePhase::Scanning;  // PhaseChanged
    // PhaseChanged to AfterReboot: the clock itself is asked its version, to check its upgrade
    // (its answer is the run's result), rather than its receiver for the GPS upgrade to follow.
    bool checksClock = false;

    static EngineEvent portOpened(std::string port) { return make(Kind::PortOpened, std::move(port)); }
    static EngineEvent portSilent(std::string port) { return make(Kind::PortSilent, std::move(port)); }
    static EngineEvent portNotOpened(std::string port, Status why) {
        EngineEvent e = make(Kind::PortNotOpened, std::move(port));
        e.status = std::move(why);
        return e;
    }
    static EngineEvent identified(std::string port, std::string clock, std::string gps) {
        EngineEvent e = make(Kind::Identified, std::move(port));
        e.clockVersion = std::move(clock);
        e.gpsVersion = std::move(gps);
        return e;
    }
    static EngineEvent progress(Kind kind, Transfer transfer, uint32_t blocksDone, uint32_t blocksTotal, uint64_t done,
                                uint64_t total) {
        EngineEvent e = make(kind, {});
        e.transfer = transfer;
        e.blocksDone = blocksDone;
        e.blocksTotal = blocksTotal;
        e.bytesDone = done;
        e.bytesTotal = total;
        return e;
    }
    static EngineEvent retrying(std::string text) {
        EngineEvent e = make(Kind::Retrying, {});
        e.text = std::move(text);
        return e;
    }
    static EngineEvent ended(std::string port, UpgradeOutcome outcome, std::string cause,
                             std::string verifiedVersion = {}) {
        EngineEvent e = make(Kind::Ended, std::move(port));
        e.outcome = outcome;
        e.cause = std::move(cause);
        e.verifiedVersion = std::move(verifiedVersion);
        return e;
    }

    static EngineEvent inBootLoader(std::string port, bool xgate) {
        EngineEvent e = make(Kind::InBootLoader, std::move(port));
        e.xgate = xgate;
        return e;
    }
    static EngineEvent phaseChanged(std::string port, EnginePhase from, EnginePhase to, bool checksClock) {
        EngineEvent e = make(Kind::PhaseChanged, std::move(port));
        e.from = from;
        e.phase = to;
        e.checksClock = checksClock;
        return e;
    }

private:
    static EngineEvent make(Kind kind, std::string port) {
        EngineEvent e;
        e.kind = kind;
        e.port = std::move(port);
        return e;
    }
};

// One message for the window. Texts are copies: the receiver owns them.
struct UiMessage {
    enum Kind { TitleText, StatusText, ButtonText, ButtonEnabled, OpenSettings, ProgressRange, ProgressPosition, Event };
    UiMessage() = default;
    UiMessage(Kind k, std::u16string t = {}, uint32_t v = 0, std::shared_ptr<const EngineEvent> e = {})
        : kind(k), text(std::move(t)), value(v), event(std::move(e)) {}

    Kind kind = TitleText;
    std::u16string text;
    uint32_t value = 0;  // enabled flag, range maximum (minimum 0), or position
    std::shared_ptr<const EngineEvent> event;  // Event only
};

// The final text that goes with an outcome (empty for None and Closed, which have none).
inline const char16_t* finalText(UpgradeOutcome outcome) {
    switch (outcome) {
        case UpgradeOutcome::ClockFinished: return u"ZRV Upgrade Finished.";
        case UpgradeOutcome::ClockFailed: return u"ZRV Upgrade Failed.";
        case UpgradeOutcome::ClockNotConfirmed: return u"ZRV Upgrade Not Confirmed.";
        case UpgradeOutcome::GpsFinished: return u"GPS Upgrade Finished.";
        case UpgradeOutcome::GpsFailed: return u"GPS Upgrade Failed.";
        case UpgradeOutcome::DataUnavailable: return u"Upgrade Data Unavailable";
        default: return u"";
    }
}

// The terminal's status once the user ended a running upgrade (Closed has no final text of its
// own: the desktop window keeps the last status it showed).
inline constexpr const char16_t* interruptedText = u"Upgrade interrupted.";

inline bool isSuccess(UpgradeOutcome outcome) {
    return outcome == UpgradeOutcome::ClockFinished || outcome == UpgradeOutcome::GpsFinished;
}

// Engine -> window. Posting never waits for the window.
class UiChannel {
public:
    virtual ~UiChannel() = default;
    virtual void post(UiMessage message) = 0;
    // Whether the dialog's button (control 1) and progress bar (control 1000) exist.
    virtual bool hasButton() const { return true; }
    virtual bool hasProgressBar() const { return true; }
};

// The comms thread's one wait: the port's two handles plus its own message queue.
class EngineWaiter {
public:
    // ReadReady: handles[0], the port's read handle, woke the wait; WriteReady: handles[1], its
    // write handle.
    enum Result { ReadReady, WriteReady, Message, Timeout, Failed };
    virtual ~EngineWaiter() = default;
    // Called on the comms thread before its first wait.
    virtual void attach() {}
    // Waits at most timeout. Windows takes it in whole milliseconds (toMilliseconds: a remaining
    // time below 1 ms only polls); POSIX waits to the nanosecond, so a pacing deadline less than a
    // millisecond away is slept out rather than polled for.
    virtual Result wait(const WaitHandle* handles, int count, TimeValue timeout) = 0;
    // Takes one waiting thread message: 1 taken, 0 none left, -1 retrieval error.
    virtual int takeMessage(uint32_t& message) = 0;
    // A handle that is readable while a thread message waits, for a port to watch in a wait of
    // its own (none where the messages cannot be watched through a handle).
    virtual WaitHandle wakeHandle() const { return {}; }
};

// Window -> engine: posts a thread message to the comms thread.
class EngineMailbox {
public:
    virtual ~EngineMailbox() = default;
    virtual bool post(uint32_t message) = 0;
};
