// A few lines redrawn in place at the bottom of a terminal, through terminfo (ncurses' terminal
// database: the terminal's own sequences for "cursor up" and "clear to end of line").
#pragma once
#include <memory>
#include <string>
#include <vector>

class LiveScreen {
public:
    // Null when standard output is no terminal, TERM is dumb or unknown, or the terminal cannot
    // move its cursor up: the caller then writes plain lines.
    static std::unique_ptr<LiveScreen> open();

    // Replaces the lines drawn last time by these.
    void draw(const std::vector<std::string>& lines);
    // A line that stays, printed above the live lines (which are drawn again below it).
    void printAbove(const std::string& line);
    // Leaves the lines as they stand; the next draw starts below them.
    void release() { drawn_.clear(); }
    // Colour is used unless NO_COLOR is set or the terminal has none.
    bool color() const { return !bold_.empty(); }
    const std::string& bold() const { return bold_; }
    const std::string& normal() const { return normal_; }

private:
    LiveScreen() = default;
    void erase();

    std::string up_, clearLine_, bold_, normal_;
    std::vector<std::string> drawn_;
};
