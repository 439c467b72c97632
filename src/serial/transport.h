// How a port's name leads to a port: the port a name opens, the descriptors it takes, and which
// names of a list lead to one device.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "serial/comm_device.h"

// The most descriptors a port of this name (a network port, else a local device) takes at once:
// held while it is open, and for a moment while it opens.
int portDescriptors(std::string_view name);

// "A and B are one port" when two names of the list lead to the same device, else empty.
std::string portGivenTwice(const std::vector<std::string>& names, WaitHandle interrupt, bool& interrupted);
