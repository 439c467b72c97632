// The engine's Windows seams under Wine: the comms thread's wait and message queue, the window
// messages to a real dialog-like window with a button and a progress bar, the progress dialog
// itself under the dialog manager, and what the Win32 port makes of a system error.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <string>
#include <thread>
#include <vector>
#include "app/win32/dialogs.h"
#include "app/win32/resource.h"
#include "app/win32/ui_channel.h"
#include "engine/thread_mailbox.h"
#include "serial/comm_device_win32.h"

namespace {
std::vector<std::wstring> received;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == MsgTitleText || msg == MsgStatusText || msg == MsgButtonText) {
        auto* text = reinterpret_cast<wchar_t*>(lp);
        received.push_back(std::to_wstring(msg) + L":" + text);
        delete[] text;
        return 0;
    }
    if (msg == MsgButtonEnable) {
        EXPECT_EQ(wp, engineMessageTag);
        EnableWindow(GetDlgItem(hwnd, 1), lp != 0);
        return 0;
    }
    if (msg == MsgOpenSettings) {
        received.push_back(L"open settings");
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}
}  // namespace

TEST(Win32Mailbox, ThreadMessagesHandlesAndTimeouts) {
    auto mailbox = createThreadMailbox();
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    const WaitHandle handles[2] = {{reinterpret_cast<intptr_t>(events[0]), 0}, {reinterpret_cast<intptr_t>(events[1]), 0}};
    std::vector<int> results;
    std::vector<uint32_t> messages;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread comms([&] {
        mailbox->attach();
        SetEvent(ready);
        WaitForSingleObject(posted, 5000);  // both messages wait in the queue, not one of them
        results.push_back(mailbox->wait(handles, 2, TimeValue(5, 0)));  // a posted message
        uint32_t m = 0;
        while (mailbox->takeMessage(m) == 1) messages.push_back(m);
        results.push_back(mailbox->wait(handles, 2, TimeValue(0, 50000000)));  // nothing: time-out
        SetEvent(events[1]);
        results.push_back(mailbox->wait(handles, 2, TimeValue(5, 0)));
        SetEvent(events[0]);
        results.push_back(mailbox->wait(handles, 2, TimeValue(5, 0)));  // the lower slot wins
        results.push_back(mailbox->wait(nullptr, 0, TimeValue(0, 20000000)));
    });
    WaitForSingleObject(ready, 5000);
    EXPECT_TRUE(mailbox->post(MsgButtonPressed));
    EXPECT_TRUE(mailbox->post(MsgSettingsApplied));
    SetEvent(posted);
    comms.join();
    EXPECT_EQ(results, (std::vector<int>{EngineWaiter::Message, EngineWaiter::Timeout, EngineWaiter::WriteReady,
                                         EngineWaiter::ReadReady, EngineWaiter::Timeout}));
    EXPECT_EQ(messages, (std::vector<uint32_t>{MsgButtonPressed, MsgSettingsApplied}));
    for (HANDLE h : {events[0], events[1], ready, posted}) CloseHandle(h);
}

// A message already in the queue is reported by the wait, also when something on the thread has
// looked at the queue since it came (the queue then no longer counts it as new input), and while
// one of the port's handles is signalled, when the port's own wait has watched the wake-up.
TEST(Win32Mailbox, AMessageTheQueueNoLongerCountsAsNewIsStillTaken) {
    auto mailbox = createThreadMailbox();
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<int> results;
    std::thread comms([&] {
        mailbox->attach();
        SetEvent(ready);
        WaitForSingleObject(posted, 5000);
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // looked at, left in the queue
        const WaitHandle wake = mailbox->wakeHandle();
        EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(wake.value), 0), WAIT_OBJECT_0);
        results.push_back(mailbox->wait(nullptr, 0, TimeValue(2, 0)));
        uint32_t m = 0;
        results.push_back(mailbox->takeMessage(m));
        results.push_back(static_cast<int>(m == MsgButtonPressed));
        results.push_back(mailbox->takeMessage(m));  // the queue is empty: the wake-up is reset
        results.push_back(mailbox->wait(nullptr, 0, TimeValue(0, 50000000)));
    });
    WaitForSingleObject(ready, 5000);
    EXPECT_TRUE(mailbox->post(MsgButtonPressed));
    SetEvent(posted);
    comms.join();
    EXPECT_EQ(results, (std::vector<int>{EngineWaiter::Message, 1, 1, 0, EngineWaiter::Timeout}));
    for (HANDLE h : {ready, posted}) CloseHandle(h);
}

