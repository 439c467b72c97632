// Windows side of the port listing test under Wine: every COM port describeComPorts finds, one
// a line, as name then key="value" fields (values escaped); port_details_wine.py reads them.
#include <cstdio>
#include <string>
#include "base/text.h"
#include "serial/port_details.h"

namespace {

void field(std::string& line, const char* key, const std::string& value) {
    if (!value.empty()) line += std::string(" ") + key + "=\"" + visibleText(value) + "\"";
}

}  // namespace

int main() {
    for (const PortInfo& port : describeComPorts()) {
        std::string line = visibleText(port.path);
        field(line, "friendly", port.friendlyName);
        field(line, "usb", port.usbId);
        field(line, "serial", port.serial);
        field(line, "manufacturer", port.manufacturer);
        field(line, "product", port.product);
        field(line, "driver", port.driver);
        field(line, "open", port.accessible ? "yes" : port.inUse ? "in use" : "no");
        field(line, "why", port.whyNot);
        std::printf("%s\n", line.c_str());
    }
    std::printf("end of list\n");
    return 0;
}
