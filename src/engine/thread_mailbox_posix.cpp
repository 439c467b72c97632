#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include "base/status.h"
#include "diag/log.h"
#include "engine/thread_mailbox.h"

namespace {

// False when the event could not be signalled. A counter at its limit is signalled already.
bool wake(int fd) {
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one) || errno == EAGAIN) return true;
    logLine("thread mailbox: cannot signal its wake-up event: ", systemErrorText(errno));
    return false;
}

void drain(int fd) {
    uint64_t value = 0;
    // An event that is not signalled has nothing to take.
    if (read(fd, &value, sizeof value) < 0 && errno != EAGAIN)
        logLine("thread mailbox: cannot reset its wake-up event: ", systemErrorText(errno));
}

class PosixThreadMailbox final : public ThreadMailbox {
public:
    PosixThreadMailbox() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        // Without its event the mailbox takes no message and every wait fails.
        if (wakeFd_ < 0) logLine("thread mailbox: cannot make its wake-up event: ", systemErrorText(errno));
    }
    ~PosixThreadMailbox() override {
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    bool post(uint32_t message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wakeFd_ < 0) return false;
        queue_.push_back(message);
        if (wake(wakeFd_)) return true;
        queue_.pop_back();  // the waiting thread would not learn of it
        return false;
    }

    Result wait(const WaitHandle* handles, int count, TimeValue timeout) override {
        if (wakeFd_ < 0) return Failed;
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
        if (r < 0 && errno == EINTR) return Timeout;
        if (r < 0) {
            logLine("thread mailbox: the wait failed: ", systemErrorText(errno));
            return Failed;
        }
        if (r == 0) return Timeout;
        // The lowest signalled slot wins, then the message queue, as with the Win32 wait.
        for (nfds_t i = 0; i < n; ++i) {
            if (slot[i] < 0) continue;
            if (fds[i].revents & (fds[i].events | POLLERR | POLLHUP | POLLNVAL))
                return slot[i] == 0 ? ReadReady : WriteReady;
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
