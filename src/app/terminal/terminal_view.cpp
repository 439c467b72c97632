#include "app/terminal/terminal_view.h"
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"

void emit(const JsonObject& object) {
    std::lock_guard<std::mutex> lock(logMutex());
    std::cout << object.text() << std::endl;
}

void ProgressTrack::setRange(uint32_t maximum) {
    maximum_ = maximum;
    position_ = 0;
    bytesDone_ = bytesTotal_ = 0;
    rangeStart_ = bytesAt_ = monotonicNow();
}

void ProgressTrack::setPosition(uint32_t position) { position_ = position; }

void ProgressTrack::setBytes(uint64_t done, uint64_t total) {
    bytesDone_ = done;
    bytesTotal_ = total;
    bytesAt_ = monotonicNow();
}

double ProgressTrack::secondsSinceStart() const { return (monotonicNow() - rangeStart_).toMilliseconds() / 1000.0; }

std::string ProgressTrack::text(int barWidth, bool withTimeLeft) const {
    if (maximum_ <= 1) return {};
    const uint32_t total = maximum_ - 1;
    const uint32_t done = std::min(position_, total);
    const int filled = static_cast<int>(static_cast<uint64_t>(done) * static_cast<uint64_t>(barWidth) / total);
    const std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                            std::string(static_cast<size_t>(barWidth - filled), '-') + "]";
    const double bytes = static_cast<double>(bytesDone_);
    const double seconds = (bytesAt_ - rangeStart_).toMilliseconds() / 1000.0;  // up to the last step
    const double rate = seconds > 0.2 ? bytes / seconds : 0;
    char text[128];
    std::snprintf(text, sizeof text, "%s %3u%%  %u/%u  %.1f kB/s", bar.c_str(),
                  static_cast<unsigned>(static_cast<uint64_t>(done) * 100 / total), done, total, rate / 1000);
    std::string line = text;
    if (withTimeLeft && rate > 0 && bytesDone_ < bytesTotal_) {
        const int left = static_cast<int>(static_cast<double>(bytesTotal_ - bytesDone_) / rate + 0.5);
        std::snprintf(text, sizeof text, "  %d:%02d left", left / 60, left % 60);
        line += text;
    }
    return line;
}

TerminalView::TerminalView(bool automatic, bool interactive, Output output, LiveScreen* screen, std::string port)
    : automatic_(automatic), interactive_(interactive), output_(output), screen_(screen), port_(std::move(port)) {
    if (output_ == Output::Live && screen_ == nullptr) output_ = Output::Lines;
}

void TerminalView::show(const UiMessage& m) {
    track(m);
    if (m.kind == UiMessage::Event) {
        showEvent(*m.event);
    } else {
        switch (output_) {
            case Output::Json: showJson(m); break;
            case Output::Live: redraw(); break;
            case Output::Lines: showLines(m); break;
            case Output::Row: break;
        }
    }
}

// What the window has no place for: retries as they happen, the cause under a failed result.
void TerminalView::showEvent(const EngineEvent& e) {
    switch (e.kind) {
        case EngineEvent::Kind::Retrying:
            if (output_ == Output::Json) emit(jsonHead("retry").add("text", e.text));
            else if (output_ != Output::Row) print("~~ " + e.text);
            break;
        case EngineEvent::Kind::PortNotOpened:
            if (output_ == Output::Json)
                emit(jsonHead("port-not-opened").add("name", e.port).add("cause", e.status.message()));
            break;
        case EngineEvent::Kind::Identified:
            if (output_ == Output::Json)
                emit(jsonHead("identified").add("name", e.port).add("clock", e.clockVersion).add("gps", e.gpsVersion));
            break;
        case EngineEvent::Kind::Progress:
            if (output_ == Output::Json) showJsonProgress();
            else if (output_ == Output::Live) redraw();
            else if (output_ == Output::Lines) showProgressLine();
            break;
        case EngineEvent::Kind::Ended:
            cause_ = e.cause;
            if (output_ == Output::Live) redraw();
            else if (output_ == Output::Lines && !cause_.empty()) say("!! " + cause_);
            break;
        default: break;
    }
}

void TerminalView::print(const std::string& text) {
    if (screen_ != nullptr) screen_->printAbove(visibleText(text));
    else say(text);
}

std::string TerminalView::row() const {
    std::string line = visibleText(utf16ToUtf8(status_));
    if (const std::string p = progress_.text(20, false); !p.empty() && !progress_.ended()) line += "  " + p;
    return line;
}

