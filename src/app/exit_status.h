// The Linux tool's exit statuses, for scripts (listed in --help and the README).
#pragma once
#include "app/startup.h"
#include "engine/messages.h"

namespace exit_status {
inline constexpr int finished = 0;       // the upgrade finished
inline constexpr int failed = 1;         // the upgrade failed, or the convert output, report or metrics were not written
inline constexpr int usage = 2;          // the command line is wrong
inline constexpr int noPayload = 3;      // no payload, or it does not load
inline constexpr int noPort = 4;         // no serial port, or the port cannot be opened
inline constexpr int noClock = 5;        // no clock answered before the time-out
inline constexpr int notConfirmed = 6;   // after the reboot the clock runs another version, or is silent
inline constexpr int someAnswered = 7;   // --query: some ports answered, not all
inline constexpr int inBootLoader = 8;   // a clock waits in its boot loader and was not finished by this run
inline constexpr int interrupted = 130;  // q or Ctrl-C before a result (128 + SIGINT)
}  // namespace exit_status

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

// The status of a run by how the upgrade ended.
inline int exitStatusOf(UpgradeOutcome outcome) {
    switch (outcome) {
        case UpgradeOutcome::ClockFinished:
        case UpgradeOutcome::GpsFinished: return exit_status::finished;
        case UpgradeOutcome::DataUnavailable: return exit_status::noPayload;
        case UpgradeOutcome::Closed: return exit_status::interrupted;
        case UpgradeOutcome::ClockNotConfirmed: return exit_status::notConfirmed;
        default: return exit_status::failed;
    }
}
