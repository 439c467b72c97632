/*
 * Waits for the port runs and the keyboard in one poll, reads typed lines, and notes Ctrl-C in two
 * stages. During start-up a signal or a typed "q" sets a flag and makes an eventfd readable; in
 * the session a signal only sets a flag, and the poll it interrupts returns.
 */
#include "app/terminal/front_end_wait.h"
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include "app/terminal/console.h"
#include "app/terminal/port_run.h"

// The keyboard goes in last so that fds.back() finds it. A hang-up counts as readable, since only
// a read notices the end of input. After a signal or a timeout the result is false.
bool waitForFrontEnd(const std::vector<const PortRun*>& runs, const KeyboardLines& keys, int timeoutMs) {
    std::vector<pollfd> fds;
    for (const PortRun* run : runs) fds.push_back({run->waitHandle(), POLLIN, 0});
    fds.push_back({keys.fd(), POLLIN, 0});
    poll(fds.data(), fds.size(), timeoutMs);
    return (fds.back().revents & (POLLIN | POLLHUP)) != 0;
}

void wakeFrontEnd() {}

// Reads once, so call it when the poll reported input, or it may block. An unfinished line waits
// in typed_: "q\nab" returns "q" and keeps "ab" for the next call.
std::vector<std::string> KeyboardLines::read() {
    std::vector<std::string> lines;
    if (!open_) return lines;
    char buffer[256];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
        open_ = false;  // end of input: no more keys, and no busy poll on it
        ended_ = true;
        return lines;
    }
    typed_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = typed_.find('\n')) != std::string::npos;) {
        lines.push_back(typed_.substr(0, end));
        typed_.erase(0, end + 1);
    }
    return lines;
}

namespace {
volatile sig_atomic_t interruptRaised = 0;
void onInterrupt(int) { interruptRaised = 1; }
}  // namespace

// The flag is cleared before the handlers go in; the other way round, a signal arriving in between
// would be lost.
InterruptSignals::InterruptSignals() {
    interruptRaised = 0;
    signal(SIGINT, onInterrupt);
    signal(SIGTERM, onInterrupt);
}

// Restores the default action, not whatever handler was there before.
InterruptSignals::~InterruptSignals() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

bool InterruptSignals::raised() { return interruptRaised != 0; }

void InterruptSignals::runWritten() {}

namespace {
// Lock-free atomics: written by the signal handler and by the keyboard's thread.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> startupRaised{0};
std::atomic<int> startupEventFd{-1};

// Async-signal-safe: a flag and a write(2).
void markRaised() {
    // A handler can run between a failed call and its check of errno, so the write must not change
    // it.
    const int saved = errno;
    startupRaised = 1;
    if (const int fd = startupEventFd; fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
    errno = saved;
}
void onStartupSignal(int) { markRaised(); }
}  // namespace

struct StartupInterrupt::Keys {
    int stopFd = -1;
    std::thread thread;

    void read() {
        KeyboardLines keys(true);
        while (!keys.ended()) {
            pollfd fds[2] = {{keys.fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
            // A signal interrupts poll despite SA_RESTART; the array is made anew each round, so
            // nothing looks ready and the loop goes on.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            // Checked before the keyboard, so that input not yet read is left to the session.
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            for (const std::string& line : keys.read())
                if (line == "q" || line == "Q") markRaised();
        }
    }
};

StartupInterrupt::StartupInterrupt() {
    startupRaised = 0;
    startupEventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct sigaction action {};
    action.sa_handler = onStartupSignal;
    action.sa_flags = SA_RESTART;  // as signal(2) installs the session's handlers
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (inputIsInteractive()) {
        auto keys = std::make_unique<Keys>();
        keys->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // Without a stop descriptor the thread could not be ended, so none is started.
        if (keys->stopFd >= 0) {
            keys->thread = std::thread([k = keys.get()] { k->read(); });
            keys_ = std::move(keys);
        }
    }
}

// Both writers, the thread and the handlers, are stopped before the descriptor is withdrawn and
// closed; a later write could hit a reused number.
StartupInterrupt::~StartupInterrupt() {
    stopKeys();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const int fd = startupEventFd;
    startupEventFd = -1;
    if (fd >= 0) ::close(fd);
}

WaitHandle StartupInterrupt::handle() const { return {startupEventFd, POLLIN}; }

bool StartupInterrupt::raised() { return startupRaised != 0; }

// The write wakes a poll that has no timeout, without which the join would wait for a key. The
// destructor's second call finds keys_ empty.
void StartupInterrupt::stopKeys() {
    if (!keys_) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(keys_->stopFd, &one, sizeof one);
    keys_->thread.join();
    ::close(keys_->stopFd);
    keys_.reset();
}
