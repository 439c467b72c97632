// UTF-8 <-> UTF-16 conversion used wherever a UI text meets a protocol, log or file text.
// Invalid input becomes U+FFFD, as the system conversion does.
#pragma once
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
