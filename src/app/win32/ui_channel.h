// Engine -> progress dialog on Windows: window messages posted to the dialog and its controls.
#pragma once
#include <windows.h>
#include "app/win32/window_messages.h"
#include "engine/messages.h"

class Win32UiChannel final : public UiChannel {
public:
    explicit Win32UiChannel(HWND dialog) : dialog_(dialog) {}
    // The dialog is created after the engine that posts to it.
    void setDialog(HWND dialog) { dialog_ = dialog; }
    // Texts travel as heap copies in the second parameter; the dialog frees them with delete[].
    void post(UiMessage message) override;
    bool hasButton() const override;
    bool hasProgressBar() const override;

private:
    HWND dialog_;
};
