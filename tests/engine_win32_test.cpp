// The engine's Windows seams under Wine: the comms thread's wait and message queue, and the
// window messages to a real dialog-like window with a button and a progress bar.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <string>
#include <thread>
#include <vector>
#include "engine/thread_mailbox.h"
#include "app/win32/ui_channel.h"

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
        EnableWindow(GetDlgItem(hwnd, 1), wp != 0);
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
    std::thread comms([&] {
        mailbox->attach();
        SetEvent(ready);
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
    comms.join();
    EXPECT_EQ(results, (std::vector<int>{EngineWaiter::Message, EngineWaiter::Timeout, EngineWaiter::Handle1,
                                         EngineWaiter::Handle0, EngineWaiter::Timeout}));
    EXPECT_EQ(messages, (std::vector<uint32_t>{MsgButtonPressed, MsgSettingsApplied}));
    for (HANDLE h : {events[0], events[1], ready}) CloseHandle(h);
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
