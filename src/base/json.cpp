/*
 * Builds JSON as plain text: each value is first turned into a finished fragment, and objects and
 * arrays only join fragments with commas and brackets. Keys go through the same escaping as text
 * values.
 */
#include "base/json.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include "base/text.h"

std::string jsonText(std::string_view utf8) {
    std::string out = "\"";
    for (size_t pos = 0; pos < utf8.size();) {
        uint32_t cp = 0;
        const size_t n = utf8SequenceAt(utf8, pos, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no UTF-8 sequence
            ++pos;
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            // C1 as well: a terminal showing the output would act on it.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
            out += escaped;
        } else {
            out.append(utf8, pos, n);
        }
        pos += n;
    }
    return out + "\"";
}

std::string jsonText(std::u16string_view text) { return jsonText(utf16ToUtf8(text)); }

std::string jsonNumber(double value, int decimals) {
    if (!std::isfinite(value)) return "null";
    char text[352];  // "%.*f" of the largest double, with room for the decimals asked for
    if (decimals >= 0) {
        // Capping at 17 keeps the longest result, 309 digits, sign, point, decimals and null, at
        // 329 bytes.
        std::snprintf(text, sizeof text, "%.*f", decimals > 17 ? 17 : decimals, value);
        return text;
    }
    // Adds digits until the text parses back to the same double: 0.1 stops at one digit, and 17
    // are enough for any finite double.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

JsonObject& JsonObject::add(std::string_view key, const JsonArray& array) { return field(key, array.text()); }

JsonObject& JsonObject::field(std::string_view key, std::string_view value) {
    // The body starts as "{", so a size above 1 means an earlier field needs a comma after it.
    if (body_.size() > 1) body_ += ',';
    body_ += jsonText(key);
    body_ += ':';
    body_ += value;
    return *this;
}

std::string JsonArray::text() const {
    std::string out = "[";
    for (size_t i = 0; i < items_.size(); ++i) out += (i > 0 ? "," : "") + items_[i];
    return out + "]";
}

std::string JsonArray::lines() const {
    std::string out = "[\n";
    for (size_t i = 0; i < items_.size(); ++i) out += "  " + items_[i] + (i + 1 < items_.size() ? ",\n" : "\n");
    return out + "]";
}
