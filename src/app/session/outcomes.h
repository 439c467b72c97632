// Every way a run, a port of a fleet or a site of a rollout ends, said once: its name as the
// JSON results, reports, metrics and summaries write it, the exit status a run that ends so
// has, whether a rollout counts the port as done, and whether the clock was sent anything.
// The front ends match outcomes by this enum, never by their names; the Ansible role, the
// rollout's merge of the sites' reports and the page take the names from this table
// (`zrvupdate --outcomes --json`, cmake/web_enums.py), and a test refuses a copy that drifts.
#pragma once
#include <cstddef>
#include <string>
#include "app/exit_status.h"
#include "engine/messages.h"

enum class Outcome {
    ClockFinished,
    ClockFailed,
    ClockNotConfirmed,
    GpsFinished,
    GpsFailed,
    DataUnavailable,
    Closed,
    None,
    AlreadyCurrent,
    NoClock,
    NotOpened,
    OpenFailed,
    BootLoader,
    NotStarted,
    Answered,
    NotAsked,
    Finished,
    Failed,
    NotConfirmed,
    SomeAnswered,
    Interrupted,
    Converted,
    SiteFailed,
    SiteNotStarted,
    NotUpgraded,
};

// What an outcome names: a whole run (the last JSON line, the exit status), one port of a fleet
// or query (its row, its port-result or port-query event), either, or a site of a rollout (a row
// of the fleet report the merge writes).
enum class OutcomeScope { Run, Port, RunOrPort, Site };

// The exit status of an outcome that does not decide the run's alone (a port's, a site's), or
// whose run takes its status from the cause (a start-up that ended early: 1 to 4).
inline constexpr int noExitStatus = -1;

struct OutcomeRow {
    Outcome outcome;
    const char* name;
    OutcomeScope scope;
    int exitStatus;     // noExitStatus where the outcome alone does not decide it
    bool done;          // a rollout counts the port (or run) as done: nothing is left to do there
    bool nothingSent;   // the clock was sent nothing (the role reports no change)
    const char* meaning;
};

