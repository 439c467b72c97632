// The progress window's title and status lines.
#pragma once
#include <string>
#include <string_view>
#include "payload/tx_file.h"

// Both lines are held in 50-unit buffers: a longer line is cut to 49 units, never inside a
// surrogate pair.
inline constexpr size_t statusBufferUnits = 50;
std::u16string fitStatusBuffer(std::u16string text);

// "%s" in the pattern replaced by the arguments in order, then fitted to the buffer.
std::u16string formatStatus(std::u16string_view pattern, std::u16string_view a = {}, std::u16string_view b = {});

// Versions compared as a person reads them: letters in any case, numbers without their leading
// zeros ("F2.20" = "f2.20", "01.50" = "1.50").
bool sameVersion(std::string_view a, std::string_view b);

// recover: the engine's recover mode (the upgrade starts without identification).
std::u16string composeTitle(const PayloadSet& payloads, bool recover);

struct StatusLine {
    bool unchanged;  // keep the previous status text
    std::u16string text;
    bool buttonEnabled;
};
// port: the port the engine has open (or tried last); recover: its recover mode; rebootWait: the
// clock reboots after its upgrade ("Waiting for reboot.").
StatusLine composeStatus(const PayloadSet& payloads, std::u16string_view port, bool recover, bool rebootWait,
                         const std::string& clockVersion, const std::string& gpsVersion);
