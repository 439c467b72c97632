// This platform's comms-thread wait and its thread-message queue, and the window channel
// of the terminal front end.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include "engine/messages.h"

class ThreadMailbox : public EngineWaiter, public EngineMailbox {};

// Win32: MsgWaitForMultipleObjects and the thread's message queue (PostThreadMessageW).
// POSIX: poll() over the port's descriptors and an eventfd woken by post().
std::unique_ptr<ThreadMailbox> createThreadMailbox();

// Engine -> terminal: a queue the front end drains when woken (see waitHandle).
class UiMailbox : public UiChannel {
public:
    UiMailbox();
    ~UiMailbox() override;
    UiMailbox(const UiMailbox&) = delete;
    UiMailbox& operator=(const UiMailbox&) = delete;
    void post(UiMessage message) override;
    bool take(UiMessage& message);
    // Readable while messages wait (POSIX); -1 on Windows, where the dialog gets window messages.
    int waitHandle() const { return wakeFd_; }

private:
    void wake();   // makes waitHandle readable
    void drain();  // clears it once the queue is empty

    std::mutex mutex_;
    std::deque<UiMessage> queue_;
    int wakeFd_ = -1;
};
