// One clock (the usual run): one engine scanning the port list, its view on the terminal (lines
// redrawn in place, plain lines, or JSON events), the keyboard as the window's button and the
// settings dialog as questions.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "app/terminal/port_run.h"

struct SingleConfig {
    bool automatic = false;     // --yes: start once identified, close once the result is in
    bool force = false;         // upgrade a clock that already runs the payload's version
    bool json = false;
    bool verbose = false;       // log lines on the terminal too
    double timeoutSeconds = 0;  // no clock by then ends the run (0: no bound)
    std::string program;        // for messages on standard error
    std::string recoverArgs;    // what follows the port in the command that recovers a clock
    // One line of what the system knows per port of the scan list, for the settings questions.
    std::function<std::map<std::string, std::string>()> portDetails;  // by device path
};

// Runs the session to its end (start-up has loaded the payload and opened or listed the ports);
// returns the exit status (see exit_status.h).
int runSingle(PortRun& run, const SingleConfig& config);
