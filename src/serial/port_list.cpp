/*
 * Picks the COM port names out of a run of zero-terminated strings and holds the shared PortList,
 * built on the first portList() call.
 */
#include "serial/port_list.h"

std::vector<std::u16string> PortList::filterComNames(const char16_t* units, size_t count) {
    std::vector<std::u16string> out;
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        // A name is taken only when its zero is met, so units after the last zero are dropped.
        if (units[i] != 0) continue;
        const std::u16string_view name(units + start, i - start);
        start = i + 1;
        if (name.size() < 3 || name.size() > 199) continue;
        auto letter = [&](size_t k, char16_t lower) { return name[k] == lower || name[k] == lower - 32; };
        if (!letter(0, u'c') || !letter(1, u'o') || !letter(2, u'm')) continue;
        bool digits = true;
        for (size_t k = 3; k < name.size(); ++k)
            if (name[k] < u'0' || name[k] > u'9') digits = false;
        if (digits) out.emplace_back(name);
    }
    return out;
}

PortList& portList() {
    static PortList list;
    return list;
}
