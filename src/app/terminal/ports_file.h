// The ports of a run listed in a file (--ports-from).
#pragma once
#include <string>
#include <vector>

// The ports of a --ports-from file added to ports: one a line (a device path, rfc2217:// or
// tcp://), '#' comments and blank lines ignored. Empty, or why the file cannot be used: it does not
// read (the system's reason), is no regular file (a FIFO, a device), is larger than a list of
// ports, names no port at all, or has a line that is no port ("FILE:3: not a port: ...").
std::string readPortsFile(const std::string& path, std::vector<std::string>& ports);
