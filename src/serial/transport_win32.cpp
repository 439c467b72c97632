// The transport of the desktop tool: the serial line of a COM port.
#include "serial/transport.h"
#include "serial/comm_device_win32.h"

namespace {

bool isNamed(std::string_view name) { return !name.empty(); }

const Transport table[] = {
    // COM3 (the system's names for its ports); Windows sets a run no descriptor limit to plan for.
    {"", "a COM port such as COM3", noNameProblem, isNamed, namesAsKeys, false, createWin32CommDevice, 0},
};

}  // namespace

std::span<const Transport> transports() { return table; }
