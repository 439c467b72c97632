/*
 * Turns typed lines into port settings one step at a time: step_ says which question is open,
 * question() words it, and answer() checks a line and moves on. The port, speed and parity wait in
 * members and reach the shared settings only through write(), once the parity is accepted. After
 * that the prompt either closes through apply() or stays in Probing until probed() gets an engine
 * event for the port. The caller does the posting, told by the flags in each Reply.
 */
#include "app/settings_prompt.h"
#include <cctype>
#include "app/settings.h"
#include "base/text.h"

namespace {
// Text of blanks alone comes back empty, so it counts as a bare Enter. The casts matter because
// isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}
}  // namespace

SettingsPrompt::SettingsPrompt(UpgradeSettings& settings, const PortList& ports, std::vector<std::string> details,
                               std::string sends)
    : settings_(settings), ports_(ports), details_(std::move(details)), sends_(std::move(sends)) {}

std::string SettingsPrompt::start(const std::u16string& port) {
    step_ = Step::Port;
    port_ = port;
    speed_ = settings_.speed;
    std::string text = "Settings: no clock answered on the ports below.\n";
    for (size_t i = 0; i < ports_.count(); ++i) {
        // details_ may be shorter than the list or hold empty lines; the port's own name stands
        // in.
        text += "  " + std::to_string(i + 1) + ") " +
                (i < details_.size() && !details_[i].empty() ? details_[i] : utf16ToUtf8(ports_.at(i))) + "\n";
    }
    return text + question();
}

// What a port is named by besides its number in the list.
#ifdef _WIN32
constexpr const char* portNameKind = "a port name such as COM3";
#else
constexpr const char* portNameKind = "a device path";
#endif

std::string SettingsPrompt::question() const {
    switch (step_) {
        case Step::Port:
            // Enter cancels here, so the port last tried is named, not offered as a default.
            return "Port (a number or " + std::string(portNameKind) + "; Enter cancels; last tried: " + utf16ToUtf8(port_) + "): ";
        case Step::Speed: return "Speed in bit/s [" + std::to_string(settings_.speed) + "]: ";
        case Step::Parity: return "Parity none, even or odd [" + std::string(parityNames[static_cast<int>(settings_.parity)]) + "]: ";
        case Step::Confirm:
            return "No clock answered on " + utf16ToUtf8(port_) + ". Send " + sends_ +
                   " without identification (recover)? [y/N]: ";
        case Step::Probing:
        case Step::Closed: break;
    }
    return {};
}

SettingsPrompt::Reply SettingsPrompt::answer(const std::string& line) {
    const std::string text = trimmed(line);
    switch (step_) {
        case Step::Port: {
            if (text.empty()) {
                step_ = Step::Closed;
                return {"Settings cancelled; Enter asks again.\n", false, true};
            }
            const bool number = text.find_first_not_of("0123456789") == std::string::npos;
            if (number) {
                // Nine digits at most reach stoul, so it cannot throw for range even where
                // unsigned long has 32 bits: 999999999 is below 4294967295.
                const unsigned long n = std::stoul(text.substr(0, 9));
                // The list is shown from 1 but indexed from 0: "2" takes ports_.at(1). Refusing 0
                // here keeps n - 1 from wrapping.
                if (n < 1 || n > ports_.count())
                    return {"There is no port " + text + ".\n" + question()};
                port_ = ports_.at(n - 1);
            } else {
                port_ = utf8ToUtf16(text);
            }
            // The step changes before question() is called, because question() words whatever
            // step_ holds.
            step_ = Step::Speed;
            return {question()};
        }
        case Step::Speed:
            if (!text.empty()) {
                speed_ = speedFromText(text);
                if (speed_ == 0) return {"'" + text + "' is not a speed the line can take.\n" + question()};
            }
            step_ = Step::Parity;
            return {question()};
        case Step::Parity: {
            Parity parity = settings_.parity;
            if (!text.empty()) {
                // This test has to come first: parityFromText gives none for unknown text, so a
                // typing error would pass as a choice.
                if (!parityTextMatches(text)) return {"'" + text + "' is not a parity: none, even or odd.\n" + question()};
                parity = parityFromText(text);
            }
            parity_ = parity;
            if (settings_.recover) return apply();
            write();
            step_ = Step::Probing;
            Reply asking{"Asking " + utf16ToUtf8(port_) + " at " + std::to_string(speed_) + " bit/s, parity " +
                         std::string(parityNames[static_cast<int>(parity_)]) + "...\n"};
            asking.probe = true;
            return asking;
        }
        case Step::Probing:
            return {"Still asking " + utf16ToUtf8(port_) + "; its answer decides what comes next.\n"};
        case Step::Confirm: {
            std::string lower;
            for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == "y" || lower == "yes") return apply();
            // The settings written before the probe stay written; only the blind upgrade is
            // dropped.
            step_ = Step::Closed;
            return {"Nothing sent; Enter asks again.\n", false, true};
        }
        case Step::Closed: break;
    }
    return {};
}

SettingsPrompt::Reply SettingsPrompt::probed(const EngineEvent& event) {
    // Events for other ports, or arriving after the step has moved on, are ignored. The event
    // names its port in UTF-8, so port_ is converted to compare.
    if (step_ != Step::Probing || event.port != utf16ToUtf8(port_)) return {};
    switch (event.kind) {
        case EngineEvent::Kind::Identified:
            step_ = Step::Closed;
            return {"A clock answered on " + event.port + ".\n"};
        case EngineEvent::Kind::PortNotOpened:
            step_ = Step::Port;
            return {event.status.message() + "\n" + question()};
        case EngineEvent::Kind::PortSilent:
            step_ = Step::Confirm;
            return {question()};
        default: return {};
    }
}

void SettingsPrompt::write() {
    // As the dialog does: parity travels in the 8th bit, so even and odd mean 7 data bits.
    settings_.portName = port_;
    settings_.speed = speed_;
    settings_.parity = parity_;
    settings_.dataBits = parity_ == Parity::None ? 8 : 7;
}

// In recover mode this is the first write; after a yes in Confirm it stores the same values again.
// The reply has no text, only the applied flag.
SettingsPrompt::Reply SettingsPrompt::apply() {
    write();
    step_ = Step::Closed;
    return {"", true, false};
}