inline constexpr OutcomeRow outcomeTable[] = {
    {Outcome::ClockFinished, "clock-finished", OutcomeScope::RunOrPort, exit_status::finished, true, false,
     "ZRV Upgrade Finished.: the clock took its image and answered the payload's version after its reboot"},
    {Outcome::ClockFailed, "clock-failed", OutcomeScope::RunOrPort, exit_status::failed, false, false,
     "ZRV Upgrade Failed.: the clock's upgrade failed (the cause says where)"},
    {Outcome::ClockNotConfirmed, "clock-not-confirmed", OutcomeScope::RunOrPort, exit_status::notConfirmed, false, false,
     "ZRV Upgrade Not Confirmed.: after its reboot the clock runs another version, or is silent"},
    {Outcome::GpsFinished, "gps-finished", OutcomeScope::RunOrPort, exit_status::finished, true, false,
     "GPS Upgrade Finished.: the receiver confirmed its new image"},
    {Outcome::GpsFailed, "gps-failed", OutcomeScope::RunOrPort, exit_status::failed, false, false,
     "GPS Upgrade Failed.: the receiver's upgrade failed (the cause says where)"},
    {Outcome::DataUnavailable, "data-unavailable", OutcomeScope::RunOrPort, exit_status::noPayload, false, true,
     "Upgrade Data Unavailable: the payload has nothing to send"},
    {Outcome::Closed, "closed", OutcomeScope::RunOrPort, exit_status::interrupted, false, false,
     "interrupted: the user ended the run before a result (the cause says where the upgrade stood)"},
    {Outcome::None, "none", OutcomeScope::RunOrPort, exit_status::failed, false, false,
     "the engine ended without a result"},
    {Outcome::AlreadyCurrent, "already-current", OutcomeScope::RunOrPort, exit_status::finished, true, true,
     "the clock already runs the payload's versions: left alone"},
    {Outcome::NoClock, "no-clock", OutcomeScope::RunOrPort, exit_status::noClock, true, true,
     "no clock answered within the time-out"},
    {Outcome::NotOpened, "not-opened", OutcomeScope::Port, noExitStatus, false, true,
     "the port could not be opened (the cause gives the system's reason)"},
    {Outcome::OpenFailed, "open-failed", OutcomeScope::Port, exit_status::failed, false, true,
     "the port could not be opened because this machine ran out of descriptors or memory"},
    {Outcome::BootLoader, "boot-loader", OutcomeScope::RunOrPort, exit_status::inBootLoader, false, true,
     "a clock waits in its boot loader and this run did not finish it (the cause says how to)"},
    {Outcome::NotStarted, "not-started", OutcomeScope::RunOrPort, noExitStatus, false, true,
     "the clock was not started (the run was ended first, or a canary did not finish); a run: it ended before "
     "any engine ran, with the status of its cause"},
    {Outcome::Answered, "answered", OutcomeScope::RunOrPort, exit_status::finished, false, true,
     "a query: the clock answered with its versions (a run: every port answered)"},
    {Outcome::NotAsked, "not-asked", OutcomeScope::Port, noExitStatus, false, true,
     "a query: the run was ended before the port answered"},
    {Outcome::Finished, "finished", OutcomeScope::Run, exit_status::finished, true, false,
     "every clock that answered finished or already ran the payload's versions"},
    {Outcome::Failed, "failed", OutcomeScope::Run, exit_status::failed, false, false,
     "a clock failed, a port could not be opened for want of descriptors or memory, the --report or --metrics "
     "file could not be written, or a comms thread's wait failed"},
    {Outcome::NotConfirmed, "not-confirmed", OutcomeScope::Run, exit_status::notConfirmed, false, false,
     "the only shortfall is a clock that came back with another version, or not at all"},
    {Outcome::SomeAnswered, "some-answered", OutcomeScope::Run, exit_status::someAnswered, false, true,
     "a query: some ports answered, not all"},
    {Outcome::Interrupted, "interrupted", OutcomeScope::Run, exit_status::interrupted, false, false,
     "the user ended the run before every result"},
    {Outcome::Converted, "converted", OutcomeScope::Run, exit_status::finished, false, true,
     "--convert wrote the GPS payload as transmit blocks"},
    {Outcome::SiteFailed, "site-failed", OutcomeScope::Site, noExitStatus, false, true,
     "the site gave no report (unreachable, its run failed before one; the cause says why)"},
    {Outcome::SiteNotStarted, "site-not-started", OutcomeScope::Site, noExitStatus, false, true,
     "the rollout stopped before this site's wave"},
    {Outcome::NotUpgraded, "not-upgraded", OutcomeScope::Site, noExitStatus, false, true,
     "no upgrade ran on the site (check mode, or the site failed before it)"},
};

inline constexpr size_t outcomeCount = sizeof outcomeTable / sizeof outcomeTable[0];

// The table holds one row per outcome, in the order of the enum, so a row is found by its index.
constexpr bool outcomeTableInOrder() {
    for (size_t i = 0; i < outcomeCount; ++i)
        if (static_cast<size_t>(outcomeTable[i].outcome) != i) return false;
    return static_cast<size_t>(Outcome::NotUpgraded) + 1 == outcomeCount;
}
static_assert(outcomeTableInOrder(), "outcomeTable: one row per Outcome, in the enum's order");

constexpr const OutcomeRow& outcomeRow(Outcome outcome) { return outcomeTable[static_cast<size_t>(outcome)]; }
constexpr const char* outcomeName(Outcome outcome) { return outcomeRow(outcome).name; }

// The exit status of a run that ends with this outcome (a start-up's not-started takes its
// cause's, exitStatusOf(StartupEnd)).
int exitStatusOf(Outcome outcome);

// What the engine's end is called: ClockFinished is clock-finished, Closed is closed, ...
Outcome outcomeOf(UpgradeOutcome outcome);

// The table and the exit statuses as one JSON object ({"exit_statuses":[...],"outcomes":[...]}),
// for `zrvupdate --outcomes --json`: what the role, the merge and the tests read.
std::string outcomesJson();
// The same as text for a person: the exit statuses, then a line per outcome.
std::string outcomesText();
