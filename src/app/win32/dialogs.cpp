#include "app/win32/dialogs.h"
#include <commctrl.h>
#include <commdlg.h>
#include <string>
#include "app/file_filter.h"
#include "app/win32/resource.h"
#include "app/win32/window_messages.h"
#include "base/text.h"
#include "diag/log.h"
#include "payload/load_payloads.h"

namespace {

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

DialogContext& contextOf(HWND dialog) {
    return *reinterpret_cast<DialogContext*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
}

void keepContext(HWND dialog, LPARAM lParam) { SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam); }

// A text the comms thread posted: a heap copy that the dialog owns once it has it.
void takeText(HWND dialog, int control, LPARAM lParam) {
    auto* text = reinterpret_cast<wchar_t*>(lParam);
    SetDlgItemTextW(dialog, control, text);
    delete[] text;
}

// The speeds the settings dialog lists; any other can be typed.
const wchar_t* const listedSpeeds[] = {L"1200", L"2400", L"4800", L"9600", L"19200", L"38400"};

void initSettings(HWND dialog, DialogContext& c) {
    const HWND ports = GetDlgItem(dialog, IDC_PORT);
    LRESULT selected = 0;
    for (size_t i = 0; i < c.ports.count(); ++i) {
        SendMessageW(ports, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(c.ports.at(i))));
        // The last entry that names the engine's port, in any letter case.
        if (!c.engine.currentPort().empty() &&
            equalNoCase(utf16ToUtf8(c.ports.at(i)), utf16ToUtf8(c.engine.currentPort())))
            selected = static_cast<LRESULT>(i);
    }
    SendMessageW(ports, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
    const HWND speeds = GetDlgItem(dialog, IDC_SPEED);
    for (const wchar_t* speed : listedSpeeds) {
        const LRESULT at = SendMessageW(speeds, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(speed));
        if (std::to_wstring(c.settings.speed) == speed) SendMessageW(speeds, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
    }
    SetDlgItemInt(dialog, IDC_SPEED, c.settings.speed, FALSE);  // any speed shows, listed or not
    const int parity = c.settings.parity == Parity::Even  ? IDC_PARITY_EVEN
                       : c.settings.parity == Parity::Odd ? IDC_PARITY_ODD
                                                          : IDC_PARITY_NONE;
    CheckRadioButton(dialog, IDC_PARITY_ODD, IDC_PARITY_NONE, parity);
}

// OK: the dialog's choices become the settings, then the engine is told. The two log lines mark
// the dialog's own steps (before the engine's "serial speed" line): that OK was taken, and that
// the port list was there to read the port from.
void applySettings(HWND dialog, DialogContext& c) {
    logLine("settings ready .0");
    if (const HWND ports = GetDlgItem(dialog, IDC_PORT)) {
        logLine("settings ready .1");
        LRESULT at = SendMessageW(ports, CB_GETCURSEL, 0, 0);
        if (at == CB_ERR) at = 0;
        if (static_cast<size_t>(at) < c.ports.count()) c.settings.portName = c.ports.at(static_cast<size_t>(at));
    }
    BOOL isNumber = FALSE;
    const UINT speed = GetDlgItemInt(dialog, IDC_SPEED, &isNumber, FALSE);
    c.settings.speed = isNumber ? speed : 0;
    if (IsDlgButtonChecked(dialog, IDC_PARITY_NONE) == BST_CHECKED) {
        c.settings.parity = Parity::None;
        c.settings.dataBits = 8;
    } else if (IsDlgButtonChecked(dialog, IDC_PARITY_ODD) == BST_CHECKED) {
        c.settings.parity = Parity::Odd;
        c.settings.dataBits = 7;
    } else if (IsDlgButtonChecked(dialog, IDC_PARITY_EVEN) == BST_CHECKED) {
        c.settings.parity = Parity::Even;
        c.settings.dataBits = 7;
    }
    c.mailbox.post(MsgSettingsApplied);
}

// A message the dialog procedure has dealt with: the dialog manager adds nothing of its own (it
// would take 1025 as DM_SETDEFID and 1026 as DM_REPOSITION).
INT_PTR handled(HWND dialog) {
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
    return TRUE;
}

// The comms thread's messages carry the tag; the dialog manager's messages of the same numbers
// are left to it.
bool fromEngine(WPARAM wParam) { return wParam == engineMessageTag; }

}  // namespace

