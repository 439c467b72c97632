#include "app/terminal/host_ports.h"
#include <iostream>
#include "base/text.h"
#include "payload/payload_origin.h"
#include "serial/port_details.h"

void prepareHostPorts() {}

// What the system knows of each COM port (the Ports class: friendly name, USB ids and serial
// number), and whether it opened just now; all of it shown escaped.
bool printHostPorts() {
    const auto ports = describeComPorts();
    for (const PortInfo& p : ports) {
        std::cout << visibleText(p.path);
        if (!p.friendlyName.empty()) std::cout << "  friendly=\"" << visibleText(p.friendlyName) << "\"";
        if (!p.usbId.empty()) std::cout << "  usb=" << visibleText(p.usbId);
        if (!p.manufacturer.empty()) std::cout << "  manufacturer=\"" << visibleText(p.manufacturer) << "\"";
        if (!p.serial.empty()) std::cout << "  serial=\"" << visibleText(p.serial) << "\"";
        if (p.accessible) std::cout << "  access=yes";
        else if (!p.whyNot.empty()) std::cout << "  access=no (" << visibleText(p.whyNot) << ")";
        else std::cout << "  access=no";
        std::cout << "\n";
    }
    return !ports.empty();
}

void refreshHostPorts(PortList& list) { list.refresh(); }

std::map<std::string, std::string> hostPortDetails() {
    std::map<std::string, std::string> details;
    for (const PortInfo& info : describeComPorts())
        details[info.path] = info.path + (info.friendlyName.empty() ? "" : "  " + info.friendlyName);
    return details;
}

std::string ownExecutable() { return platformPayloadOrigin().modulePath(); }

const char* const hostProgramName = "zrvupdate-cli.exe";
const char* const hostPortExample = "COM3";
