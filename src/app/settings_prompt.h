// The settings dialog as questions in a terminal: the port (a numbered list of the ports found),
// the speed and the parity, the current speed and parity as defaults. An empty answer to the first
// question cancels, as the dialog's Cancel does. Unless the run is already in recover mode, the
// port is first asked for its clock at the speed and parity given (the settings are written, then
// MsgProbeSettings is posted): a clock that answers is identified there and the prompt closes; a
// port that does not open is told and the port asked again; only a silent port leads to the last
// question, whether to write blind (recover: MsgSettingsApplied), and anything but yes cancels. In
// recover mode the answers are applied at once.
#pragma once
#include <string>
#include <vector>
#include "engine/messages.h"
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
        bool probe = false;    // the settings were written: post MsgProbeSettings
    };
    Reply answer(const std::string& line);
    // Whether the port given is being asked: the engine's events decide what comes next.
    bool isProbing() const { return step_ == Step::Probing; }
    // An engine event while the port is being asked: an answer (Identified) closes the prompt, a
    // port that did not open asks the port again, a silent one asks whether to write blind.
    // Other events change nothing (an empty reply).
    Reply probed(const EngineEvent& event);

private:
    enum class Step { Closed, Port, Speed, Parity, Probing, Confirm };
    std::string question() const;
    void write();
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
