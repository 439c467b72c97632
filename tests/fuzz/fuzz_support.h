// What the fuzz targets share: a broken invariant says which and stops the run (libFuzzer keeps
// the input); a folder for the files a target writes each run.
#pragma once
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}
inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// A path of this process for the file or folder named: in memory (/dev/shm) where there is one,
// since a target writes its input there every run, else in TMPDIR or /tmp.
inline std::string scratchPath(const std::string& name) {
    std::string dir = "/dev/shm";
    if (access(dir.c_str(), W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        dir = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    }
    return dir + "/zrv-fuzz-" + name + "-" + std::to_string(getpid());
}

// Waits at most ms for fd to have one of events: 1 when it has, 0 when ms passed first. A signal
// that lands during the wait ends poll() early with EINTR (libFuzzer's own alarm is one, every
// -timeout/2 + 1 seconds); the wait goes on for what is left of ms, so a signal never passes for
// a descriptor that did not turn ready.
inline int waitReady(int fd, short events, int ms) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready >= 0) return ready;
        if (errno != EINTR) fail("poll() failed");
    }
}
