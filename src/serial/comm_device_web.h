// The serial port in the browser: a port the user granted the page.
#pragma once
#include <memory>
#include "serial/comm_device.h"

// A granted port, opened later by its name in the page's list.
std::unique_ptr<CommDevice> createWebCommDevice();
