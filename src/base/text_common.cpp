#include "base/text.h"
#include <cctype>

std::optional<std::u16string> utf8ToUtf16(const char* text) {
    if (text == nullptr) return std::nullopt;
    return utf8ToUtf16(std::string_view(text));
}

std::optional<std::string> utf16ToUtf8(const char16_t* text) {
    if (text == nullptr) return std::nullopt;
    return utf16ToUtf8(std::u16string_view(text));
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
