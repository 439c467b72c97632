#include "app/terminal/fleet_descriptors.h"

// Windows sets a process no limit on open handles that a fleet's ports could reach (each port's
// share in the transport table is 0): nothing to claim.
std::string claimDescriptors(const std::vector<std::string>&) { return {}; }
