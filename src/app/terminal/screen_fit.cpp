/*
 * Fits text, progress and the fleet's table into a given number of terminal columns. Everything is
 * measured by displayWidth, which counts code points and skips escape sequences, while cuts are
 * made between whole code points. fitFleetRows chooses one column layout for all rows, then builds
 * each line from a shortened port, the status and whatever fitProgress can place in the space
 * left. A status too long for its line goes through wrapWords instead.
 */
#include "app/terminal/screen_fit.h"
#include <algorithm>

namespace {

// UTF-8 bytes of the form 10xxxxxx continue a character begun earlier, so skipping them counts
// code points.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first count code points of text, or its last count.
std::string firstPoints(const std::string& text, size_t count) {
    // Stops at the lead byte after the last wanted character, so that character keeps all its
    // bytes: two points of "aéb" are three bytes, "aé".
    size_t at = 0;
    for (size_t seen = 0; at < text.size(); ++at) {
        if (continuationByte(text[at])) continue;
        if (seen++ == count) break;
    }
    return text.substr(0, at);
}
std::string lastPoints(const std::string& text, size_t count) {
    // Walks backwards and counts lead bytes only, so the cut falls on the start of a character. A
    // text with fewer points than count is returned whole.
    size_t at = text.size();
    for (size_t seen = 0; at > 0 && seen < count;) {
        --at;
        if (!continuationByte(text[at])) ++seen;
    }
    return text.substr(at);
}

std::string trimmedLeft(const std::string& text) {
    const size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

std::string padTo(std::string text, size_t width) {
    // Padding goes by columns, not bytes; std::setw would pad a name with accented letters too
    // little.
    const size_t w = displayWidth(text);
    if (w < width) text.append(width - w, ' ');
    return text;
}

// "  42%  210/500  11.2 kB/s  0:12 left" without the parts left out.
std::string joined(const ProgressParts& p, bool count, bool rate, bool left) {
    std::string out;
    // The gap is written only between two parts that are present, so an empty part leaves no
    // double space.
    const auto add = [&out](const std::string& part, const char* gap) {
        if (!part.empty()) out += (out.empty() ? "" : gap) + part;
    };
    add(p.percent, " ");
    if (count) add(p.count, "  ");
    if (rate) add(p.rate, "  ");
    if (left) add(p.left, "  ");
    return out;
}

std::string bar(double fraction, size_t width) {
    // Clamping keeps filled from exceeding width, which would wrap the unsigned subtraction below.
    // The product is rounded down: 0.42 of 20 columns is 8.4, drawn as 8 marks.
    const double f = std::clamp(fraction, 0.0, 1.0);
    const size_t filled = std::min(width, static_cast<size_t>(f * static_cast<double>(width)));
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

}  // namespace

size_t displayWidth(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // An escape sequence takes no columns. Both loops leave i on the final byte, which the
        // outer loop's ++i then steps over, so a coloured "OK" still measures 2.
        if (c == 0x1B) {
            // CSI: parameters up to a final byte; otherwise intermediates and one final byte.
            if (i + 1 < text.size() && text[i + 1] == '[') {
                for (i += 2; i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E); ++i) {
                }
            } else {
                for (++i; i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F; ++i) {
                }
            }
            continue;
        }
        if (c < 0x20 || c == 0x7F || continuationByte(text[i])) continue;
        ++width;
    }
    return width;
}

// The end of a port name tells ports apart, so the front is cut: "/dev/ttyUSB0" in 8 columns
// becomes "..tyUSB0". With 2 columns or fewer the dots would leave no room for text, so they are
// left out.
std::string keepEnd(const std::string& text, size_t width) {
    if (displayWidth(text) <= width) return text;
    if (width <= 2) return lastPoints(text, width);
    return ".." + lastPoints(text, width - 2);
}

std::vector<std::string> wrapWords(const std::string& text, size_t width, const std::string& first,
                                   const std::string& rest) {
    // Text that fits on one line is returned with its spaces untouched; the loop below drops the
    // spaces at a break.
    if (displayWidth(first) + displayWidth(text) <= width) return {first + text};
    std::vector<std::string> lines;
    std::string line = first;
    bool lineHasWord = false;
    // Computed anew at each call because line changes. The comparison guards the unsigned
    // subtraction when a prefix is already wider than the line.
    const auto room = [&] { return width > displayWidth(line) ? width - displayWidth(line) : 0; };
    size_t at = 0;
    while (at < text.size()) {
        const size_t gapEnd = text.find_first_not_of(' ', at);
        if (gapEnd == std::string::npos) break;
        const std::string gap = text.substr(at, gapEnd - at);
        size_t end = text.find(' ', gapEnd);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(gapEnd, end - gapEnd);
        at = end;
        // The gap counts towards the fit, but is dropped when the word moves to a new line.
        if (lineHasWord && displayWidth(gap) + displayWidth(word) > room()) {
            lines.push_back(line);
            line = rest;
            lineHasWord = false;
        }
        if (lineHasWord) line += gap;
        // A word wider than a whole line is broken where the line ends.
        while (displayWidth(word) > room()) {
            // A line without a word takes at least one code point even when its prefix fills the
            // width, so the word shrinks each round and the loop ends. With empty prefixes and
            // width 4, "abcdefghij" becomes "abcd", "efgh" and "ij".
            const size_t take = std::max<size_t>(room(), lineHasWord ? 0 : 1);
            if (take == 0) {
                lines.push_back(line);
                line = rest;
                lineHasWord = false;
                continue;
            }
            line += firstPoints(word, take);
            word = word.substr(firstPoints(word, take).size());
            lines.push_back(line);
            line = rest;
            lineHasWord = false;
            if (word.empty()) break;
        }
        if (!word.empty()) {
            line += word;
            lineHasWord = true;
        }
    }
    // Text of nothing but spaces, too wide for the line, still yields one line: first alone.
    if (lineHasWord || lines.empty()) lines.push_back(line);
    return lines;
}

