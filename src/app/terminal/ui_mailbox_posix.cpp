#include "app/terminal/ui_mailbox.h"
#include <sys/eventfd.h>
#include <unistd.h>
#include <cstdint>

UiMailbox::UiMailbox() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
UiMailbox::~UiMailbox() { close(wakeFd_); }

void UiMailbox::post(UiMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(message));
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

bool UiMailbox::take(UiMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        uint64_t value = 0;  // nothing left: the descriptor stops being readable
        [[maybe_unused]] ssize_t n = read(wakeFd_, &value, sizeof value);
        return false;
    }
    message = std::move(queue_.front());
    queue_.pop_front();
    return true;
}
