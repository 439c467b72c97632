// Engine -> terminal: the messages the progress dialog would get, queued for the front end's
// loop and signalled through a descriptor it can poll (Windows: the front end's one wake-up).
#pragma once
#include <deque>
#include <mutex>
#include "engine/messages.h"

class UiMailbox : public UiChannel {
public:
    UiMailbox();
    ~UiMailbox() override;
    UiMailbox(const UiMailbox&) = delete;
    UiMailbox& operator=(const UiMailbox&) = delete;
    void post(UiMessage message) override;
    bool take(UiMessage& message);
    // Readable while messages wait (-1 on Windows, where the front end's wake-up is set instead).
    int waitHandle() const { return wakeFd_; }
    // Descriptors it holds: its wake-up eventfd.
    static constexpr int descriptors = 1;

private:
    std::mutex mutex_;
    std::deque<UiMessage> queue_;
    int wakeFd_ = -1;
};
