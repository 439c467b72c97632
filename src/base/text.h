// UTF-8 <-> UTF-16 conversion used wherever a UI text meets a protocol, log or file text.
// Invalid input becomes U+FFFD, as the system conversion does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Null-terminated forms: a null text gives no result.
std::optional<std::u16string> utf8ToUtf16(const char* text);
std::optional<std::string> utf16ToUtf8(const char16_t* text);

// ASCII letters compared without regard to case.
bool equalNoCase(std::string_view a, std::string_view b);

// The length of the well-formed UTF-8 sequence at text[pos] (1 to 4) with its code point in cp;
// 0 when the bytes there are none (a stray continuation byte, an overlong form, a surrogate, a
// sequence cut short, a value above U+10FFFF).
size_t utf8SequenceAt(std::string_view text, size_t pos, uint32_t& cp);

// Text from outside (a device, the line, a file or file name) made safe to show on a terminal:
// control characters (C0, DEL, C1) and bytes that are not UTF-8 become \xNN, one per byte, so
// that nothing from outside can move the cursor, retitle or reset the user's terminal.
std::string visibleText(std::string_view text);
// The same for text of several lines: each line escaped, the line ends kept.
std::string visibleLines(std::string_view text);
