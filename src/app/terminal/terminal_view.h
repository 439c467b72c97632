// What the progress window would show, for a terminal: redrawn in place (LiveScreen), as plain
// lines, or as JSON events; one view per port when several clocks are upgraded at once.
#pragma once
#include <cstdint>
#include <string>
#include "app/terminal/live_screen.h"
#include "base/json.h"
#include "diag/time_value.h"
#include "engine/messages.h"

// One JSON object a line on standard output (the --json mode).
void emit(const JsonObject& object);

// One transfer's progress: its range and position (the window's bar), and the bytes of the
// payload sent, for the rate and the time left.
class ProgressTrack {
public:
    void setRange(uint32_t maximum);
    void setPosition(uint32_t position);
    void setBytes(uint64_t done, uint64_t total);
    uint32_t maximum() const { return maximum_; }
    uint32_t position() const { return position_; }
    uint64_t bytesDone() const { return bytesDone_; }
    uint64_t bytesTotal() const { return bytesTotal_; }
    bool ended() const { return maximum_ > 1 && position_ + 1 >= maximum_; }
    // Seconds since the range was set, up to now.
    double secondsSinceStart() const;
    // "[#####-----]  42%  210/500  11.2 kB/s" with "  0:12 left" when withTimeLeft; empty without
    // a range.
    std::string text(int barWidth, bool withTimeLeft) const;

private:
    uint32_t maximum_ = 0;
    uint32_t position_ = 0;
    uint64_t bytesDone_ = 0, bytesTotal_ = 0;
    TimeValue rangeStart_;
    TimeValue bytesAt_;
};

class TerminalView {
public:
    enum class Output { Live, Lines, Json, Row };  // Row: tracked only, drawn by its owner as a row
    TerminalView(bool automatic, bool interactive, Output output, LiveScreen* screen, std::string port = {});

    // Renders one message.
    void show(const UiMessage& m);

    // A line of text that stays (a log line with --verbose, the settings prompt): above the
    // live lines on a terminal.
    void print(const std::string& text);
    // Leaves the live lines where they are (the settings prompt is written below them).
    void release() {
        if (screen_ != nullptr) screen_->release();
    }

    const std::u16string& status() const { return status_; }
    // The view as one line: status, then the progress bar and rate while a transfer runs.
    std::string row() const;

private:
    void track(const UiMessage& m);
    std::string hintText() const;
    void redraw();
    void showJson(const UiMessage& m);
    void showLines(const UiMessage& m);
    void showEvent(const EngineEvent& e);
    void showJsonProgress();
    void showProgressLine();
    void say(const std::string& line);
    JsonObject jsonHead(const char* event) const;

    // Plain lines: a progress line at most this often.
    static constexpr double progressLineSeconds = 5.0;

    bool automatic_;
    bool interactive_;
    Output output_;
    LiveScreen* screen_;
    std::string port_;
    ProgressTrack progress_;
    std::u16string title_, status_, button_, shownTitle_, shownStatus_;
    std::string shownHint_, lastProgress_;
    bool enabled_ = true;
    std::string cause_;  // why the upgrade failed, shown under its result
    TimeValue lastProgressLine_;
};
