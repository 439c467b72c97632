// What both terminal front ends share: a session whose engine runs on its own comms thread (a
// single clock is one port run; --all runs one per port), Ctrl-C, the keyboard's lines and the
// JSON result.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "app/session/session.h"
#include "app/terminal/ui_mailbox.h"

// A session with its own settings, port list and payload set, its engine on a thread of its own.
class PortRun {
public:
    // settings: the user's line; scanList: the ports its engine visits; options: how its engine
    // runs (a terminal's, unless the front end asks for more), with this run's recover command.
    PortRun(const UpgradeSettings& settings, const std::vector<std::u16string>& scanList,
            EngineOptions options = engineOptions());
    ~PortRun();
    PortRun(const PortRun&) = delete;
    PortRun& operator=(const PortRun&) = delete;

    // Starts the comms thread; logTag prefixes its log lines ("[/dev/ttyUSB0] ").
    void start(const std::string& logTag = {});
    // Waits for the comms thread; its run's result (0 orderly, -1 its wait failed).
    int join();
    bool done() const { return done_; }
    // A cause that leaves the clock in its boot loader names the command that finishes the
    // upgrade: "PROGRAM --recover --port PORT" and args (shell words already). Named before the
    // start; until then the cause names the desktop tool's switch.
    void recoverWith(const std::string& program, const std::string& args);
    // What every terminal run asks of its engine: a combined payload's identification asks both
    // versions (the person sees both, and unattended a part that already runs the payload's
    // version is not sent again); a clock upgrade ends with the clock's own word (its version
    // after the reboot); Ctrl-C never leaves the boot loader inside a record, and says where it
    // ended.
    static EngineOptions engineOptions();

    // Takes the next message, recording what an event says.
    bool take(UiMessage& message);
    int waitHandle() const { return ui.waitHandle(); }
    // The most descriptors a run on this port holds at once: its port's, its engine's mailbox and
    // the front end's (its thread takes none).
    static int descriptors(const std::string& port);

    UpgradeSettings settings;
    PortList ports;
    PayloadSet payloads;
    UiMailbox ui;
    Session session;

private:
    // options with the recover command of this run (recoverWith).
    EngineOptions naming(EngineOptions options);

    std::string recoverProgram_, recoverArgs_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    int result_ = 0;
};

// SIGINT and SIGTERM (Windows: Ctrl-C, Ctrl-Break, the console closed) noted while the session
// runs (the default handlers come back after it).
class InterruptSignals {
public:
    InterruptSignals();
    ~InterruptSignals();
    InterruptSignals(const InterruptSignals&) = delete;
    InterruptSignals& operator=(const InterruptSignals&) = delete;
    static bool raised();
    // The run has written its files (reports, metrics): a console that is being closed may end
    // the process now (Windows holds it until then, within the few seconds it allows).
    static void runWritten();
};

// The keyboard (standard input) as lines; no more lines once it ends.
class KeyboardLines {
public:
    explicit KeyboardLines(bool open) : open_(open) {}
    // The descriptor to poll (-1 once the input has ended; on Windows 0 while it is open, its
    // lines read by a thread of their own).
    int fd() const { return open_ ? 0 : -1; }
    // After waitForFrontEnd said to: the lines completed by what was read. ended() tells
    // whether the input has ended.
    std::vector<std::string> read();
    bool ended() const { return ended_; }

private:
    bool open_;
    bool ended_ = false;
    std::string typed_;
};

// word as the platform's shell reads it back (a POSIX shell; cmd.exe on Windows): as it stands
// when it holds only plain characters, else quoted.
std::string shellWord(const std::string& word);

// The last JSON line of a run: {"event":"result","outcome":...,"exit":...,"cause":...}, with the
// outcome's exit status, or the one given (a start-up's not-started takes its cause's).
void emitResult(Outcome outcome, const std::string& cause);
void emitResult(Outcome outcome, int status, const std::string& cause);
