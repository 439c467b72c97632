// What both terminal front ends share: an engine on its own comms thread with everything it
// changes (a single clock is a session of one port run; --all runs one per port), the record of
// what its typed events said, Ctrl-C, the keyboard's lines and the JSON result.
#pragma once
#include <signal.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "app/terminal/ui_mailbox.h"
#include "engine/thread_mailbox.h"
#include "engine/upgrade_engine.h"
#include "payload/tx_file.h"
#include "protocol/device_link.h"
#include "serial/comm_device.h"
#include "serial/port_list.h"

// What a port run's events said so far: read on the front end's thread only.
struct RunRecord {
    struct Passed {
        std::string port;
        Status why;
    };
    bool opened = false;             // a port opened and was asked
    std::vector<Passed> notOpened;   // ports that did not open, with the system's latest reason
    bool identified = false;
    std::string port;                // of the identification
    std::string clockVersion, gpsVersion;
    EngineEvent::Transfer transfer = EngineEvent::Transfer::None;
    uint64_t bytesDone = 0, bytesTotal = 0;
    std::string lastRetry;
    bool ended = false;
    UpgradeOutcome outcome = UpgradeOutcome::None;
    std::string cause;
    std::string verifiedVersion;     // the clock's version after its upgrade and reboot

    void take(const EngineEvent& event);
    // The version the identification answered: the clock's for a clock payload, else the receiver's.
    std::string before(const PayloadSet& payloads) const;
    // "port /dev/ttyUSB0: Permission denied" for each port that did not open, joined by "; ".
    std::string notOpenedText() const;
    // Why a run the user ended has no result: where the engine's close found the upgrade.
    std::string endedByUserCause() const { return cause.empty() ? "ended by the user before a result" : cause; }
};

// One engine with its own port, link, settings, port list and payload set, on its own thread.
class PortRun {
public:
    // settings: the user's line; scanList: the ports its engine visits.
    PortRun(const UpgradeSettings& settings, const std::vector<std::u16string>& scanList);
    ~PortRun();
    PortRun(const PortRun&) = delete;
    PortRun& operator=(const PortRun&) = delete;

    // Starts the comms thread; logTag prefixes its log lines ("[/dev/ttyUSB0] ").
    void start(const std::string& logTag = {});
    // Waits for the comms thread; its run's result (0 orderly, -1 its wait failed).
    int join();
    bool done() const { return done_; }
    bool started() const { return thread_.joinable(); }

    // Takes the next message, recording what an event says.
    bool take(UiMessage& message);
    void press() { mailbox->post(MsgButtonPressed); }
    // Tells the engine to end (once).
    void close();
    bool closeSent() const { return closeSent_; }
    int waitHandle() const { return ui.waitHandle(); }

    std::unique_ptr<CommDevice> device;
    DeviceLink link;
    UpgradeSettings settings;
    PortList ports;
    PayloadSet payloads;
    UiMailbox ui;
    std::unique_ptr<ThreadMailbox> mailbox;
    UpgradeEngine engine;
    RunRecord record;

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    int result_ = 0;
    bool closeSent_ = false;
};

// SIGINT and SIGTERM noted while the session runs (the default handlers come back after it).
class InterruptSignals {
public:
    InterruptSignals();
    ~InterruptSignals();
    InterruptSignals(const InterruptSignals&) = delete;
    InterruptSignals& operator=(const InterruptSignals&) = delete;
    static bool raised();
};

// The keyboard (standard input) as lines; no more lines once it ends.
class KeyboardLines {
public:
    explicit KeyboardLines(bool open) : open_(open) {}
    // The descriptor to poll (-1 once the input has ended).
    int fd() const { return open_ ? 0 : -1; }
    // After poll said fd() is readable: the lines completed by what was read. ended() tells
    // whether the input has ended.
    std::vector<std::string> read();
    bool ended() const { return ended_; }

private:
    bool open_;
    bool ended_ = false;
    std::string typed_;
};

// "clock F2.20" when the identified clock (or receiver) runs the version the upgrade would send,
// else empty.
std::string alreadyCurrent(const PayloadSet& set, const RunRecord& record);

// What an upgrade with this payload would send to the identified clock: "clock" when its version
// differs from the payload's (either clock variant's), "GPS" when the receiver's does (or is not
// known); empty when it runs what the payload carries.
std::vector<std::string> partsToSend(const PayloadSet& set, const RunRecord& record);

// The last JSON line of a run: {"event":"result","outcome":...,"exit":...,"cause":...}.
void emitResult(const std::string& outcome, int status, const std::string& cause);
