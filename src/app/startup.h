// The start-up both programs share: the log, the random seed, the serial ports, the payloads,
// the convert output, the single or targeted port and its first identification. The front end
// supplies the file picker and how an early end is shown (a message box, a line on standard
// error); the window, its loop and the exit statuses stay the front end's.
#pragma once
#include <functional>
#include <string>
#include "app/settings.h"
#include "engine/upgrade_engine.h"
#include "payload/tx_file.h"
#include "protocol/device_link.h"
#include "serial/comm_device.h"
#include "serial/port_list.h"

enum class StartupEnd {
    Ready,             // go on: the window, the comms thread
    Converted,         // the convert output is written
    ConvertFailed,     // the convert output could not be written
    PayloadNotLoaded,  // the named payload file does not load
    NoPayload,         // none found and none picked (or the picked one does not load)
    NoPorts,           // no serial port to scan
    PortNotOpened,     // the single or targeted port does not open
};

// Why start-up ends early: the end, what it concerns and the system's reason.
struct StartupReport {
    StartupEnd end = StartupEnd::Ready;
    // The payload file (as payloadName gives it), the convert output or the port; empty where
    // nothing is named (no ports).
    std::string subject;
    // Why, where it is known. A port's reason names the port itself.
    Status status;

    // "subject: reason" (a port's reason alone), or whichever of the two there is: the one line
    // a log or a JSON cause holds.
    std::string text() const;
};

class StartupFrontEnd {
public:
    virtual ~StartupFrontEnd() = default;
    // No payload was found: offer a file; true when one was chosen and loaded.
    virtual bool pickPayloadFile(PayloadSet& set) = 0;
    // Tells the user why start-up ends early.
    virtual void report(const StartupReport& report) = 0;
};

struct StartupContext {
    UpgradeSettings& settings;
    CommandLineOptions& options;
    PortList& ports;
    PayloadSet& payloads;
    CommDevice& port;
    DeviceLink& link;
    UpgradeEngine& engine;
    // The Linux tool may target a port that no port list shows (a device the sysfs filter
    // misses, a network port); the Windows tool needs a listed port first.
    bool targetMayBeUnlisted = false;
    // Whether start-up opens the single or targeted port (the fleet opens each port on its own
    // comms thread).
    bool openPort = true;
    // Without a named payload file, the run goes on when none is found (a query of the clocks
    // compares with a payload only when there is one).
    bool payloadOptional = false;
    // The log goes to standard output too, unless that is kept for something else.
    bool logToStandardOutput = true;
    // Lists the system's serial ports; a front end or a test puts its own list in its place.
    std::function<void(PortList& ports)> listPorts = [](PortList& ports) { ports.refresh(); };
};

StartupEnd runStartup(StartupContext& context, StartupFrontEnd& frontEnd);

// The payload start-up loads: the named file, else this program's own file (the data behind it).
std::string payloadName(const CommandLineOptions& options);
