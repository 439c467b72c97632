// What the progress window would show, for a terminal: redrawn in place (LiveScreen), as plain
// lines, or as JSON events; one view per port when several clocks are upgraded at once.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "app/terminal/live_screen.h"
#include "diag/time_value.h"
#include "engine/messages.h"

// A JSON string: quotes, backslash and control characters escaped; UTF-8 passes as it is.
std::string jsonText(const std::string& utf8);
std::string jsonText(const std::u16string& text);
// The outcome's name in JSON results and summaries ("clock-finished", ...).
const char* outcomeName(UpgradeOutcome outcome);
// One JSON object a line on standard output (the --json mode).
void emit(const std::string& object);

// One transfer's progress: its range, position, rate and time left.
class ProgressTrack {
public:
    void setRange(uint32_t maximum);
    void setPosition(uint32_t position);
    uint32_t maximum() const { return maximum_; }
    uint32_t position() const { return position_; }
    bool ended() const { return maximum_ > 1 && position_ + 1 >= maximum_; }
    // Seconds since the range was set, up to now.
    double secondsSinceStart() const;
    // "[#####-----]  42%  210/500  11.2 kB/s" with "  0:12 left" when withTimeLeft; empty without
    // a range. stepBytes: the bytes one step stands for.
    std::string text(uint32_t stepBytes, int barWidth, bool withTimeLeft) const;

private:
    uint32_t maximum_ = 0;
    uint32_t position_ = 0;
    TimeValue rangeStart_;
    TimeValue positionAt_;
};

class TerminalView {
public:
    using BlockBytes = std::function<uint32_t(uint32_t progressMax)>;
    enum class Output { Live, Lines, Json, Row };  // Row: tracked only, drawn by its owner as a row
    TerminalView(bool automatic, bool interactive, Output output, BlockBytes blockBytes, LiveScreen* screen,
                 std::string port = {});

    // Renders one message; returns the thread message the front end answers it with, or 0.
    uint32_t show(const UiMessage& m);

    // A line of text that stays (a log line with --verbose, the settings prompt): above the
    // live lines on a terminal.
    void print(const std::string& text);
    // Leaves the live lines where they are (the settings prompt is written below them).
    void release() {
        if (screen_ != nullptr) screen_->release();
    }

    // A clock answered (or settings named its port): the button reads "Ok".
    bool clockFound() const { return clockFound_; }
    const std::u16string& status() const { return status_; }
    // The view as one line: status, then the progress bar and rate while a transfer runs.
    std::string row() const;

private:
    void track(const UiMessage& m);
    std::string hintText() const;
    void redraw();
    void showJson(const UiMessage& m);
    void showLines(const UiMessage& m);
    void say(const std::string& line);
    std::string jsonHead(const char* event) const;

    // Plain lines: a progress line at most this often.
    static constexpr double progressLineSeconds = 5.0;

    bool automatic_;
    bool interactive_;
    Output output_;
    BlockBytes blockBytes_;
    LiveScreen* screen_;
    std::string port_;
    ProgressTrack progress_;
    std::u16string title_, status_, button_, shownTitle_, shownStatus_;
    std::string shownHint_, lastProgress_;
    bool enabled_ = true;
    bool pressedStart_ = false;
    bool pressedClose_ = false;
    bool clockFound_ = false;
    TimeValue lastProgressLine_;
};
