// The transports of the Windows build: the serial line of a COM port, and a device server on the
// network (the terminal tool's; the desktop tool's scan offers COM ports only).
#include "serial/transport.h"
#include "serial/comm_device_win32.h"
#include "serial/transport_network.h"

namespace {

bool isNamed(std::string_view name) { return !name.empty(); }

const Transport table[] = {
    // COM3 (the system's names for its ports); Windows sets a run no descriptor limit to plan for.
    {"", "a COM port such as COM3", noNameProblem, isNamed, namesAsKeys, false, createWin32CommDevice, 0},
    // Windows sets no descriptor limit for sockets either.
    rfc2217Transport(0),
    rawTcpTransport(0),
};

}  // namespace

std::span<const Transport> transports() { return table; }
