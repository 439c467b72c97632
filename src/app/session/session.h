// One clock's session, as every front end runs it (the terminal's single run and each port of its
// fleet, the Windows window, the page): the port, its link, the engine's mailbox and the engine,
// on the settings, port list and payloads the front end holds; the pre-run sequence; the record
// of what the engine's events said; the unattended answers; and how the run ended, named as the
// front ends report it. Where the engine's loop runs (a thread of its own, the page's one thread)
// and how its messages reach the screen stay the front end's.
#pragma once
#include <memory>
#include <string>
#include "app/session/outcomes.h"
#include "app/session/run_record.h"
#include "engine/thread_mailbox.h"
#include "engine/upgrade_engine.h"
#include "payload/tx_file.h"
#include "protocol/device_link.h"
#include "serial/comm_device.h"
#include "serial/port_list.h"

// How a run ended, as the summary (text), the JSON result and report (the outcome's name), the
// exit status and the cause column say it.
struct RunResult {
    std::string text;   // "ZRV Upgrade Finished.", "interrupted", "already current", ...
    Outcome outcome = Outcome::None;
    std::string cause;  // empty on success
    const char* name() const { return outcomeName(outcome); }
    int exitStatus() const { return exitStatusOf(outcome); }
};

class Session {
public:
    // options: how the front end wants its engine to run (the defaults are the desktop tool's).
    Session(UpgradeSettings& settings, PortList& ports, PayloadSet& payloads, UiChannel& ui,
            EngineOptions options = {});
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // What the progress window's start does before the engine's loop runs: the button reads
    // "Settings" (in recover mode it starts the upgrade and keeps its text), the probe start-up
    // began is left to the scan, and the title and status lines are composed.
    void prepare();

    // A message the front end took from the engine: its event, if any, is recorded.
    void note(const UiMessage& message);

    // The window's button, and its close (sent once).
    void press() { mailbox->post(MsgButtonPressed); }
    void close();
    bool closeSent() const { return closeSent_; }

    // An unattended run's answer to what the engine said: the start once the clock is identified
    // (or, in recover mode, at once: see startRecover), the close once a result is in. Unless
    // force, the start sends only what the clock needs (startParts): a clock that already runs
    // the payload's versions is left alone (the session closes; leftAlone() says what it runs).
    // Each answer is given once.
    void answerUnattended(const EngineEvent& event, bool force);
    // What the identified clock needs (all the payload carries when forced or in recover mode).
    UpgradeParts startParts(bool force) const;
    // Starts the upgrade of these parts (Nothing starts nothing).
    void start(UpgradeParts parts);
    // Recover mode asks the clock nothing, so there is no identification to wait for: an
    // unattended run presses the button at once (on a single port that starts the upgrade).
    void startRecover();
    // Recover mode on the settings' port, held until now (UpgradeEngine::holdForSettings): the
    // port opens and the upgrade starts without identification.
    void startOnSettings() { mailbox->post(MsgSettingsApplied); }
    // What a clock left alone runs ("clock F2.20"), empty unless answerUnattended left it alone.
    const std::string& leftAlone() const { return leftAlone_; }

    // How the run ended by the engine's word (a clock left alone is "already current"; one the
    // user ended before a result is "interrupted" with where the close found it).
    RunResult result() const;

    UpgradeSettings& settings;
    PortList& ports;
    PayloadSet& payloads;
    UiChannel& ui;
    std::unique_ptr<CommDevice> device;
    DeviceLink link;
    std::unique_ptr<ThreadMailbox> mailbox;
    UpgradeEngine engine;
    RunRecord record;

private:
    bool closeSent_ = false;
    bool startAnswered_ = false;
    bool closeAnswered_ = false;
    std::string leftAlone_;
};
