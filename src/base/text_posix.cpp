// Our own conversion, giving what the UTF-8 code page conversion gives: every byte that
// does not start a well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short)
// becomes one U+FFFD; an unpaired surrogate becomes U+FFFD.
#include <cstdint>
#include "base/text.h"

// The lead byte sets the expected length and the smallest code point allowed for it. A failed
// sequence advances by one byte only, so the bytes after it are examined afresh: E2 82 at the end
// of the text gives two U+FFFD.
std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        uint32_t minimum = 0;
        // C0 and C1 could only start overlong forms and F5 upwards only values beyond U+10FFFF, so
        // they match no range and len stays 0.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
            minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            minimum = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            minimum = 0x10000;
        }
        // The length is checked first, so the loop below never reads past the end.
        bool good = len != 0 && i + len <= n;
        for (size_t k = 1; good && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) good = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The lead ranges alone do not catch everything: E0 80 80 decodes to 0, and F4 90 80 80 to
        // 0x110000.
        if (good && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        if (!good) {
            out.push_back(u'\xFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // A surrogate pair carries 20 bits, ten in each half: U+1F600 leaves 0xF600, which
            // splits into 0x3D and 0x200 and gives D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = text[i];
        // Testing i + 1 < n first keeps the look-ahead inside the text.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half is consumed together with the high one.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Only the unpaired unit is replaced; the unit after it is converted in its own turn.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Three bytes hold 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}
