#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include "engine/thread_mailbox.h"

namespace {

void wake(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void drain(int fd) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = read(fd, &value, sizeof value);
}

class PosixThreadMailbox final : public ThreadMailbox {
public:
    PosixThreadMailbox() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~PosixThreadMailbox() override { close(wakeFd_); }

    bool post(uint32_t message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(message);
        wake(wakeFd_);
        return true;
    }

    Result wait(const WaitHandle* handles, int count, TimeValue timeout) override {
        pollfd fds[3];
        int slot[3];
        nfds_t n = 0;
        for (int i = 0; i < count; ++i) {
            if (!handles[i].valid() || handles[i].events == 0) continue;
            fds[n] = {static_cast<int>(handles[i].value), handles[i].events, 0};
            slot[n++] = i;
        }
        fds[n] = {wakeFd_, POLLIN, 0};
        slot[n++] = -1;
        timespec left{};
        if (timeout > TimeValue::zero) left = {timeout.seconds(), timeout.nanoseconds()};
        const int r = ppoll(fds, n, &left, nullptr);
        if (r < 0) return errno == EINTR ? Timeout : Failed;
        if (r == 0) return Timeout;
        // The lowest signalled slot wins, then the message queue, as with the Win32 wait.
        for (nfds_t i = 0; i < n; ++i) {
            if (slot[i] < 0) continue;
            if (fds[i].revents & (fds[i].events | POLLERR | POLLHUP | POLLNVAL)) return slot[i] == 0 ? Handle0 : Handle1;
        }
        return Message;
    }

    WaitHandle wakeHandle() const override { return {wakeFd_, POLLIN}; }

    int takeMessage(uint32_t& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) {
            drain(wakeFd_);
            return 0;
        }
        message = queue_.front();
        queue_.pop_front();
        return 1;
    }

private:
    std::mutex mutex_;
    std::deque<uint32_t> queue_;
    int wakeFd_;
};

}  // namespace

std::unique_ptr<ThreadMailbox> createThreadMailbox() { return std::make_unique<PosixThreadMailbox>(); }
