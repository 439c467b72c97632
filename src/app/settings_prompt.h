// The settings dialog as questions in a terminal: the port (a numbered list of the ports found),
// the speed and the parity, the current speed and parity as defaults. An empty answer to the first
// question cancels, as the dialog's Cancel does. Applied settings start an upgrade on that port
// without identification (recover); unless the run is already in recover mode, a last question asks
// before anything is written blind, and anything but yes cancels.
#pragma once
#include <string>
#include <vector>
#include "engine/upgrade_settings.h"
#include "serial/port_list.h"

class SettingsPrompt {
public:
    // details: one line of what the system knows per port, in the list's order (may be empty);
    // sends: what an upgrade without identification writes, for the last question.
    SettingsPrompt(UpgradeSettings& settings, const PortList& ports, std::vector<std::string> details = {},
                   std::string sends = "the clock image to its boot loader");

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
    enum class Step { Closed, Port, Speed, Parity, Confirm };
    std::string question() const;
    Reply apply();

    UpgradeSettings& settings_;
    const PortList& ports_;
    std::vector<std::string> details_;
    Step step_ = Step::Closed;
    std::string sends_;
    std::u16string port_;
    uint32_t speed_ = 0;
    Parity parity_ = Parity::None;
};
