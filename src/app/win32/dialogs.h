// The Windows tool's two dialogs and its file picker, all on the main thread. They see the
// comms thread only through posted messages.
#pragma once
#include <windows.h>
#include "engine/messages.h"
#include "engine/upgrade_engine.h"
#include "payload/tx_file.h"
#include "serial/port_list.h"

// What the dialog procedures work on; handed to each dialog when it is created.
struct DialogContext {
    HINSTANCE instance = nullptr;
    EngineMailbox& mailbox;    // the comms thread's queue
    UpgradeEngine& engine;  // the progress dialog's initialisation ends the first probe; its port is offered first
    UpgradeSettings& settings;
    PortList& ports;
    const PayloadSet& payloads;
};

// The progress dialog (resource 107, modeless) and the settings dialog (resource 105, modal).
INT_PTR CALLBACK progressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK settingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The open-file picker; with report set, a chosen file that does not load is said in a box.
// True when a file was chosen and loaded.
bool choosePayloadFile(PayloadSet& set, bool report);
