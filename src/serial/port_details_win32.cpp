// Windows: the COM ports as SetupAPI's Ports class and QueryDosDevice know them, each tried for
// opening now.
#include "serial/port_details.h"
#include <windows.h>
#include <initguid.h>  // GUID_DEVCLASS_PORTS defined here, not only declared
#include <devguid.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <algorithm>
#include <vector>
#include "base/text.h"
#include "serial/comm_device_win32.h"

namespace {

// A device property or PortName longer than this is not taken: friendly names and id lists are
// a few hundred units; the bound keeps a broken driver's value from sizing the buffer.
constexpr DWORD maxPropertyUnits = 4096;
// The Ports class of one machine holds a few dozen devices; an enumeration that goes on past
// this is a broken class list, and what was read so far is listed.
constexpr DWORD maxPortsDevices = 1024;
// Steps up from a port's device towards its USB device: a port sits one or two levels below
// it (an interface of a composite device, a vendor's bus driver); beyond these are hubs.
constexpr int maxAncestors = 4;

std::string narrow(const wchar_t* text) { return utf16ToUtf8(reinterpret_cast<const char16_t*>(text)).value_or(""); }

// The texts of a REG_SZ or REG_MULTI_SZ value of size bytes in units, each ended by a zero unit
// (the last one also where the value lacks it: units holds zeros past what was written).
std::vector<std::string> textsOf(const std::vector<wchar_t>& units, DWORD size) {
    std::vector<std::string> texts;
    const size_t count = std::min<size_t>(size / sizeof(wchar_t), units.size() - 1);
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        if (units[i] != 0) continue;
        if (i > start) texts.push_back(narrow(&units[start]));
        start = i + 1;
    }
    if (start < count) texts.push_back(narrow(&units[start]));
    return texts;
}

// A device's text property (REG_SZ, or each text of a REG_MULTI_SZ); none when it has none.
std::vector<std::string> propertyTexts(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    std::vector<wchar_t> units(maxPropertyUnits + 2, 0);  // two zero units end even a value that lacks them
    DWORD type = 0, size = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(units.data()),
                                           maxPropertyUnits * sizeof(wchar_t), &size))
        return {};
    if (type != REG_SZ && type != REG_MULTI_SZ) return {};
    return textsOf(units, size);
}

std::string propertyText(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    const std::vector<std::string> texts = propertyTexts(set, device, property);
    return texts.empty() ? std::string() : texts.front();
}

// "PortName" of the device's own registry key: the COM name the port driver took.
std::string portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return {};
    std::vector<wchar_t> units(maxPropertyUnits + 2, 0);
    DWORD type = 0, size = maxPropertyUnits * sizeof(wchar_t);
    const LONG result = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(units.data()), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ) return {};
    const std::vector<std::string> texts = textsOf(units, size);
    return texts.empty() ? std::string() : texts.front();
}

// The device's instance id, then its parents' as far as the system tells them.
std::vector<std::string> instanceIdsOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    std::vector<std::string> ids;
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN, nullptr)) return ids;
    ids.push_back(narrow(id));
    DEVINST node = device.DevInst;
    for (int step = 0; step < maxAncestors; ++step) {
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
        if (CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) break;
        id[MAX_DEVICE_ID_LEN] = 0;
        ids.push_back(narrow(id));
        node = parent;
    }
    return ids;
}

PortsClassDevice readDevice(HDEVINFO set, SP_DEVINFO_DATA& device) {
    PortsClassDevice out;
    out.portName = portNameOf(set, device);
    out.friendlyName = propertyText(set, device, SPDRP_FRIENDLYNAME);
    out.description = propertyText(set, device, SPDRP_DEVICEDESC);
    out.manufacturer = propertyText(set, device, SPDRP_MFG);
    out.driver = propertyText(set, device, SPDRP_SERVICE);
    out.instanceIds = instanceIdsOf(set, device);
    out.hardwareIds = propertyTexts(set, device, SPDRP_HARDWAREID);
    return out;
}

// The present devices of the Ports class; none when SetupAPI does not answer.
std::vector<PortsClassDevice> portsClassDevices() {
    std::vector<PortsClassDevice> devices;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return devices;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; i < maxPortsDevices && SetupDiEnumDeviceInfo(set, i, &device); ++i)
        devices.push_back(readDevice(set, device));
    SetupDiDestroyDeviceInfoList(set);
    return devices;
}

// The errors a COM port gives while another program holds it: Windows opens a COM port for
// one program at a time (access denied, or a sharing violation); under Wine a port that a Linux
// program holds exclusively (TIOCEXCL) gives a lock violation.
bool heldByAnother(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Opens the port as the tool would and closes it again; says why it did not open.
void tryOpen(PortInfo& port) {
    const std::u16string path = u"\\\\.\\" + utf8ToUtf16(port.path);
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        port.accessible = true;
        return;
    }
    const DWORD error = GetLastError();
    port.inUse = heldByAnother(error);
    port.whyNot = port.inUse ? inUseSentence(port.path)
                             : port.path + " could not be opened: " + systemReason(static_cast<int>(error)) + ".";
}

}  // namespace

std::vector<PortInfo> describeComPorts() {
    PortList names;
    names.refresh();
    std::vector<PortInfo> ports = mergeComPorts(names.names(), portsClassDevices());
    for (PortInfo& port : ports) tryOpen(port);
    return ports;
}
