// The descriptors a fleet holds at once: every port is opened at the start, so the run claims
// what all of them need before any opens.
#pragma once
#include <string>
#include <vector>

// Raises the soft limit on open descriptors, when the ports need more, as far as the hard limit
// allows; empty, or why the run cannot have them all.
std::string claimDescriptors(const std::vector<std::string>& ports);
