/*
 * Answers questions about the machine's serial ports by handing two directories to the port
 * library and formatting what comes back. Both are looked up in the environment at each call and
 * nothing is kept here, so the listing, the scan list and the details agree on the system while
 * the environment stays the same.
 */
#include "app/terminal/host_ports.h"
#include <cstdlib>
#include <iostream>
#include "base/text.h"
#include "serial/comm_device_posix.h"

namespace {
// Where the system's serial ports are found; ZRV_SYS_CLASS_TTY and ZRV_DEV_DIR point elsewhere
// (a made-up system, for tests).
std::string ttyClassDir() {
    const char* dir = std::getenv("ZRV_SYS_CLASS_TTY");
    // Only an unset variable gives the default: one set to an empty string is used as it is.
    return dir != nullptr ? dir : "/sys/class/tty";
}
std::string devDir() {
    const char* dir = std::getenv("ZRV_DEV_DIR");
    return dir != nullptr ? dir : "/dev";
}
}  // namespace

void prepareHostPorts() { setTtyClassDir(ttyClassDir()); }

bool printHostPorts() {
    const auto ports = describePorts(ttyClassDir(), devDir());
    for (const PortInfo& p : ports) {
        // Names and strings as the system and the adapter give them: shown escaped.
        std::cout << visibleText(p.path);
        if (!p.driver.empty()) std::cout << "  driver=" << visibleText(p.driver);
        if (!p.usbId.empty()) std::cout << "  usb=" << visibleText(p.usbId);
        if (!p.manufacturer.empty()) std::cout << "  manufacturer=\"" << visibleText(p.manufacturer) << "\"";
        if (!p.product.empty()) std::cout << "  product=\"" << visibleText(p.product) << "\"";
        if (!p.serial.empty()) std::cout << "  serial=\"" << visibleText(p.serial) << "\"";
        if (p.accessible) std::cout << "  access=yes";
        else if (!p.group.empty() && p.group != "root")
            std::cout << "  access=no (group " << p.group << ": " << joinGroupAdvice(p.group) << ")";
        else std::cout << "  access=no";
        std::cout << "\n";
    }
    return !ports.empty();
}

void refreshHostPorts(PortList& list) { list.refreshFrom(ttyClassDir(), devDir()); }

std::map<std::string, std::string> hostPortDetails() {
    std::map<std::string, std::string> details;
    // Keyed by path, so of two entries with the same path the later one stays.
    for (const PortInfo& info : describePorts(ttyClassDir(), devDir())) details[info.path] = info.path + "  " + info.driver;
    return details;
}

// The kernel's link to the running binary, which holds whatever the working directory or the
// program's name.
std::string ownExecutable() { return "/proc/self/exe"; }

const char* const hostProgramName = "zrvupdate";
const char* const hostPortExample = "/dev/ttyUSB0";
