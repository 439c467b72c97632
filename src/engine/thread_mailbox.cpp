/*
 * Queues UI messages first in, first out under one lock; take() drains the wake-up only once the
 * queue is empty.
 */
#include "engine/thread_mailbox.h"

void UiMailbox::post(UiMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(message));
    wake();
}

bool UiMailbox::take(UiMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        drain();
        return false;
    }
    message = std::move(queue_.front());
    queue_.pop_front();
    return true;
}
