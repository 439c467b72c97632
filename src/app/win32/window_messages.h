// Window messages the comms thread posts to the progress dialog (through Win32UiChannel).
#pragma once
#include <cstdint>

enum WindowMessage : uint32_t {
    MsgTitleText = 1025,
    MsgStatusText = 1026,
    MsgButtonText = 1027,
    MsgOpenSettings = 1031,
    // The button's enabled state (second parameter 1 or 0), posted like the texts so that the
    // comms thread never waits for the window (enabling a window from another thread would).
    MsgButtonEnable = 1033,
};

// The first parameter of every message above as the comms thread posts it. 1025 and 1026 are
// also the dialog manager's own DM_SETDEFID and DM_REPOSITION (WM_USER+1, WM_USER+2), which it
// sends with a control identifier or 0: no control identifier has this value, so the dialog
// tells the engine's messages from the dialog manager's by it.
constexpr uintptr_t engineMessageTag = 0x5A520000;
