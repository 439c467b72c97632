// The serial ports the tool can try, in the order the system reports them.
#pragma once
#include <cstddef>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/types.h>  // gid_t
#endif

class PortList {
public:
    // Rebuilds the list from the system.
    void refresh();
#ifndef _WIN32
    // The same from a given tty class folder (/sys/class/tty) and device folder (/dev).
    void refreshFrom(const std::string& ttyClassDir, const std::string& devDir);
#endif

    const std::vector<std::u16string>& names() const { return names_; }
    size_t count() const { return names_.size(); }
    bool empty() const { return names_.empty(); }
    const std::u16string& at(size_t i) const { return names_[i]; }
    void clear() { names_.clear(); }
    void append(const std::u16string& name) { names_.push_back(name); }

    // Filters a run of zero-terminated names (the system's device-name list) to COM ports:
    // "com" in any case, then only digits, at most 199 units.
    static std::vector<std::u16string> filterComNames(const char16_t* units, size_t count);

private:
    std::vector<std::u16string> names_;
};

PortList& portList();

// What the system knows of a serial port (Linux: sysfs and the device node; Windows: the Ports
// device class and an attempt to open it).
struct PortInfo {
    std::string path;  // the name --port takes: the device node, or COM3
    std::string driver;
    std::string usbId;  // vendor:product, for USB adapters
    std::string manufacturer, product, serial;
    bool accessible = false;  // the user may open it for reading and writing (Windows: it opened just now)
    std::string group;        // the node's group (dialout, usually)
    std::string friendlyName;  // Windows: the name the Device Manager shows ("USB Serial Port (COM3)")
    bool inUse = false;        // Windows: another program holds it open
    std::string whyNot;        // Windows: why it did not open, as a sentence naming the port
};

#ifndef _WIN32
// The name of group gid, empty when the system knows none. Safe on any thread: ports open on
// several comms threads at once.
std::string groupName(gid_t gid);
// "sudo usermod -aG dialout $USER, then log in again": how a user gets at a port of that group.
inline std::string joinGroupAdvice(const std::string& group) {
    return "sudo usermod -aG " + group + " $USER, then log in again";
}
// The ports refreshFrom would list, in its order, with their details.
std::vector<PortInfo> describePorts(const std::string& ttyClassDir, const std::string& devDir);
#endif
