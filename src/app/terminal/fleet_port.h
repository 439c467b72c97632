// One port of the fleet: its engine run, where it stands as the fleet's front end sees it, and
// what its end is called.
#pragma once
#include <ctime>
#include <string>
#include "app/session/outcomes.h"
#include "app/terminal/fleet.h"
#include "app/terminal/port_run.h"
#include "app/terminal/terminal_view.h"
#include "diag/clock.h"

// Where a port stands, as the fleet's front end sees it.
enum class FleetPhase {
    Probing,    // the engine looks for a clock on it
    Ready,      // a clock answered; it waits for the start
    Upgrading,  // started
    Ended,      // a result came
    Current,    // the clock already runs the payload's version: left alone
    Silent,     // no clock answered within the probe bound: left alone
    NotStarted, // the run was ended before this clock's start
    Answered,   // a query: the clock answered with its versions; nothing is sent
    BootLoader, // a clock waits in its boot loader and is left there (a query, or a payload without
                // its kind of clock image); one that is finished goes Ready like a clock that answered
};

// One port of the fleet: its own engine run (port, link, settings, port list and a copy of the
// payload set whose blocks are shared) and its row.
struct FleetPort {
    FleetPort(const std::string& devicePath, const FleetConfig& config, const PayloadSet& shared,
              TerminalView::Output output);

    std::string path;
    PortRun run;
    TerminalView view;
    FleetPhase phase = FleetPhase::Probing;
    bool canary = false;            // goes first, alone (--canary)
    UpgradeParts parts = UpgradeParts::Payload;  // what its start sends (what the clock needs)
    std::string notStartedCause;    // why it was not started, when not by the user
    TimeValue started, ended;       // of the upgrade
    std::time_t startedAt = 0, endedAt = 0;  // the same on the wall clock, for the report
};

// What the summary (text), the JSON result (the outcome's name) and the CAUSE column say of a port.
struct PortResult {
    std::string text;
    Outcome outcome = Outcome::None;
    std::string cause;
};

// Whether the port never opened because this machine ran short (no descriptor or memory left):
// unlike a port that does not exist or is busy, a fault of the run, not of the site.
bool openFault(const FleetPort& p);
// What finishes a clock left in its boot loader on this port: the fleet's upgrade of that port alone,
// with the same payload (the word PAYLOAD where none is loaded).
std::string finishCommand(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads);
// Why a clock found in its boot loader is left there, and how to finish it.
std::string bootLoaderCause(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads);
PortResult resultOf(const FleetPort& p, const FleetConfig& config, const PayloadSet& payloads);
bool answered(const FleetPort& p);
// A clock this run leaves in its boot loader: found there and not finished, or its records cut.
bool leftInBootLoader(const PortResult& result, const FleetPort& p);
bool succeeded(const FleetPort& p);
