// A broken invariant in a fuzz target: says which, then stops the run (libFuzzer keeps the input).
#pragma once
#include <cstdio>

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}
inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}