std::string fitProgress(const ProgressParts& parts, size_t width, size_t maxBar, size_t minBar) {
    // With the bar: all parts, then without the rate, the count, the time left (in that order).
    const bool sets[4][3] = {{true, true, true}, {true, false, true}, {false, false, true}, {false, false, false}};
    for (const auto& set : sets) {
        // With a 4-column percent, "210/500", "11.2 kB/s" and "0:12 left", the text takes 35
        // columns. At width 40 and minBar 8 that is too much; without the rate it takes 24, and
        // the bar gets 40 - 25 - 2 = 13.
        const std::string text = joined(parts, set[0], set[1], set[2]);
        const size_t after = text.empty() ? 0 : 1 + displayWidth(text);
        // The 2 is for the brackets. This test also keeps the subtraction in the next line from
        // going below zero.
        if (width < after + 2 + minBar) continue;
        const size_t barWidth = std::min(maxBar, width - after - 2);
        return bar(parts.fraction, barWidth) + (text.empty() ? "" : " " + text);
    }
    // Without the bar the percent stands alone: its padding was for the bar's neighbour.
    const std::string percent = trimmedLeft(parts.percent);
    // Empty tells the caller that not even the percent fits.
    return displayWidth(percent) <= width ? percent : std::string();
}

std::vector<std::string> fitFleetRows(const std::vector<FleetRow>& rows, size_t width) {
    constexpr size_t beforeColumn = 8;
    constexpr size_t minPort = 8;
    size_t portWidth = 4;
    for (const FleetRow& r : rows) portWidth = std::max(portWidth, displayWidth(r.port));
    // The columns after the port with the progress at its narrowest (the percent alone).
    const auto restOf = [](const FleetRow& r, bool before) {
        size_t w = (before ? beforeColumn + 2 : 0) + displayWidth(r.status);
        if (r.hasProgress && !r.progress.percent.empty()) w += 2 + displayWidth(trimmedLeft(r.progress.percent));
        return w;
    };
    const auto widest = [&](bool before) {
        size_t w = 0;
        for (const FleetRow& r : rows) w = std::max(w, restOf(r, before));
        return w;
    };
    // The before column goes first, and the port is shortened only if that is not enough. With
    // 12-column ports and a widest rest of 25, width 45 shows 12 + 2 + 25 = 39 columns uncut;
    // width 35 leaves 8 for the port.
    bool showBefore = portWidth + 2 + widest(true) <= width;
    if (!showBefore && portWidth + 2 + widest(false) > width) {
        const size_t room = width > 2 + widest(false) ? width - 2 - widest(false) : 0;
        portWidth = std::max(minPort, std::min(portWidth, room));
    }
    std::vector<std::string> lines;
    for (const FleetRow& r : rows) {
        // Cut and padded to the same width, so the columns after the port line up across rows.
        std::string head = padTo(keepEnd(r.port, portWidth), portWidth) + "  ";
        if (showBefore) head += padTo(r.before, beforeColumn) + "  ";
        std::string line = head + r.status;
        // Such a row shows no progress. The indent of its further lines is at most half the width,
        // which leaves room for words on a narrow terminal.
        if (displayWidth(line) > width) {
            // The status words are never cut: they go on below the port.
            const std::string indent(std::min(displayWidth(head), width / 2), ' ');
            const std::vector<std::string> wrapped = wrapWords(r.status, width, head, indent);
            lines.insert(lines.end(), wrapped.begin(), wrapped.end());
            continue;
        }
        // Two columns go to the gap, and at least one must remain for the progress.
        if (r.hasProgress && displayWidth(line) + 2 < width) {
            const std::string progress = fitProgress(r.progress, width - displayWidth(line) - 2, 20);
            if (!progress.empty()) line += "  " + progress;
        }
        lines.push_back(line);
    }
    return lines;
}