INT_PTR CALLBACK progressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            keepContext(dialog, lParam);
            DialogContext& c = contextOf(dialog);
            SetDlgItemTextW(dialog, IDC_TITLE_LINE, L"");
            const std::u16string status = c.payloads.payloadCaption.value_or(u"...");
            SetDlgItemTextW(dialog, IDC_STATUS_LINE, wide(status));
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                // Enter reaches the dialog as the OK command even while the button is disabled
                // (when the focus is on no push button): only a button that can be pressed is.
                if (IsWindowEnabled(GetDlgItem(dialog, IDOK))) contextOf(dialog).mailbox.post(MsgButtonPressed);
                return TRUE;
            }
            contextOf(dialog).mailbox.post(MsgDialogClosed);
            return TRUE;
        case WM_DESTROY: contextOf(dialog).mailbox.post(MsgDialogClosed); return TRUE;
        case MsgTitleText:
            if (!fromEngine(wParam)) return FALSE;
            takeText(dialog, IDC_TITLE_LINE, lParam);
            return handled(dialog);
        case MsgStatusText:
            if (!fromEngine(wParam)) return FALSE;
            takeText(dialog, IDC_STATUS_LINE, lParam);
            return handled(dialog);
        case MsgButtonText:
            if (!fromEngine(wParam)) return FALSE;
            takeText(dialog, IDOK, lParam);
            return handled(dialog);
        case MsgButtonEnable: {
            if (!fromEngine(wParam)) return FALSE;
            const bool enable = lParam != 0;
            const HWND button = GetDlgItem(dialog, IDOK);
            // A disabled button would take the keyboard focus with it: the dialog keeps it, so
            // that Escape still reaches it while the upgrade runs.
            if (!enable && GetFocus() == button) SetFocus(dialog);
            EnableWindow(button, enable ? TRUE : FALSE);
            // Enabled again: the button gets the focus back, so that Enter presses it.
            const HWND focus = GetFocus();
            if (enable && (focus == nullptr || focus == dialog || !IsChild(dialog, focus)))
                SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(button), TRUE);
            return handled(dialog);
        }
        case MsgOpenSettings: {
            if (!fromEngine(wParam)) return FALSE;
            DialogContext& c = contextOf(dialog);
            DialogBoxParamW(c.instance, MAKEINTRESOURCEW(IDD_SETTINGS), dialog, settingsDialogProc,
                            reinterpret_cast<LPARAM>(&c));
            return handled(dialog);
        }
        default: return FALSE;
    }
}

INT_PTR CALLBACK settingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            keepContext(dialog, lParam);
            initSettings(dialog, contextOf(dialog));
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                applySettings(dialog, contextOf(dialog));
                EndDialog(dialog, IDOK);
                return FALSE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, IDCANCEL);  // nothing posted: the engine stays paused
                return TRUE;
            }
            return FALSE;
        default: return FALSE;
    }
}

bool choosePayloadFile(PayloadSet& set, bool report) {
    wchar_t path[500] = {};
    const std::u16string filter = fileDialogFilter();
    OPENFILENAMEW open{};
    open.lStructSize = sizeof open;
    open.lpstrFilter = wide(filter);
    open.nFilterIndex = 1;
    open.lpstrFile = path;
    open.nMaxFile = 500;
    open.lpstrTitle = L"Select upgrade file";
    open.Flags = OFN_READONLY | OFN_FILEMUSTEXIST;  // 0x1001
    if (!GetOpenFileNameW(&open)) return false;
    const std::string chosen = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path)));
    const bool loaded = loadPayloads(set, chosen.c_str());
    if (!loaded && report) MessageBoxW(nullptr, L"Unable to load upgrade from file.", L"GPS Upgrade Tool", MB_ICONERROR | MB_OK);
    return loaded;
}
