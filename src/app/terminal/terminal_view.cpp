#include "app/terminal/terminal_view.h"
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include "base/text.h"
#include "diag/clock.h"
#include "diag/log.h"
#include "engine/upgrade_engine.h"

// Holding the log's mutex keeps an event from mixing with other output written under the same
// lock; endl flushes, so a reader on a pipe gets each event at once.
void emit(const JsonObject& object) {
    std::lock_guard<std::mutex> lock(logMutex());
    std::cout << object.text() << std::endl;
}

// Starts a new transfer. maximum is the block count plus one, so 500 blocks arrive as 501;
// clearing the bytes and both times keeps the previous transfer out of the new rate.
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
    // The rate is taken up to this moment, so it holds steady between steps when the screen is
    // redrawn without new bytes.
    bytesAt_ = monotonicNow();
}

double ProgressTrack::secondsSinceStart() const { return (monotonicNow() - rangeStart_).toMilliseconds() / 1000.0; }

bool ProgressTrack::parts(bool withTimeLeft, ProgressParts& out) const {
    // No range yet, or one without blocks: returning here also keeps the divisions by total below
    // from dividing by zero.
    if (maximum_ <= 1) return false;
    const uint32_t total = maximum_ - 1;
    const uint32_t done = std::min(position_, total);
    out = ProgressParts{};
    // Whole bar cells, as the integer share of the blocks gives them.
    out.fraction = (static_cast<double>(done) + 1e-9) / total;
    const double bytes = static_cast<double>(bytesDone_);
    const double seconds = (bytesAt_ - rangeStart_).toMilliseconds() / 1000.0;  // up to the last step
    // In the first 0.2 s the rate counts as 0, since so short a time would give wild figures; the
    // time left is then omitted too.
    const double rate = seconds > 0.2 ? bytes / seconds : 0;
    char text[64];
    // Rounds down, so 499 of 500 blocks is 99% and 100% appears when all are done. The 64-bit
    // product keeps done * 100 from overflowing.
    std::snprintf(text, sizeof text, "%3u%%", static_cast<unsigned>(static_cast<uint64_t>(done) * 100 / total));
    out.percent = text;
    out.count = std::to_string(done) + "/" + std::to_string(total);
    std::snprintf(text, sizeof text, "%.1f kB/s", rate / 1000);
    out.rate = text;
    // The comparison also protects the unsigned subtraction from wrapping. With 134400 bytes to go
    // at 11200 bytes/s, left is 12 and the text "0:12 left".
    if (withTimeLeft && rate > 0 && bytesDone_ < bytesTotal_) {
        const int left = static_cast<int>(static_cast<double>(bytesTotal_ - bytesDone_) / rate + 0.5);
        std::snprintf(text, sizeof text, "%d:%02d left", left / 60, left % 60);
        out.left = text;
    }
    return true;
}

std::string ProgressTrack::text(int barWidth, bool withTimeLeft) const {
    ProgressParts p;
    if (!parts(withTimeLeft, p)) return {};
    const size_t bar = static_cast<size_t>(std::max(barWidth, 1));
    // The same value as largest and smallest bar fixes its width, and the 256 spare columns leave
    // room for the other parts, so none is dropped.
    return fitProgress(p, bar + 256, bar, bar);
}

TerminalView::TerminalView(bool automatic, bool interactive, Output output, LiveScreen* screen, std::string port)
    : automatic_(automatic), interactive_(interactive), output_(output), screen_(screen), port_(std::move(port)) {
    // redraw uses screen_ without a check, so Live must not remain without a screen.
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
            // Nothing is drawn for a row here: track has stored the state, and fillRow hands it
            // out when asked.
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
        case EngineEvent::Kind::InBootLoader:
            if (output_ == Output::Json)
                emit(jsonHead("in-boot-loader").add("name", e.port).add("clock", e.xgate ? "xgate" : "non-xgate"));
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
    // With live lines on the screen, text has to go in above them; writing straight to the output
    // would upset the redraw in place. say escapes the text itself, so it gets it raw.
    if (screen_ != nullptr) screen_->printAbove(visibleText(text));
    else say(text);
}

// The progress line's parts: the clock's restart counted down while it runs (from the time the
// engine gives it, clockRebootWait), else the transfer's progress.
bool TerminalView::progressParts(bool withTimeLeft, ProgressParts& out) const {
    if (!rebootSince_.isSet()) return progress_.parts(withTimeLeft, out);
    const double since = (monotonicNow() - rebootSince_).toMilliseconds() / 1000.0;
    const int left = static_cast<int>(std::max(0.0, clockRebootWait - since) + 0.999);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d left", left / 60, left % 60);
    out = ProgressParts{};
    out.fraction = since / clockRebootWait;
    out.percent = text;
    return true;
}

