// What is made of the system's answers about COM ports: device ids read for USB vendor, product
// and serial number, and the device names and Ports devices merged into one ordered listing.
#include "serial/port_details.h"
#include <algorithm>
#include <map>
#include <set>
#include "base/text.h"

namespace {

// Length of "VID_", "PID_": each is followed by four hex digits.
constexpr size_t idTagLength = 4;
constexpr size_t idDigits = 4;

// ASCII letters only and independent of the locale, so bytes outside a to z pass through
// unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upperText(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (upper(c) >= 'A' && upper(c) <= 'F'); }

// The four hex digits after tag at pos ("VID_0403"), in lower case; empty when they are not there.
std::string hexAfter(std::string_view id, size_t pos, std::string_view tag) {
    // The length test comes first: substr throws when its start lies beyond the end, and a cut-off
    // id such as "VID_04" must give empty.
    if (id.size() < pos + idTagLength + idDigits || !equalNoCase(id.substr(pos, idTagLength), tag)) return {};
    std::string digits(id.substr(pos + idTagLength, idDigits));
    if (!std::all_of(digits.begin(), digits.end(), isHex)) return {};
    std::transform(digits.begin(), digits.end(), digits.begin(), lower);
    return digits;
}

// The parts of an id between its backslashes: USB, VID_0403&PID_6001, A12345.
std::vector<std::string_view> idParts(std::string_view id) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Each backslash closes one part, which may be empty. The parts are views into id's
    // characters, so they are good only while those characters live.
    for (size_t slash; (slash = id.find('\\', start)) != std::string_view::npos; start = slash + 1)
        parts.push_back(id.substr(start, slash - start));
    // The rest after the last backslash is added even when empty, so the result always has at
    // least one part and back() may be called on it.
    parts.push_back(id.substr(start));
    return parts;
}

bool containsNoCase(std::string_view text, std::string_view part) {
    return upperText(text).find(upperText(part)) != std::string::npos;
}

// The number after "COM" as digits without leading zeros ("" for none), for ordering.
std::string comNumber(std::string_view name) {
    // The first three characters are skipped unchecked. The number stays text so that a long one
    // cannot overflow: COM010 gives "10", COM0 gives "".
    std::string_view digits = name.size() > 3 ? name.substr(3) : std::string_view{};
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    return std::string(digits);
}

// Asks the port list's own filter, so both sources of names obey one rule. The filter takes a run
// of zero-terminated names, hence the added zero.
bool isComName(const std::u16string& name) {
    std::u16string units = name;
    units.push_back(0);
    return PortList::filterComNames(units.data(), units.size()).size() == 1;
}

void takeDetails(PortInfo& port, const PortsClassDevice& device) {
    port.friendlyName = device.friendlyName;
    port.product = device.description;
    port.manufacturer = device.manufacturer;
    port.driver = device.driver;
    const UsbIdentity usb = usbIdentity(device.instanceIds, device.hardwareIds);
    port.usbId = usb.usbId;
    port.serial = usb.serial;
}

}  // namespace

std::string usbIdFromDeviceId(std::string_view id) {
    // In USB\VID_0403&PID_6001 the vendor tag is found at 4, the joint is 4 + 4 + 4 = 12 and the
    // product tag starts at 13. A vendor without a product after it does not end the search.
    for (size_t pos = 0; pos < id.size(); ++pos) {
        const std::string vendor = hexAfter(id, pos, "VID_");
        if (vendor.empty()) continue;
        const size_t joint = pos + idTagLength + idDigits;
        if (joint >= id.size() || (id[joint] != '&' && id[joint] != '+')) continue;
        const std::string product = hexAfter(id, joint + 1, "PID_");
        if (!product.empty()) return vendor + ":" + product;
    }
    return {};
}

bool isUsbDeviceId(std::string_view id) {
    const std::vector<std::string_view> parts = idParts(id);
    // The count is tested first because parts[1] is read after it. A hardware id such as
    // USB\VID_0403&PID_6001 has only two parts and is refused.
    return parts.size() == 3 && equalNoCase(parts[0], "USB") && !usbIdFromDeviceId(parts[1]).empty() &&
           !containsNoCase(parts[1], "&MI_");
}

std::string usbSerialFromInstanceId(std::string_view id) {
    if (!isUsbDeviceId(id)) return {};
    // The vector is gone after this line, but the view stays valid: it points into id's
    // characters.
    const std::string_view last = idParts(id).back();
    if (last.find('&') != std::string_view::npos) return {};
    return std::string(last);
}

UsbIdentity usbIdentity(const std::vector<std::string>& instanceIds, const std::vector<std::string>& hardwareIds) {
    // The first match ends the search even when its serial number is empty, so a hub further up
    // never lends its own.
    for (const std::string& id : instanceIds)
        if (isUsbDeviceId(id)) return {usbIdFromDeviceId(id), usbSerialFromInstanceId(id)};
    // No id here is a USB device's own instance id, so the serial number stays empty.
    for (const auto* ids : {&instanceIds, &hardwareIds})
        for (const std::string& id : *ids)
            if (std::string usb = usbIdFromDeviceId(id); !usb.empty()) return {usb, {}};
    return {};
}

bool comNameLess(std::string_view a, std::string_view b) {
    const std::string na = comNumber(a), nb = comNumber(b);
    // Without leading zeros the longer number is the larger: "9" comes before "10", which a plain
    // text comparison would reverse.
    if (na.size() != nb.size()) return na.size() < nb.size();
    if (na != nb) return na < nb;
    const std::string ua = upperText(a), ub = upperText(b);
    // The exact spelling decides last, so only identical names tie and the order does not depend
    // on the input's.
    return ua != ub ? ua < ub : a < b;
}

std::vector<PortInfo> mergeComPorts(const std::vector<std::u16string>& dosNames,
                                    const std::vector<PortsClassDevice>& devices) {
    std::vector<PortInfo> ports;
    std::map<std::string, size_t> byName;  // upper-case name -> its entry
    auto entryOf = [&](const std::string& name) -> PortInfo& {
        // An index is kept, not a pointer, because ports may move its entries as it grows. For the
        // same reason a returned reference holds only until the next new name.
        const auto [it, added] = byName.emplace(upperText(name), ports.size());
        if (added) ports.emplace_back().path = name;
        return ports[it->second];
    };
    // Device names go in before the devices, since the first spelling entered becomes the path.
    for (const std::u16string& name : dosNames) entryOf(utf16ToUtf8(name));
    std::set<std::string> described;  // a name two devices claim keeps the first one's details
    for (const PortsClassDevice& device : devices) {
        if (!isComName(utf8ToUtf16(device.portName))) continue;
        if (!described.insert(upperText(device.portName)).second) continue;
        takeDetails(entryOf(device.portName), device);
    }
    // Sorting comes last: it moves the entries, after which the indexes in byName no longer fit.
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return comNameLess(a.path, b.path); });
    return ports;
}

std::string inUseSentence(std::string_view name) { return std::string(name) + " is in use by another program"; }
