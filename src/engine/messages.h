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
