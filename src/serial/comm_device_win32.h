// The Win32 serial port, and its reading of system errors (for its tests).
#pragma once
#include <memory>
#include <string>
#include "base/status.h"
#include "serial/comm_device.h"

// A COM port (COM3), opened later by name.
std::unique_ptr<CommDevice> createWin32CommDevice();

// What a failed read or write means, as a sentence that names the operation (e.g. "Reading from
// COM3") and gives the system's reason with its error number: the errors drivers give once the
// device is unplugged mean the line is gone (LineLost); a time-out and the rest are Io.
Status ioFailure(int error, const std::string& operation);
// The system's text for an error number followed by the number: "Access denied (error 5)".
std::string systemReason(int error);