void TerminalView::fillRow(FleetRow& row) const {
    row.status = visibleText(utf16ToUtf8(status_));
    // A finished transfer's bar leaves the row, but the restart countdown that follows it still
    // shows. When neither applies, row.progress is not touched.
    row.hasProgress = (rebootSince_.isSet() || !progress_.ended()) && progressParts(false, row.progress);
}

void TerminalView::track(const UiMessage& m) {
    switch (m.kind) {
        case UiMessage::TitleText:
            if (!m.text.empty()) title_ = m.text;
            break;
        case UiMessage::StatusText:
            // While the restarted clock is asked its version, only its answer (the next phase)
            // ends the check's status.
            if (!checking_) status_ = m.text;
            break;
        case UiMessage::ButtonText: button_ = m.text; break;
        case UiMessage::ButtonEnabled: enabled_ = m.value != 0; break;
        case UiMessage::Event:
            // Progress comes on the typed events alone (the window's range and position messages
            // carry the same blocks for the desktop tool's bar).
            if (m.event->kind == EngineEvent::Kind::TransferStarted) progress_.setRange(m.event->blocksTotal + 1);
            if (m.event->kind == EngineEvent::Kind::PhaseChanged) followPhase(*m.event);
            if (m.event->kind == EngineEvent::Kind::Ended) {
                checking_ = false;
                rebootSince_ = TimeValue();
                ended_ = true;
            }
            if (m.event->kind == EngineEvent::Kind::Progress || m.event->kind == EngineEvent::Kind::TransferStarted) {
                progress_.setPosition(m.event->blocksDone);
                progress_.setBytes(m.event->bytesDone, m.event->bytesTotal);
            }
            break;
        default: break;
    }
}

// The clock's restart is counted down while it runs; the check of its version after it holds the
// status line until the check's answer.
void TerminalView::followPhase(const EngineEvent& e) {
    if (e.phase != EnginePhase::RebootWait) rebootSince_ = TimeValue();
    else if (!rebootSince_.isSet()) rebootSince_ = monotonicNow();
    checking_ = e.phase == EnginePhase::AfterReboot && e.checksClock;
}

std::string TerminalView::hintText() const {
    std::string hint;
    if (interactive_ && !automatic_ && enabled_ && !checking_ && !button_.empty())
        hint = "[Enter] " + utf16ToUtf8(button_) + "   ";
    return hint + (interactive_ ? "[q] quit" : "");
}

// The live lines, fitted to the terminal's width: the texts wrap at their spaces, the progress
// line drops its least needed parts (screen_fit.h).
void TerminalView::redraw() {
    const size_t width = screen_->width();
    std::vector<std::string> lines;
    const auto add = [&lines, width](const std::string& text, const char* head) {
        for (std::string& line : wrapWords(text, width, head, "   ")) lines.push_back(std::move(line));
    };
    add(visibleText(utf16ToUtf8(title_)), "== ");
    if (screen_->color())
        for (std::string& line : lines) line = line.substr(0, 3) + screen_->bold() + line.substr(3) + screen_->normal();
    add(visibleText(utf16ToUtf8(status_)), ">> ");
    if (!cause_.empty()) add(visibleText(cause_), "!! ");
    // Once the run has ended nothing is left to wait for: no time left is shown.
    if (ProgressParts parts; width > 3 && progressParts(!ended_, parts))
        if (const std::string p = fitProgress(parts, width - 3, 30); !p.empty()) lines.push_back("   " + p);
    if (!finished_) add(hintText(), "   ");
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
        // Sends the message's own text, not status_, so statuses that track holds back during the
        // version check still reach the JSON reader.
        case UiMessage::StatusText: emit(jsonHead("status").add("text", m.text)); break;
        case UiMessage::ButtonText: emit(jsonHead("button").add("label", m.text)); break;
        case UiMessage::ButtonEnabled: emit(jsonHead("button").add("enabled", m.value != 0)); break;
        case UiMessage::OpenSettings: emit(jsonHead("settings-wanted")); break;
        default: break;  // progress comes with its bytes (showEvent); the result line ends the run
    }
}

void TerminalView::showJsonProgress() {
    // Before the first transfer maximum is 0, and maximum - 1 below would wrap. The rate here runs
    // up to now, unlike the one in ProgressTrack::parts.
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
        // Text and time are stored even when the line was a repeat and not printed, so the wait
        // starts again from here.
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
            // Compares status_ and not the message's text, so a status held back during the
            // version check prints nothing.
            if (status_ != shownStatus_) say(">> " + utf16ToUtf8(status_));
            shownStatus_ = status_;
            break;
        case UiMessage::ButtonText:
        case UiMessage::ButtonEnabled:
            // Label and enabled state arrive as separate messages; comparing the finished hint
            // prints a line just when the two together change it.
            if (const std::string hint = hintText(); interactive_ && hint != shownHint_) {
                shownHint_ = hint;
                say("   " + hint);
            }
            break;
        case UiMessage::OpenSettings:
            // A person at the terminal is asked for the settings by the session instead, so this
            // advice is for runs where nobody can answer.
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
