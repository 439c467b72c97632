#include "app/terminal/live_screen.h"
#include <curses.h>
#include <term.h>
// term.h names some capabilities as macros (lines, columns): none of them is used below.
#undef lines
#undef columns
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "app/terminal/screen_fit.h"

namespace {
std::string capability(const char* name) {
    char* value = tigetstr(const_cast<char*>(name));
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
    return value;
}
bool flag(const char* name) { return tigetflag(const_cast<char*>(name)) > 0; }

volatile sig_atomic_t windowChanged = 0;
void onWindowChange(int) { windowChanged = 1; }
struct sigaction previousWindowAction {};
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
        if (screen->normal_.empty()) screen->bold_.clear();
    }
    screen->autoMargin_ = flag("am");
    screen->lateWrap_ = flag("xenl");
    screen->measure();
    // No SA_RESTART: the front end's poll returns at once and draws at the new width.
    struct sigaction action {};
    action.sa_handler = onWindowChange;
    sigemptyset(&action.sa_mask);
    windowChanged = 0;
    sigaction(SIGWINCH, &action, &previousWindowAction);
    return screen;
}

LiveScreen::~LiveScreen() { sigaction(SIGWINCH, &previousWindowAction, nullptr); }

// The terminal's width: the window's (TIOCGWINSZ), else its database's, else 80 columns.
void LiveScreen::measure() {
    winsize size{};
    int columns = 0;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
    if (columns <= 0) columns = tigetnum(const_cast<char*>("cols"));
    columns_ = columns > 0 ? static_cast<size_t>(columns) : 80;
    // Where a full row already moves the cursor on, the last column stays free.
    usable_ = autoMargin_ && !lateWrap_ && columns_ > 1 ? columns_ - 1 : columns_;
}

bool LiveScreen::resized() {
    if (windowChanged == 0) return false;
    windowChanged = 0;
    measure();
    // Terminals that rewrap their lines to a new width (tmux, VTE, ...) show each line drawn in
    // as many rows as it now needs; one that cuts them shows it in one, and the extra rows
    // counted are cleared above it.
    drawnRows_ = rowsOf(drawn_);
    drawn_.clear();  // drawn again whatever they hold
    return true;
}

size_t LiveScreen::rowsOf(const std::vector<std::string>& lines) const {
    size_t rows = 0;
    for (const std::string& line : lines) {
        const size_t w = displayWidth(line);
        if (!autoMargin_ || w == 0) rows += 1;
        else if (lateWrap_) rows += (w + columns_ - 1) / columns_;
        else rows += w / columns_ + 1;
    }
    return rows;
}

// From below the lines drawn last to the start of their first row.
std::string LiveScreen::toTop() const {
    std::string out;
    for (size_t i = 0; i < drawnRows_; ++i) out += up_;
    return out + "\r";
}

void LiveScreen::draw(const std::vector<std::string>& lines) {
    if (lines == drawn_ && drawnRows_ == rowsOf(lines)) return;
    const size_t rows = rowsOf(lines);
    // Row by row: each cleared before it is written, and the rows the last drawing had beyond
    // these cleared too. (Not "clear to the end of the screen": some terminals keep a whole
    // screen so cleared in their history.)
    std::string out = toTop();
    std::vector<std::string> parts = lines;
    for (size_t i = rows; i < drawnRows_; ++i) parts.emplace_back();
    for (const std::string& line : parts) out += "\r" + clearLine_ + line + "\n";
    for (size_t i = rows; i < drawnRows_; ++i) out += up_;
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    drawn_ = lines;
    drawnRows_ = rows;
}

void LiveScreen::printAbove(const std::string& line) {
    const std::vector<std::string> lines = drawn_;
    // The live lines are cleared, the line written where they began, and they come back below it.
    std::string out = toTop();
    for (size_t i = 0; i < drawnRows_; ++i) out += clearLine_ + (i + 1 < drawnRows_ ? "\n" : "");
    for (size_t i = 1; i < drawnRows_; ++i) out += up_;
    out += "\r";
    std::fputs((out + clearLine_ + line + "\n").c_str(), stdout);
    drawn_.clear();
    drawnRows_ = 0;
    draw(lines);
}
