// Window messages the comms thread posts to the progress dialog (through Win32UiChannel).
#pragma once
#include <cstdint>

enum WindowMessage : uint32_t {
    MsgTitleText = 1025,
    MsgStatusText = 1026,
    MsgButtonText = 1027,
    MsgOpenSettings = 1031,
    // The button's enabled state (first parameter 1 or 0), posted like the texts so that the
    // comms thread never waits for the window (enabling a window from another thread would).
    MsgButtonEnable = 1033,
};
