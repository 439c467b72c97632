// zrvupdate.exe: the Windows desktop tool. Start-up (shared with the Linux tool), the progress
// dialog, the comms thread running the engine, and the main thread's message loop.
#include <windows.h>
#include <commctrl.h>
#include <iostream>
#include "app/session/session.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/win32/dialogs.h"
#include "app/win32/resource.h"
#include "app/win32/ui_channel.h"
#include "base/text.h"
#include "diag/log.h"

namespace {

// An early end's box: the tool's text, and on a second line the system's reason when there is
// one (the port that did not open and why, the file that did not load and why).
void errorBox(const std::string& text, const std::string& reason) {
    const std::u16string shown = utf8ToUtf16(reason.empty() ? text : text + "\n" + reason);
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(shown.c_str()), L"Error", MB_OK);
}

// The Windows part of the start-up: the file picker and the message boxes.
class WindowsStartup : public StartupFrontEnd {
public:
    bool pickPayloadFile(PayloadSet& set) override { return choosePayloadFile(set, true); }
    void report(const StartupReport& report) override {
        switch (report.end) {
            case StartupEnd::PayloadNotLoaded: {
                const std::string text = "Unable to load upgrade data from " + report.subject;
                logLineTo(std::cerr, text);
                // A program started from the desktop has no standard error to read: the box
                // says it too, unless the run only converts (a command line's job).
                if (!commandLineOptions().convertPath) errorBox(text, report.status.message());
                break;
            }
            case StartupEnd::NoPorts: errorBox("No com ports detected.", report.status.message()); break;
            case StartupEnd::PortNotOpened: errorBox("Unable to open comm port.", report.status.message()); break;
            default: break;
        }
    }
};

DWORD WINAPI commsThread(LPVOID engine) {
    return static_cast<DWORD>(static_cast<UpgradeEngine*>(engine)->run());
}

// Pumps the dialog's messages until the comms thread has ended; -1 when retrieval fails.
int messageLoop(HWND dialog, HANDLE thread) {
    HANDLE waitOn = thread;
    bool quit = false;
    while (!quit) {
        const DWORD handles = waitOn != nullptr ? 1 : 0;
        const DWORD woke = MsgWaitForMultipleObjects(handles, handles != 0 ? &waitOn : nullptr, FALSE, 200, 0xFF);
        if (woke == WAIT_OBJECT_0 + handles) {
            MSG msg;
            for (;;) {
                const BOOL got = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
                if (got == -1) return -1;
                if (got == 0) break;
                if (msg.message == WM_QUIT) {
                    quit = true;
                    continue;
                }
                // Escape while nothing in the dialog has the keyboard focus (its one button is
                // disabled during an upgrade) still closes it, as it does at any other time.
                if ((msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) && msg.wParam == VK_ESCAPE &&
                    IsWindow(dialog) && (msg.hwnd == dialog || IsChild(dialog, msg.hwnd)) &&
                    (GetFocus() == nullptr || GetFocus() == dialog)) {
                    SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                    continue;
                }
                if (IsWindow(dialog) && IsDialogMessageW(dialog, &msg)) continue;
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        } else if (handles != 0 && woke == WAIT_OBJECT_0) {
            logLine("Comms thread finished");
            PostQuitMessage(0);
            waitOn = nullptr;
        } else if (woke == WAIT_FAILED) {
            logLine("Wait FAILED.");
            break;
        }
    }
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    CommandLineOptions& options = commandLineOptions();
    options.targetPort.reset();
    parseCommandLine();
    UpgradeSettings& settings = serialSettings();
    PortList& ports = portList();
    PayloadSet& set = payloads();
    Win32UiChannel window(nullptr);
    Session session(settings, ports, set, window);  // the engine's default options: the desktop tool's

    WindowsStartup frontEnd;
    StartupContext context{settings, options, ports, set, *session.device, session.link, session.engine, false};
    if (runStartup(context, frontEnd) != StartupEnd::Ready) return 0;

    // The progress bar's class exists before the dialog that holds one is created.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    DialogContext dialogContext{instance, *session.mailbox, session.engine, settings, ports, set};
    const HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_PROGRESS), nullptr, progressDialogProc,
                                           reinterpret_cast<LPARAM>(&dialogContext));
    if (dialog == nullptr) {
        logLine("the progress dialog could not be created: ", GetLastError());
        return 0;
    }
    window.setDialog(dialog);
    session.prepare();
    DWORD threadId = 0;
    const HANDLE thread = CreateThread(nullptr, 0, commsThread, &session.engine, 0, &threadId);
    if (thread == nullptr) {
        logLine("the comms thread could not be started: ", GetLastError());
        return 0;
    }
    const int code = messageLoop(dialog, thread);
    // The engine lives on this stack: a loop that ended before the comms thread (a failed wait)
    // ends the process without unwinding under the running thread.
    if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) ExitProcess(static_cast<UINT>(code));
    CloseHandle(thread);
    return code;
}
