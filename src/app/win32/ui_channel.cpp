/*
 * Turns each engine message into a window message that is posted rather than sent, so the posting
 * thread does not wait for the window to handle it. Texts, the button state and the settings
 * request go to the dialog under the engine's tag, progress goes straight to the bar control, and
 * events are dropped.
 */
#include "app/win32/ui_channel.h"
#include <commctrl.h>
#include <cstring>

void Win32UiChannel::post(UiMessage message) {
    auto postText = [this](UINT number, const std::u16string& text) {
        // The extra element takes the terminating null from c_str().
        auto* copy = new wchar_t[text.size() + 1];
        std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        // A successful post leaves the copy to the receiver; after a failed one nobody else has
        // it, so it is freed here.
        if (!PostMessageW(dialog_, number, engineMessageTag, reinterpret_cast<LPARAM>(copy))) delete[] copy;
    };
    switch (message.kind) {
        case UiMessage::TitleText: postText(MsgTitleText, message.text); break;
        case UiMessage::StatusText: postText(MsgStatusText, message.text); break;
        case UiMessage::ButtonText: postText(MsgButtonText, message.text); break;
        case UiMessage::ButtonEnabled:
            PostMessageW(dialog_, MsgButtonEnable, engineMessageTag, message.value != 0 ? 1 : 0);
            break;
        case UiMessage::OpenSettings: PostMessageW(dialog_, MsgOpenSettings, engineMessageTag, 0); break;
        case UiMessage::ProgressRange:
            // The 32-bit range message: payloads of 65,535 blocks or more keep their true maximum.
            PostMessageW(GetDlgItem(dialog_, 1000), PBM_SETRANGE32, 0, static_cast<LPARAM>(message.value));
            break;
        case UiMessage::ProgressPosition:
            PostMessageW(GetDlgItem(dialog_, 1000), PBM_SETPOS, static_cast<WPARAM>(message.value), 0);
            break;
        case UiMessage::Event: break;    // for the front ends that act on values; the window shows texts
    }
}

bool Win32UiChannel::hasButton() const { return GetDlgItem(dialog_, 1) != nullptr; }
bool Win32UiChannel::hasProgressBar() const { return GetDlgItem(dialog_, 1000) != nullptr; }
