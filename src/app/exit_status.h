// The Linux tool's exit statuses, for scripts: --help, `--outcomes` and README list them from
// exitStatusTable.
#pragma once
#include "app/startup.h"
#include "engine/messages.h"

namespace exit_status {
inline constexpr int finished = 0;
inline constexpr int failed = 1;
inline constexpr int usage = 2;
inline constexpr int noPayload = 3;
inline constexpr int noPort = 4;
inline constexpr int noClock = 5;
inline constexpr int notConfirmed = 6;
inline constexpr int someAnswered = 7;
inline constexpr int inBootLoader = 8;
inline constexpr int interrupted = 130;  // 128 + SIGINT, as a shell reports a Ctrl-C
}  // namespace exit_status

// What each status means, in the order --help, `--outcomes` and README list them.
struct ExitStatusRow {
    int status;
    const char* meaning;
};

inline constexpr ExitStatusRow exitStatusTable[] = {
    {exit_status::finished,
     "the upgrade finished (--all: every clock that answered finished; --query: every port answered)"},
    {exit_status::failed,
     "the upgrade failed (or the convert output could not be written; --all, --query: a port could not be "
     "opened for want of descriptors or memory, or the --report or --metrics file could not be written)"},
    {exit_status::usage, "usage error (--all, --query: more ports than the descriptor limit allows)"},
    {exit_status::noPayload, "no payload, or the payload does not load (or is not signed by a trusted key)"},
    {exit_status::noPort, "no serial port, or the port cannot be opened"},
    {exit_status::noClock, "no clock answered (before --timeout; --query: on no port)"},
    {exit_status::notConfirmed, "after the reboot the clock runs another version than the payload's, or is silent"},
    {exit_status::someAnswered, "--query: some ports answered, not all"},
    {exit_status::inBootLoader,
     "a clock waits in its boot loader (an upgrade was cut) and this run did not finish it (--query; --all "
     "without --yes, or with a payload that has no image for that kind of clock)"},
    {exit_status::interrupted, "interrupted (q, Ctrl-C) before a result"},
};

// The status of a start-up that ended early (Ready is not an end).
inline int exitStatusOf(StartupEnd end) {
    switch (end) {
        case StartupEnd::Converted: return exit_status::finished;
        case StartupEnd::PayloadNotLoaded:
        case StartupEnd::NoPayload: return exit_status::noPayload;
        case StartupEnd::NoPorts:
        case StartupEnd::PortNotOpened: return exit_status::noPort;
        default: return exit_status::failed;
    }
}
