/*
 * Keeps a block of lines in place by moving the cursor up over it and writing it again. Between
 * calls the cursor rests on the row below the block, and drawn_ holds its lines, which tell how
 * far up to go.
 */
#include "app/terminal/live_screen.h"
#include <curses.h>
#include <term.h>
// term.h names some capabilities as macros (lines, columns): none of them is used below.
#undef lines
#undef columns
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::string capability(const char* name) {
    char* value = tigetstr(const_cast<char*>(name));
    // Null means the terminal lacks the capability, -1 that the name is no string capability.
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
    return value;
}
}  // namespace

std::unique_ptr<LiveScreen> LiveScreen::open() {
    if (isatty(STDOUT_FILENO) == 0) return nullptr;
    const char* term = std::getenv("TERM");
    if (term == nullptr || std::strcmp(term, "dumb") == 0) return nullptr;
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) return nullptr;
    std::unique_ptr<LiveScreen> screen(new LiveScreen);
    screen->up_ = capability("cuu1");
    screen->clearLine_ = capability("el");
    if (screen->up_.empty() || screen->clearLine_.empty()) return nullptr;
    if (std::getenv("NO_COLOR") == nullptr || *std::getenv("NO_COLOR") == '\0') {
        screen->bold_ = capability("bold");
        screen->normal_ = capability("sgr0");
        // Without a sequence back to normal, bold would run on into later text.
        if (screen->normal_.empty()) screen->bold_.clear();
    }
    return screen;
}

void LiveScreen::erase() {
    std::string out;
    for (size_t i = 0; i < drawn_.size(); ++i) out += up_;
    out += "\r";
    for (size_t i = 0; i < drawn_.size(); ++i) out += clearLine_ + (i + 1 < drawn_.size() ? "\n" : "");
    // Clearing ends on the last line, not below it: three lines need three moves up, then two.
    for (size_t i = 1; i < drawn_.size(); ++i) out += up_;
    std::fputs(out.c_str(), stdout);
}

void LiveScreen::draw(const std::vector<std::string>& lines) {
    if (lines == drawn_) return;
    std::string out;
    for (size_t i = 0; i < drawn_.size(); ++i) out += up_;
    for (const std::string& line : lines) out += "\r" + clearLine_ + line + "\n";
    // Lines the last drawing had beyond these are cleared.
    for (size_t i = lines.size(); i < drawn_.size(); ++i) out += "\r" + clearLine_ + "\n";
    // Going from five lines to three, two are cleared and two moves up end just below the third.
    for (size_t i = lines.size(); i < drawn_.size(); ++i) out += up_;
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    drawn_ = lines;
}

void LiveScreen::printAbove(const std::string& line) {
    const std::vector<std::string> lines = drawn_;
    if (!drawn_.empty()) erase();
    std::fputs(("\r" + clearLine_ + line + "\n").c_str(), stdout);
    // Emptied so that draw neither moves up over the new line nor skips the unchanged ones.
    drawn_.clear();
    draw(lines);
}
