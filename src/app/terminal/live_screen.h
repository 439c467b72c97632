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
    ~LiveScreen();
    LiveScreen(const LiveScreen&) = delete;
    LiveScreen& operator=(const LiveScreen&) = delete;

    // Replaces the lines drawn last time by these. A line wider than width() goes on in the rows
    // below it and is counted so; the callers fit their lines to width() to keep them readable.
    void draw(const std::vector<std::string>& lines);
    // A line that stays, printed above the live lines (which are drawn again below it).
    void printAbove(const std::string& line);
    // Leaves the lines as they stand; the next draw starts below them.
    void release() {
        drawn_.clear();
        drawnRows_ = 0;
    }
    // The columns a line may fill without going on in the next row.
    size_t width() const { return usable_; }
    // True once after the window changed its size (SIGWINCH): the new width is taken, and the
    // lines drawn last are counted as the terminal now shows them (rewrapped to the new width).
    // The caller then draws its lines again, fitted to width().
    bool resized();
    // Colour is used unless NO_COLOR is set or the terminal has none.
    bool color() const { return !bold_.empty(); }
    const std::string& bold() const { return bold_; }
    const std::string& normal() const { return normal_; }

private:
    LiveScreen() = default;
    void measure();
    size_t rowsOf(const std::vector<std::string>& lines) const;
    std::string toTop() const;

    std::string up_, clearLine_, bold_, normal_;
    bool autoMargin_ = true;  // a line longer than the terminal's width goes on in the next row
    bool lateWrap_ = true;    // ... only once a further character comes (a full row is one row)
    size_t columns_ = 80, usable_ = 80;
    std::vector<std::string> drawn_;
    size_t drawnRows_ = 0;  // the rows the lines drawn last take on the terminal
};
