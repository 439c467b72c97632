/*
 * Text helpers built on one another: utf8SequenceAt decodes a single sequence, visibleText steps
 * through a text with it, and visibleLines applies visibleText line by line.
 */
#include "base/text.h"
#include <algorithm>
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

size_t utf8SequenceAt(std::string_view text, size_t pos, uint32_t& cp) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    // The lead byte is read before any length check, so pos must be less than text.size().
    const uint8_t lead = byte(pos);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    size_t length;
    uint32_t min;
    // The lead's high bits give the length and its low bits start the code point; min is the
    // smallest value that needs that length.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() - pos < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives
        // 0xE9.
        cp = (cp << 6) | (byte(pos + i) & 0x3Fu);
    }
    // The bytes C0 80 decode to 0, below the minimum 0x80, and are refused as overlong. By then cp
    // has been written, so callers must go by the returned length.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

std::string visibleText(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](uint8_t b) {
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 15];
    };
    for (size_t pos = 0; pos < text.size();) {
        uint32_t cp = 0;
        const size_t n = utf8SequenceAt(text, pos, cp);
        if (n == 0) {
            escape(static_cast<uint8_t>(text[pos++]));
            continue;
        }
        const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        for (size_t i = 0; i < n; ++i) {
            // Every byte of a control character is escaped: U+009B, stored as C2 9B, becomes
            // \xc2\x9b.
            if (control) escape(static_cast<uint8_t>(text[pos + i]));
            else out += text[pos + i];
        }
        pos += n;
    }
    return out;
}

std::string visibleLines(std::string_view text) {
    std::string out;
    for (size_t from = 0; from <= text.size();) {
        // Without a further newline, find returns npos and min turns it into the end of the text.
        // For "a\n" the last pass handles an empty rest and stops, so no second line end is added.
        const size_t end = std::min(text.find('\n', from), text.size());
        out += visibleText(text.substr(from, end - from));
        if (end == text.size()) break;
        out += '\n';
        from = end + 1;
    }
    return out;
}