void TerminalView::track(const UiMessage& m) {
    switch (m.kind) {
        case UiMessage::TitleText:
            if (!m.text.empty()) title_ = m.text;
            break;
        case UiMessage::StatusText: status_ = m.text; break;
        case UiMessage::ButtonText: button_ = m.text; break;
        case UiMessage::ButtonEnabled: enabled_ = m.value != 0; break;
        case UiMessage::Event:
            // Progress comes on the typed events alone (the window's range and position messages
            // carry the same blocks for the desktop tool's bar).
            if (m.event->kind == EngineEvent::Kind::TransferStarted) progress_.setRange(m.event->blocksTotal + 1);
            if (m.event->kind == EngineEvent::Kind::Progress || m.event->kind == EngineEvent::Kind::TransferStarted) {
                progress_.setPosition(m.event->blocksDone);
                progress_.setBytes(m.event->bytesDone, m.event->bytesTotal);
            }
            break;
        default: break;
    }
}

std::string TerminalView::hintText() const {
    std::string hint;
    if (interactive_ && !automatic_ && enabled_ && !button_.empty()) hint = "[Enter] " + utf16ToUtf8(button_) + "   ";
    return hint + (interactive_ ? "[q] quit" : "");
}

void TerminalView::redraw() {
    const std::string& b = screen_->bold();
    const std::string& n = screen_->normal();
    std::vector<std::string> lines = {"== " + b + visibleText(utf16ToUtf8(title_)) + n,
                                      ">> " + visibleText(utf16ToUtf8(status_))};
    if (!cause_.empty()) lines.push_back("!! " + visibleText(cause_));
    if (const std::string p = progress_.text(30, true); !p.empty()) lines.push_back("   " + p);
    lines.push_back("   " + hintText());
    screen_->draw(lines);
}

// {"event":"status"} or {"event":"status","port":"/dev/ttyUSB0"} when the view has a port, for
// the event's own fields to follow.
JsonObject TerminalView::jsonHead(const char* event) const {
    JsonObject head;
    head.add("event", event);
    if (!port_.empty()) head.add("port", port_);
    return head;
}

void TerminalView::showJson(const UiMessage& m) {
    switch (m.kind) {
        case UiMessage::TitleText:
            if (!m.text.empty()) emit(jsonHead("title").add("text", m.text));
            break;
        case UiMessage::StatusText: emit(jsonHead("status").add("text", m.text)); break;
        case UiMessage::ButtonText: emit(jsonHead("button").add("label", m.text)); break;
        case UiMessage::ButtonEnabled: emit(jsonHead("button").add("enabled", m.value != 0)); break;
        case UiMessage::OpenSettings: emit(jsonHead("settings-wanted")); break;
        default: break;  // progress comes with its bytes (showEvent); the result line ends the run
    }
}

void TerminalView::showJsonProgress() {
    if (progress_.maximum() == 0) return;
    const double seconds = progress_.secondsSinceStart();
    const double rate = seconds > 0 ? static_cast<double>(progress_.bytesDone()) / seconds : 0.0;
    emit(jsonHead("progress")
             .add("position", progress_.position())
             .add("total", progress_.maximum() - 1)
             .add("bytes", progress_.bytesDone())
             .add("bytes_total", progress_.bytesTotal())
             .add("bytes_per_second", rate, 0));
}

// A progress line at most every few seconds, and at the start and end of a transfer.
void TerminalView::showProgressLine() {
    const TimeValue now = monotonicNow();
    if (progress_.position() == 0 || progress_.ended() || now - lastProgressLine_ >= TimeValue(progressLineSeconds)) {
        const std::string text = progress_.text(30, true);
        if (!text.empty() && text != lastProgress_) say("   " + text);
        lastProgress_ = text;
        lastProgressLine_ = now;
    }
}

// Without a terminal: a line per change of the title or status, a progress line at most every
// few seconds (and at the start and end of a transfer).
void TerminalView::showLines(const UiMessage& m) {
    switch (m.kind) {
        case UiMessage::TitleText:
            if (!m.text.empty() && m.text != shownTitle_) say("== " + utf16ToUtf8(m.text));
            if (!m.text.empty()) shownTitle_ = m.text;
            break;
        case UiMessage::StatusText:
            if (m.text != shownStatus_) say(">> " + utf16ToUtf8(m.text));
            shownStatus_ = m.text;
            break;
        case UiMessage::ButtonText:
        case UiMessage::ButtonEnabled:
            if (const std::string hint = hintText(); interactive_ && hint != shownHint_) {
                shownHint_ = hint;
                say("   " + hint);
            }
            break;
        case UiMessage::OpenSettings:
            if (automatic_ || !interactive_)
                say("!! no clock found on the serial ports; check the cable, or name the port with --port and "
                    "the speed with --speed");
            break;
        default: break;
    }
}

// Texts in these lines come from the clock, the payload and the ports file: shown escaped.
void TerminalView::say(const std::string& line) {
    if (port_.empty()) logLineTo(std::cout, visibleText(line));
    else logLineTo(std::cout, visibleText(port_), ": ", visibleText(line));
}
