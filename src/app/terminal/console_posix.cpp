/*
 * Switches the echo of standard input through termios, each time from a copy of the mode found at
 * the start.
 */
#include "app/terminal/console.h"
#include <termios.h>
#include <unistd.h>

void prepareConsole() {}

std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

bool inputIsInteractive() { return isatty(0) != 0; }

struct KeyEcho::Saved {
    termios mode{};
};

KeyEcho::KeyEcho(bool manage) {
    auto saved = std::make_unique<Saved>();
    // tcgetattr fails when input is no terminal; saved_ then stays null, and set() and the
    // destructor do nothing.
    if (manage && tcgetattr(0, &saved->mode) == 0) saved_ = std::move(saved);
    set(false);
}

KeyEcho::~KeyEcho() {
    if (saved_) tcsetattr(0, TCSANOW, &saved_->mode);
}

void KeyEcho::set(bool on) {
    if (!saved_) return;
    termios t = saved_->mode;
    if (on) t.c_lflag |= ECHO;
    else t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(0, TCSANOW, &t);
}
