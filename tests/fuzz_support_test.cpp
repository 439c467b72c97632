// The fuzz targets' own waits (tests/fuzz/fuzz_support.h), which a target's checks rely on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include "fuzz/fuzz_support.h"

namespace {

using namespace std::chrono_literals;

// Only a guard against a hang: a passing test never waits this long.
constexpr auto hangGuard = 20s;

std::atomic<int> signalsTaken{0};
void takeSignal(int) { ++signalsTaken; }

// Whether thread tid of this process is blocked in poll() or ppoll() now.
bool inPoll(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

template <typename Condition>
bool waitUntil(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + hangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// A signal that lands while a target waits for its descriptor (libFuzzer's periodic alarm does)
// ends poll() early with EINTR: the wait goes on, and ends when the descriptor turns ready. The
// order is forced: the signal lands once the waiter sleeps in poll(), the data comes only after
// the signal was taken.
TEST(FuzzSupport, AWaitGoesOnAfterASignal) {
    struct sigaction action {};
    action.sa_handler = takeSignal;  // no SA_RESTART (poll() is never restarted anyway)
    sigemptyset(&action.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-2};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = waitReady(fds[0], POLLIN, static_cast<int>(std::chrono::milliseconds(hangGuard).count()));
    });
    ASSERT_TRUE(waitUntil([&] { return tid != 0 && inPoll(tid); })) << "the waiter never waited";
    pthread_kill(waiter.native_handle(), SIGUSR1);
    ASSERT_TRUE(waitUntil([] { return signalsTaken == 1; })) << "the signal was not taken";
    const char byte = 'x';
    ASSERT_EQ(write(fds[1], &byte, 1), 1);
    waiter.join();
    EXPECT_EQ(result, 1) << "a wait a signal ended early passed for one that never ends";
    close(fds[0]);
    close(fds[1]);
    sigaction(SIGUSR1, &before, nullptr);
}
