// Lines fitted to a terminal's width: the live lines are redrawn in place, so each must take the
// rows it was counted for. What gives way first when a line is too wide is fixed here:
//   1. the progress bar shrinks (to minBar columns),
//   2. the transfer rate goes,
//   3. the block count goes,
//   4. the time left goes,
//   5. the bar goes (the percent stays),
// and in a fleet's rows then
//   6. the BEFORE version goes,
//   7. the port name is shortened from the left (its end tells ports apart),
//   8. the percent goes,
// and last the status words wrap onto a line of their own: they are never cut.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Columns a line takes: one per UTF-8 code point; escape sequences (the screen's own bold and
// normal) take none. Text from outside is made visible first (visibleText), so every escape
// sequence in a line is the screen's.
size_t displayWidth(std::string_view text);

// The text in at most width columns, cut from the left behind ".." when it is wider.
std::string keepEnd(const std::string& text, size_t width);

// The text broken at spaces into lines of at most width columns: the first starts with first,
// the others with rest (an indent). A word wider than a line is broken inside. Always at least
// one line.
std::vector<std::string> wrapWords(const std::string& text, size_t width, const std::string& first,
                                   const std::string& rest);

// A progress line's parts: "[#####-----]  42%  210/500  11.2 kB/s  0:12 left". fraction fills
// the bar; percent is what stays last; any part may be empty.
struct ProgressParts {
    double fraction = 0;
    std::string percent, count, rate, left;
};

// The progress line in at most width columns, parts dropped in the order above; empty when even
// the percent does not fit.
std::string fitProgress(const ProgressParts& parts, size_t width, size_t maxBar, size_t minBar = 10);

// A fleet's row: port, the version it ran before, the status words, and the progress.
struct FleetRow {
    std::string port, before, status;
    ProgressParts progress;
    bool hasProgress = false;
};

// The fleet's rows in width columns, columns aligned; a row whose status does not fit even so
// continues on lines of its own.
std::vector<std::string> fitFleetRows(const std::vector<FleetRow>& rows, size_t width);
