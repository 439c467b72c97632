#include <windows.h>
#include <atomic>
#include <deque>
#include <mutex>
#include "engine/thread_mailbox.h"

namespace {

class Win32ThreadMailbox final : public ThreadMailbox {
public:
    // The wake-up a port that waits inside its open watches (a network port's connect): set by
    // every post, reset once the queue is empty. Without it (no event to be had) such a wait runs
    // to its bound.
    Win32ThreadMailbox() : wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Win32ThreadMailbox() override {
        if (wake_ != nullptr) CloseHandle(wake_);
    }
    Win32ThreadMailbox(const Win32ThreadMailbox&) = delete;
    Win32ThreadMailbox& operator=(const Win32ThreadMailbox&) = delete;

    void attach() override {
        MSG msg;
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the thread's queue
        threadId_ = GetCurrentThreadId();
    }

    bool post(uint32_t message) override {
        const DWORD id = threadId_;
        if (id == 0 || PostThreadMessageW(id, message, 0, 0) == 0) return false;
        if (wake_ != nullptr) SetEvent(wake_);
        return true;
    }

    WaitHandle wakeHandle() const override {
        return wake_ != nullptr ? WaitHandle{reinterpret_cast<intptr_t>(wake_), 0} : WaitHandle{};
    }

    // The port's handles, then the wake-up event: it stays set while a message waits (reset only
    // once the queue was found empty), so a message is never missed, even one whose arrival the
    // queue's own "new message" state no longer shows (Wine's can lose it while the port's handles
    // wake the thread). The queue's state is watched too.
    Result wait(const WaitHandle* handles, int count, TimeValue timeout) override {
        const int32_t timeoutMs = timeout.toMilliseconds();
        HANDLE h[3];
        for (int i = 0; i < count; ++i) h[i] = reinterpret_cast<HANDLE>(handles[i].value);
        const DWORD watched = static_cast<DWORD>(count) + (wake_ != nullptr ? 1 : 0);
        if (wake_ != nullptr) h[count] = wake_;
        const DWORD r = MsgWaitForMultipleObjects(watched, watched > 0 ? h : nullptr, FALSE,
                                                  static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs), QS_ALLPOSTMESSAGE);
        if (r >= WAIT_OBJECT_0 + static_cast<DWORD>(count) && r <= WAIT_OBJECT_0 + watched) return Message;
        if (count > 0 && r == WAIT_OBJECT_0) return ReadReady;
        if (count > 1 && r == WAIT_OBJECT_0 + 1) return WriteReady;
        if (r == WAIT_TIMEOUT) return Timeout;
        return Failed;
    }

    int takeMessage(uint32_t& message) override {
        MSG msg;
        BOOL r = PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE);
        if (r == 0 && wake_ != nullptr) {
            // Reset, then looked at once more: a message posted in between sets it again.
            ResetEvent(wake_);
            r = PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE);
            if (r != 0) SetEvent(wake_);
        }
        if (r == -1) return -1;
        if (r == 0) return 0;
        message = msg.message;
        return 1;
    }

private:
    std::atomic<DWORD> threadId_{0};
    HANDLE wake_;
};

}  // namespace

std::unique_ptr<ThreadMailbox> createThreadMailbox() { return std::make_unique<Win32ThreadMailbox>(); }
