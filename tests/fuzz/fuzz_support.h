// What the fuzz targets share: a broken invariant says which and stops the run (libFuzzer keeps
// the input); a folder for the files a target writes each run.
#pragma once
#include <unistd.h>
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
