// What the user chose for a run: the port and line, and whether to recover a clock (upgrade
// without asking its version first).
#pragma once
#include "serial/serial_settings.h"

struct UpgradeSettings : SerialSettings {
    bool recover = false;
};
