#include "app/terminal/ui_mailbox.h"
#include "app/terminal/front_end_wait.h"

// No handle of its own: every mailbox sets the front end's one wake-up.
UiMailbox::UiMailbox() = default;
UiMailbox::~UiMailbox() = default;

void UiMailbox::post(UiMessage message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(message));
    }
    wakeFrontEnd();
}

bool UiMailbox::take(UiMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    message = std::move(queue_.front());
    queue_.pop_front();
    return true;
}
