// The serial ports of the machine as the terminal tool lists and scans them: Linux's from sysfs
// and /dev, Windows' COM ports from the system's device lists.
#pragma once
#include <map>
#include <string>
#include <vector>
#include "serial/port_list.h"

// What the ports' opening needs before any opens (Linux: where an adapter's latency timer is found).
void prepareHostPorts();
// Every port the scan would visit, one a line, with what the system knows of it; false when
// there is none.
bool printHostPorts();
// The scan list, as the system gives it now.
void refreshHostPorts(PortList& list);
// What the system knows of each port, one line each (for the settings questions), by its name.
std::map<std::string, std::string> hostPortDetails();
// The running program's own file, for the payload behind it.
std::string ownExecutable();

// How the help names the program and a port of this platform: "zrvupdate" and "/dev/ttyUSB0"
// on Linux, "zrvupdate-cli.exe" and "COM3" on Windows.
extern const char* const hostProgramName;
extern const char* const hostPortExample;
