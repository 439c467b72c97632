// Test helper for the Windows end-to-end run: prints what a top-level window shows.
//   win_text TITLE [WAIT_MS]
// Waits up to WAIT_MS (default 0) for a visible window with exactly this title (what a person
// sees: a dialog that has ended may still exist, hidden, for a moment), then prints its title
// and one line per child control: id, class, text and whether it is enabled, separated by tabs
// (a progress bar's text is its position and range, "POS/MAX"); then "focus<TAB>ID": the control
// that has the keyboard focus, "window" when the window itself has it, "none" when the window is
// not the active one of its thread (keys typed now would not reach it).
// Exit status 1 when no such window appeared.
#include <windows.h>
#include <commctrl.h>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {
std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

struct Search {
    const wchar_t* title;
    HWND found;
};

BOOL CALLBACK findVisible(HWND window, LPARAM lParam) {
    auto& search = *reinterpret_cast<Search*>(lParam);
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    if (IsWindowVisible(window) && wcscmp(title, search.title) == 0) {
        search.found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK printChild(HWND child, LPARAM) {
    wchar_t cls[64] = {}, text[512] = {};
    GetClassNameW(child, cls, 64);
    // WM_GETTEXT, not GetWindowText: across processes that reads only a caption, not what an
    // edit field holds.
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(child, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &copied);
    if (wcscmp(cls, PROGRESS_CLASSW) == 0) {
        DWORD_PTR position = 0, range = 0;
        SendMessageTimeoutW(child, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000, &position);
        SendMessageTimeoutW(child, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, 2000, &range);
        swprintf(text, 512, L"%lu/%lu", static_cast<unsigned long>(position), static_cast<unsigned long>(range));
    }
    std::printf("%d\t%s\t%s\t%s\n", GetDlgCtrlID(child), narrow(cls).c_str(), narrow(text).c_str(),
                IsWindowEnabled(child) ? "enabled" : "disabled");
    return TRUE;
}
void printFocus(HWND window) {
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &gui) || gui.hwndActive != window)
        std::printf("focus\tnone\n");
    else if (gui.hwndFocus == window)
        std::printf("focus\twindow\n");
    else
        std::printf("focus\t%d\n", gui.hwndFocus != nullptr ? GetDlgCtrlID(gui.hwndFocus) : 0);
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const DWORD wait = argc > 2 ? static_cast<DWORD>(_wtoi(argv[2])) : 0;
    const DWORD start = GetTickCount();
    HWND window = nullptr;
    for (;;) {
        Search search{argv[1], nullptr};
        EnumWindows(findVisible, reinterpret_cast<LPARAM>(&search));
        window = search.found;
        if (window != nullptr || GetTickCount() - start >= wait) break;
        Sleep(100);
    }
    if (window == nullptr) return 1;
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    std::printf("title\t%s\n", narrow(title).c_str());
    EnumChildWindows(window, printChild, 0);
    printFocus(window);
    std::fflush(stdout);
    return 0;
}
