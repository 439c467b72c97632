// The live lines in a Windows console, without escape sequences: some console hosts drop the
// cursor-up sequences and count the others' characters as printed ones (their rows then wrap
// early), so the cursor moves up by the console's own call and a row is cleared by writing it
// to its end with spaces. Each drawing is written whole.
#include "app/terminal/live_screen.h"
#include <windows.h>
#include <algorithm>
#include "app/terminal/console_win32.h"
#include "app/terminal/screen_fit.h"

namespace {
HANDLE output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

// The cursor rows up, to the row's start.
void moveUp(size_t rows) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(output(), &info) == 0) return;
    COORD at = info.dwCursorPosition;
    at.X = 0;
    at.Y = static_cast<SHORT>(static_cast<size_t>(at.Y) > rows ? at.Y - static_cast<SHORT>(rows) : 0);
    SetConsoleCursorPosition(output(), at);
}

// text as a whole row of width columns: what the row held before is overwritten.
std::string fullRow(const std::string& text, size_t width) {
    const size_t used = displayWidth(text);
    return "\r" + text + std::string(used < width ? width - used : 0, ' ') + "\n";
}
}  // namespace

std::unique_ptr<LiveScreen> LiveScreen::open() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(output(), &info) == 0) return nullptr;  // a pipe or a file: plain lines
    std::unique_ptr<LiveScreen> screen(new LiveScreen);
    // No bold (color() is false): its sequences are the ones some hosts count as characters.
    // A full row may or may not move the cursor on: the last column is left free.
    screen->autoMargin_ = true;
    screen->lateWrap_ = false;
    screen->measure();
    return screen;
}

LiveScreen::~LiveScreen() = default;

// The console window's width, else 80 columns.
void LiveScreen::measure() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    int columns = 0;
    if (GetConsoleScreenBufferInfo(output(), &info) != 0)
        columns = std::min<int>(info.srWindow.Right - info.srWindow.Left + 1, info.dwSize.X);
    columns_ = columns > 0 ? static_cast<size_t>(columns) : 80;
    usable_ = columns_ > 1 ? columns_ - 1 : columns_;
}

// No signal tells of a new size: the width is asked each time.
bool LiveScreen::resized() {
    const size_t was = columns_;
    measure();
    if (columns_ == was) return false;
    drawnRows_ = rowsOf(drawn_);
    drawn_.clear();  // drawn again whatever they hold
    return true;
}

size_t LiveScreen::rowsOf(const std::vector<std::string>& lines) const {
    size_t rows = 0;
    for (const std::string& line : lines) rows += displayWidth(line) / columns_ + 1;
    return rows;
}

// To the start of the first row of the lines drawn last (the move is made here: the console's
// own call, not a sequence).
std::string LiveScreen::toTop() const {
    moveUp(drawnRows_);
    return "\r";
}

void LiveScreen::draw(const std::vector<std::string>& lines) {
    if (lines == drawn_ && drawnRows_ == rowsOf(lines)) return;
    const size_t rows = rowsOf(lines);
    std::string out = toTop();
    std::vector<std::string> parts = lines;
    for (size_t i = rows; i < drawnRows_; ++i) parts.emplace_back();
    for (const std::string& line : parts) out += fullRow(line, usable_);
    writeStandardOutput(out);
    if (drawnRows_ > rows) moveUp(drawnRows_ - rows);
    drawn_ = lines;
    drawnRows_ = rows;
}

// A line wider than the console is broken into rows here, at spaces: where the console's
// buffer and the terminal showing it wrap differently, the rows counted for the moves up would
// be wrong.
void LiveScreen::printAbove(const std::string& line) {
    const std::vector<std::string> lines = drawn_;
    std::string rows;
    for (const std::string& row : wrapWords(line, usable_, "", "")) rows += fullRow(row, usable_);
    // The live lines are cleared, the line written where they began, and they come back below it.
    std::string out = toTop();
    for (size_t i = 0; i < drawnRows_; ++i) out += fullRow("", usable_);
    writeStandardOutput(out);
    moveUp(drawnRows_);
    writeStandardOutput(rows);
    drawn_.clear();
    drawnRows_ = 0;
    draw(lines);
}
