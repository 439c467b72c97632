// Every clock at once (--all): one engine per port, each on its own comms thread with its own
// port, link, settings and port list; the payload's blocks are shared, never written.
#pragma once
#include <string>
#include <vector>
#include "engine/upgrade_settings.h"
#include "payload/tx_file.h"
#include "serial/comm_device.h"

struct FleetConfig {
    std::vector<std::string> ports;  // device paths, in the order of the rows
    UpgradeSettings line;            // the user line every port opens with
    double probeSeconds = 10;        // a port where no clock answers by then is left alone
    bool query = false;              // ask each port what answers and what it runs; upgrade nothing
    bool automatic = false;          // --yes: each clock starts once identified
    bool force = false;              // upgrade clocks that already run the payload's version
    unsigned jobs = 0;               // at most this many upgrading at once (0: no limit)
    unsigned canary = 0;             // the first this many clocks go first and alone
    std::string reportPath;          // the summary (a query: the inventory) as a file (.json or .csv); empty: none
    std::string metricsPath;         // versions and outcomes for node_exporter's textfile collector (.prom); empty: none
    bool json = false;
    bool verbose = false;            // log lines on the terminal too
    std::string program;             // for messages on standard error
    std::string recoverArgs;         // what follows the port in the command that recovers a clock
    WaitHandle interrupt;            // readable once the user asks to end (invalid: nothing watched)
};

// Runs the fleet to its end; returns the exit status (see exit_status.h): 0 only when every
// clock that answered finished (or already ran the payload's version); for a query, 0 when every
// port answered, 5 when none did, 7 when some did. Either way 1 when a port could not be opened
// for want of descriptors or memory, and 2, before any port is opened, when the descriptor limit
// cannot be raised as far as the ports need.
int runFleet(const FleetConfig& config, const PayloadSet& payloads);
