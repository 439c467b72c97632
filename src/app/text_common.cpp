/*
 * Turns null C strings into nullopt before a view is built, since building one from null is
 * undefined.
 */
#include "app/text.h"

std::optional<std::u16string> utf8ToUtf16(const char* text) {
    if (text == nullptr) return std::nullopt;
    return utf8ToUtf16(std::string_view(text));
}

std::optional<std::string> utf16ToUtf8(const char16_t* text) {
    if (text == nullptr) return std::nullopt;
    return utf16ToUtf8(std::u16string_view(text));
}
