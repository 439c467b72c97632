// What the progress window would show, for a terminal: redrawn in place (LiveScreen), as plain
// lines, or as JSON events; one view per port when several clocks are upgraded at once.
#pragma once
#include <cstdint>
#include <string>
#include "app/terminal/live_screen.h"
#include "app/terminal/screen_fit.h"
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
    // The same as parts, to be fitted to a width; false without a range.
    bool parts(bool withTimeLeft, ProgressParts& out) const;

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

    // The button's label before the engine names it (in recover mode the window's button keeps
    // its own label, "OK").
    void labelButton(std::u16string label) { button_ = std::move(label); }
    // Draws the live lines again (at a new width, or a countdown that moved on).
    void refresh() {
        if (output_ == Output::Live) redraw();
    }
    // The run is over: the key hint goes from the live lines.
    void finish() {
        finished_ = true;
        refresh();
    }
    // A countdown runs on the screen (the clock's restart): it wants drawing every few tenths
    // of a second.
    bool counting() const { return rebootSince_.isSet(); }

    const std::u16string& status() const { return status_; }
    // The view as a fleet's row: the status words, and the progress while a transfer runs (or
    // the clock restarts).
    void fillRow(FleetRow& row) const;

private:
    void track(const UiMessage& m);
    void followPhase(const EngineEvent& e);
    bool progressParts(bool withTimeLeft, ProgressParts& out) const;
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
    // While the engine asks the restarted clock its version (the AfterReboot phase of a check),
    // the status stays what it said as the check began and the button is not offered: the engine
    // posts its composed status again meanwhile (the reboot's, or the other clock variant's
    // target), which is not what it does.
    bool checking_ = false;
    TimeValue rebootSince_;  // the clock restarts since then (the RebootWait phase)
    bool finished_ = false;
    bool ended_ = false;  // the engine's result (or the user's end) is in
};
