#include "engine/status_lines.h"
#include <cctype>
#include <vector>
#include "base/text.h"

std::u16string fitStatusBuffer(std::u16string text) {
    const size_t limit = statusBufferUnits - 1;
    if (text.size() <= limit) return text;
    text.resize(limit);
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    return text;
}

std::u16string formatStatus(std::u16string_view pattern, std::u16string_view a, std::u16string_view b) {
    std::u16string out;
    int used = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == u'%' && i + 1 < pattern.size() && pattern[i + 1] == u's') {
            out += used == 0 ? a : b;
            ++used;
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return fitStatusBuffer(out);
}

std::u16string composeTitle(const PayloadSet& p, bool recover) {
    if (p.clockLoaded()) {
        const char16_t* head = recover ? u"Recover ZRV" : (p.gpsLoaded() ? u"Combined Upgrade" : u"Upgrade ZRV");
        std::u16string versions;
        if (!p.xgateImage.empty()) versions += utf8ToUtf16(p.xgateImage.label);
        if (!p.nonXgateImage.empty()) versions += u"/" + utf8ToUtf16(p.nonXgateImage.label);
        std::u16string title = head;
        if (!p.gpsImage.label.empty())
            title += u" (ZRV " + versions + u", GPS " + utf8ToUtf16(p.gpsImage.label) + u").";
        else
            title += u" (New " + versions + u").";
        return fitStatusBuffer(title);
    }
    if (!p.gpsImage.label.empty()) return formatStatus(u"Upgrade Embedded GPS (New %s)", utf8ToUtf16(p.gpsImage.label));
    return fitStatusBuffer(u"Upgrade Embedded GPS...");
}

StatusLine composeStatus(const PayloadSet& p, std::u16string_view port, bool recover, bool rebootWait,
                         const std::string& clockVersion, const std::string& gpsVersion) {
    if (rebootWait) return {false, u"Waiting for reboot.", false};
    if (p.clockLoaded()) {
        if (!clockVersion.empty())
            return {false, formatStatus(u"Target %s (%s)", port, utf8ToUtf16(clockVersion)), true};
        if (recover) return {false, formatStatus(u"Target: %s", port), true};
        return {false, u"Searching..", true};
    }
    if (p.gpsImage.empty()) return {true, {}, false};
    if (!gpsVersion.empty()) return {false, formatStatus(u"Target %s (%s)", port, utf8ToUtf16(gpsVersion)), true};
    return {false, u"Searching..", true};
}

namespace {
// The parts of a version between its points: numbers without leading zeros, letters upper-cased.
std::vector<std::string> versionParts(std::string_view v) {
    std::vector<std::string> parts(1);
    for (const char c : v) {
        if (c == '.') {
            parts.emplace_back();
            continue;
        }
        parts.back().push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    for (std::string& p : parts) {
        // Leading zeros of the number that ends a part ("01" -> "1", "F02" stays "F02" -> letters first).
        size_t digits = p.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(p[digits - 1]))) --digits;
        size_t first = digits;
        while (first + 1 < p.size() && p[first] == '0') ++first;
        p.erase(digits, first - digits);
    }
    return parts;
}
}  // namespace

bool sameVersion(std::string_view a, std::string_view b) { return !a.empty() && versionParts(a) == versionParts(b); }
