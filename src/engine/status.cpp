#include "engine/status.h"
#include "base/text.h"

std::u16string fitStatusBuffer(std::u16string text) {
    const size_t limit = statusBufferUnits - 1;
    if (text.size() <= limit) return text;
    text.resize(limit);
    // The cut may fall inside a surrogate pair; a high half left at the end is dropped, making the
    // text one unit shorter.
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    return text;
}

std::u16string formatStatus(std::u16string_view pattern, std::u16string_view a, std::u16string_view b) {
    std::u16string out;
    int used = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == u'%' && i + 1 < pattern.size() && pattern[i + 1] == u's') {
            // The first %s takes a and later ones take b. Inserted text is not scanned again, so a
            // %s inside it stays as it is.
            out += used == 0 ? a : b;
            ++used;
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return fitStatusBuffer(out);
}

std::u16string composeTitle(const PayloadSet& p, const UpgradeSettings& settings) {
    if (p.clockLoaded()) {
        const char16_t* head = settings.recover ? u"Recover ZRV" : (p.gpsLoaded() ? u"Combined Upgrade" : u"Upgrade ZRV");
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

StatusLine composeStatus(const PayloadSet& p, const UpgradeSettings& settings, bool rebootWait,
                         const std::string& clockVersion, const std::string& gpsVersion) {
    if (rebootWait) return {false, u"Waiting for reboot.", false};
    if (p.clockLoaded()) {
        if (!clockVersion.empty())
            return {false, formatStatus(u"Target %s (%s)", settings.portName, utf8ToUtf16(clockVersion)), true};
        if (settings.recover) return {false, formatStatus(u"Target: %s", settings.portName), true};
        return {false, u"Searching..", true};
    }
    if (p.gpsImage.empty()) return {true, {}, false};
    if (!gpsVersion.empty()) return {false, formatStatus(u"Target %s (%s)", settings.portName, utf8ToUtf16(gpsVersion)), true};
    return {false, u"Searching..", true};
}
