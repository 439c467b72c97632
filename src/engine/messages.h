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

// One message for the window. Texts are copies: the receiver owns them.
struct UiMessage {
    enum Kind { TitleText, StatusText, ButtonText, ButtonEnabled, OpenSettings, ProgressRange, ProgressPosition, Outcome };
    Kind kind;
    std::u16string text;
    uint32_t value = 0;  // enabled flag, range maximum (minimum 0), position, or an UpgradeOutcome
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
    enum Result { Handle0, Handle1, Message, Timeout, Failed };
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