TEST(Win32UiChannel, TextsButtonAndAWideProgressRange) {
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZrvTestDialog";
    RegisterClassW(&wc);
    HWND dialog = CreateWindowExW(0, L"ZrvTestDialog", L"test", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                                  wc.hInstance, nullptr);
    ASSERT_NE(dialog, nullptr);
    HWND button = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD, 0, 0, 50, 20, dialog, reinterpret_cast<HMENU>(1),
                                  wc.hInstance, nullptr);
    HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD, 0, 30, 200, 20, dialog,
                               reinterpret_cast<HMENU>(1000), wc.hInstance, nullptr);
    ASSERT_NE(bar, nullptr);
    Win32UiChannel ui(dialog);
    EXPECT_TRUE(ui.hasButton());
    EXPECT_TRUE(ui.hasProgressBar());
    std::thread engine([&] {
        ui.post({UiMessage::TitleText, u"Upgrade ZRV (New F2.20).", 0});
        std::u16string status = u"Scanning (COM1)...";
        ui.post({UiMessage::StatusText, status, 0});
        status = u"changed after posting";  // the posted copy is unaffected
        ui.post({UiMessage::ButtonText, u"Ok", 0});
        ui.post({UiMessage::ButtonEnabled, {}, 0});
        ui.post({UiMessage::OpenSettings, {}, 0});
        ui.post({UiMessage::ProgressRange, {}, 70001});
        ui.post({UiMessage::ProgressPosition, {}, 69000});
    });
    engine.join();
    pump();
    EXPECT_EQ(received, (std::vector<std::wstring>{L"1025:Upgrade ZRV (New F2.20).", L"1026:Scanning (COM1)...", L"1027:Ok",
                                                   L"open settings"}));
    EXPECT_FALSE(IsWindowEnabled(button));
    PBRANGE range = {};
    SendMessageW(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iHigh, 70001);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 69000);
    DestroyWindow(dialog);
}

namespace {
// The comms thread's side of the dialog: what the dialog posted to it.
struct RecordingMailbox : EngineMailbox {
    bool post(uint32_t message) override {
        posted.push_back(message);
        return true;
    }
    std::vector<uint32_t> posted;
};

// The main thread's loop, as the program runs it: the dialog manager sees every message first.
void pumpDialog(HWND dialog) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (IsDialogMessageW(dialog, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

std::wstring controlText(HWND dialog, int id) {
    wchar_t text[128] = {};
    GetDlgItemTextW(dialog, id, text, 128);
    return text;
}

// Enter as the dialog manager gets it, typed into the dialog's window that has the focus.
void pressEnter(HWND dialog) {
    const HWND focus = GetFocus();
    MSG enter{focus != nullptr && IsChild(dialog, focus) ? focus : dialog, WM_KEYDOWN, VK_RETURN, 1, 0, {}};
    if (!IsDialogMessageW(dialog, &enter)) DispatchMessageW(&enter);
    pumpDialog(dialog);
}
}  // namespace

// The engine posts the title and status texts as 1025 and 1026, which are also the dialog
// manager's DM_SETDEFID and DM_REPOSITION. Neither may be taken for the other: a text must not
// cost the dialog its default button (Enter then reaches the dialog as OK whatever the button's
// state), and the dialog manager's own message must not be shown as a text.
TEST(Win32ProgressDialog, EngineTextsKeepTheDefaultButtonAndEnterSkipsADisabledOne) {
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    RecordingMailbox mailbox;
    UpgradeSettings settings;
    PortList ports;
    PayloadSet payloads;
    // The engine the dialog's initialisation tells that the window is up; it never runs here.
    struct NoWindow : UiChannel {
        void post(UiMessage) override {}
    } noWindow;
    struct NoWait : EngineWaiter {
        Result wait(const WaitHandle*, int, TimeValue) override { return Failed; }
        int takeMessage(uint32_t&) override { return 0; }
    } noWait;
    auto port = createCommDevice();
    DeviceLink link(*port);
    UpgradeEngine engine(*port, link, payloads, settings, ports, [] { return TimeValue(); }, noWindow, noWait);
    DialogContext context{GetModuleHandleW(nullptr), mailbox, engine, settings, ports, payloads};
    const HWND dialog = CreateDialogParamW(context.instance, MAKEINTRESOURCEW(IDD_PROGRESS), nullptr,
                                           progressDialogProc, reinterpret_cast<LPARAM>(&context));
    ASSERT_NE(dialog, nullptr);
    const HWND button = GetDlgItem(dialog, IDOK);
    Win32UiChannel ui(dialog);
    auto fromEngine = [&](std::vector<UiMessage> messages) {
        std::thread engine([&] {
            for (auto& m : messages) ui.post(m);
        });
        engine.join();
        pumpDialog(dialog);
    };
    const LRESULT defaultOk = MAKELONG(IDOK, DC_HASDEFID);
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), defaultOk);

