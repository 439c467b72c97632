// The transport of the page: a serial port the user granted it.
#include "serial/transport.h"
#include "serial/comm_device_web.h"

namespace {

bool isNamed(std::string_view name) { return !name.empty(); }

const Transport table[] = {
    // A port of the page's list of granted ports; a browser has no descriptors to plan for.
    {"", "a port granted to the page", noNameProblem, isNamed, namesAsKeys, false, createWebCommDevice, 0},
};

}  // namespace

std::span<const Transport> transports() { return table; }
