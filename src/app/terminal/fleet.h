// Every clock at once (--all): one engine per port, each on its own comms thread with its own
// port, link, settings and port list; the payload's blocks are shared, never written.
#pragma once
#include <string>
#include <vector>
#include "engine/upgrade_settings.h"
#include "payload/tx_file.h"

struct FleetConfig {
    std::vector<std::string> ports;  // device paths, in the order of the rows
    UpgradeSettings line;            // the user line every port opens with
    double probeSeconds = 10;        // a port where no clock answers by then is left alone
    bool automatic = false;          // --yes: each clock starts once identified
    bool force = false;              // upgrade clocks that already run the payload's version
    bool json = false;
    bool verbose = false;            // log lines on the terminal too
    std::string program;             // for messages on standard error
};

// Runs the fleet to its end; returns the exit status (see exit_status.h): 0 only when every
// clock that answered finished (or already ran the payload's version).
int runFleet(const FleetConfig& config, const PayloadSet& payloads);
