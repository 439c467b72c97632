/*
 * Times a break with one monotonic, one-shot timerfd, made on first need and rearmed by each
 * start; its descriptor turns readable when the time is up.
 */
#include "serial/break_timer_posix.h"
#include <sys/timerfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include "diag/log.h"

BreakTimer::~BreakTimer() {
    if (fd_ >= 0) ::close(fd_);
}

Status BreakTimer::made() {
    if (fd_ >= 0) return {};
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ >= 0) return {};
    const int error = errno;
    return Status::failure(systemErrorKind(error), "its timer cannot be made: " + systemErrorText(error));
}

Status BreakTimer::start(std::chrono::milliseconds length) {
    if (Status ready = made(); !ready) return ready;
    itimerspec due{};
    // 1500 ms becomes 1 s and 500000000 ns: the kernel rejects a tv_nsec of a full second or more.
    due.it_value.tv_sec = static_cast<time_t>(length.count() / 1000);
    due.it_value.tv_nsec = static_cast<long>(length.count() % 1000) * 1000000L;
    if (length.count() <= 0) due.it_value.tv_nsec = 1;  // a zero value would disarm the timer
    if (timerfd_settime(fd_, 0, &due, nullptr) != 0) {
        const int error = errno;
        return Status::failure(ErrorKind::Io, "its timer cannot be set: " + systemErrorText(error));
    }
    return {};
}

bool BreakTimer::elapsed() {
    uint64_t expirations = 0;
    // Before expiry the non-blocking read fails, giving false; a successful read resets the count,
    // so a second call gives false too.
    return fd_ >= 0 && ::read(fd_, &expirations, sizeof expirations) == sizeof expirations;
}

void BreakTimer::cancel() {
    if (fd_ < 0) return;
    // All zeros disarm the timer; the descriptor stays open for the next start.
    itimerspec off{};
    // A timer that stays armed runs out with no break held: elapsed is then never asked.
    if (timerfd_settime(fd_, 0, &off, nullptr) != 0) logLine("break timer: cannot stop it: ", systemErrorText(errno));
}