    // An upgrade starts: texts, then the button is disabled.
    fromEngine({{UiMessage::TitleText, u"Upgrade ZRV (New F2.30).", 0},
                {UiMessage::StatusText, u"Please Wait...", 0},
                {UiMessage::ButtonEnabled, {}, 0}});
    EXPECT_EQ(controlText(dialog, IDC_TITLE_LINE), L"Upgrade ZRV (New F2.30).");
    EXPECT_EQ(controlText(dialog, IDC_STATUS_LINE), L"Please Wait...");
    EXPECT_FALSE(IsWindowEnabled(button));
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), defaultOk) << "a text took the default button away";
    pressEnter(dialog);
    EXPECT_EQ(mailbox.posted, std::vector<uint32_t>{}) << "Enter pressed the disabled button";

    // The dialog manager's own DM_SETDEFID and DM_REPOSITION, sent as it sends them.
    SendMessageW(dialog, DM_SETDEFID, IDOK, 0);
    SendMessageW(dialog, DM_REPOSITION, 0, 0);
    EXPECT_EQ(controlText(dialog, IDC_TITLE_LINE), L"Upgrade ZRV (New F2.30).");
    EXPECT_EQ(controlText(dialog, IDC_STATUS_LINE), L"Please Wait...");
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), defaultOk);

    // The final text: the button is enabled again and Enter presses it, once.
    fromEngine({{UiMessage::StatusText, u"ZRV Upgrade Finished.", 0},
                {UiMessage::ButtonText, u"Close", 0},
                {UiMessage::ButtonEnabled, {}, 1}});
    EXPECT_TRUE(IsWindowEnabled(button));
    EXPECT_EQ(controlText(dialog, IDOK), L"Close");
    pressEnter(dialog);
    EXPECT_EQ(mailbox.posted, std::vector<uint32_t>{MsgButtonPressed});
    DestroyWindow(dialog);
    pumpDialog(dialog);
}

// Which system errors of a read or write mean the line is gone (an adapter unplugged): the
// engine abandons a running upgrade on those at once and leaves the rest to its bounds.
TEST(Win32PortErrors, UnplugErrorsMeanTheLineIsLost) {
    struct Case {
        DWORD error;
        ErrorKind kind;
    };
    const Case cases[] = {
        {ERROR_DEVICE_REMOVED, ErrorKind::LineLost}, {ERROR_BAD_COMMAND, ErrorKind::LineLost},
        {ERROR_GEN_FAILURE, ErrorKind::LineLost},    {ERROR_ACCESS_DENIED, ErrorKind::LineLost},
        {ERROR_INVALID_HANDLE, ErrorKind::LineLost}, {ERROR_DEV_NOT_EXIST, ErrorKind::LineLost},
        {ERROR_NOT_READY, ErrorKind::LineLost},      {ERROR_SEM_TIMEOUT, ErrorKind::Io},
        {ERROR_OPERATION_ABORTED, ErrorKind::Io},    {ERROR_COUNTER_TIMEOUT, ErrorKind::Io},
        {ERROR_INVALID_PARAMETER, ErrorKind::Io},    {ERROR_IO_DEVICE, ErrorKind::Io},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Status status = ioFailure(static_cast<int>(c.error), "Reading from COM3");
        EXPECT_EQ(status.kind(), c.kind);
        // A sentence that names the operation and gives the system's text with its number.
        const std::string number = "(error " + std::to_string(c.error) + ").";
        EXPECT_EQ(status.message().rfind("Reading from COM3 failed: ", 0), 0u) << status.message();
        EXPECT_TRUE(status.message().ends_with(number)) << status.message();
        EXPECT_NE(status.message().find(systemReason(static_cast<int>(c.error))), std::string::npos);
        EXPECT_GT(systemReason(static_cast<int>(c.error)).size(), number.size()) << "no system text";
    }
}
