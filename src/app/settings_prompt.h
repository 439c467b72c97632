// The settings dialog as questions in a terminal: the port (a numbered list of the ports found),
// the speed and the parity, the current values as defaults. An empty answer to the first
// question cancels, as the dialog's Cancel does.
#pragma once
#include <string>
#include <vector>
#include "engine/upgrade_settings.h"
#include "serial/port_list.h"

class SettingsPrompt {
public:
    // details: one line of what the system knows per port, in the list's order (may be empty).
    SettingsPrompt(UpgradeSettings& settings, const PortList& ports, std::vector<std::string> details = {});

    // The list and the first question, which names port (the engine's) as the current one; the
    // prompt is open until the last answer or a cancel.
    std::string start(const std::u16string& port);
    bool isOpen() const { return step_ != Step::Closed; }

    struct Reply {
        std::string text;      // what to show next: a question, or why an answer was refused
        bool applied = false;  // the settings were written: post MsgSettingsApplied
        bool cancelled = false;
    };
    Reply answer(const std::string& line);

private:
    enum class Step { Closed, Port, Speed, Parity };
    std::string question() const;

    UpgradeSettings& settings_;
    const PortList& ports_;
    std::vector<std::string> details_;
    Step step_ = Step::Closed;
    std::u16string port_;
    uint32_t speed_ = 0;
};
