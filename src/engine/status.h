// The progress window's title and status lines.
#pragma once
#include <string>
#include "app/settings.h"
#include "payload/tx_file.h"

// Both lines are held in 50-unit buffers: a longer line is cut to 49 units, never inside a
// surrogate pair.
inline constexpr size_t statusBufferUnits = 50;
std::u16string fitStatusBuffer(std::u16string text);

// "%s" in the pattern replaced by the arguments in order, then fitted to the buffer.
std::u16string formatStatus(std::u16string_view pattern, std::u16string_view a = {}, std::u16string_view b = {});

std::u16string composeTitle(const PayloadSet& payloads, const SerialSettings& settings);

struct StatusLine {
    bool unchanged;  // keep the previous status text
    std::u16string text;
    bool buttonEnabled;
};
StatusLine composeStatus(const PayloadSet& payloads, const SerialSettings& settings, uint32_t linkState,
                         const std::string& clockVersion, const std::string& gpsVersion);
