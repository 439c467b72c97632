// A port's line on the live screen while the fleet runs: its version and what its engine says, or
// why it is left alone.
#pragma once
#include "app/terminal/fleet_port.h"
#include "app/terminal/screen_fit.h"

// released: the clocks that answered may start (a clock ready then waits for its turn).
FleetRow liveRow(const FleetPort& p, bool released, const FleetConfig& config, const PayloadSet& payloads);
