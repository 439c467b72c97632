// The front end's one wait, and what ends a run early: the mailboxes of its port runs, the
// keyboard and Ctrl-C all wake the one loop. On Linux a poll over their descriptors; on Windows
// one shared event that each of them sets, so that a fleet of hundreds of ports waits on a
// single handle (WaitForMultipleObjects takes at most 64).
#pragma once
#include <memory>
#include <vector>
#include "serial/comm_device.h"

class KeyboardLines;
class PortRun;

// Until an engine posted to its run's mailbox, the keyboard has lines (or ended), an interrupt
// came, or timeoutMs passed. True when the keyboard is to be read.
bool waitForFrontEnd(const std::vector<const PortRun*>& runs, const KeyboardLines& keys, int timeoutMs);

// Wakes the wait (Windows: sets its one event; on Linux each mailbox's own descriptor does).
void wakeFrontEnd();

// Ctrl-C (Linux: SIGINT or SIGTERM; Windows: Ctrl-C, Ctrl-Break or the console closed) while
// start-up runs, before the session's own handling takes over: noted, and a handle turns ready
// that the port watches while it opens (a network port's connect and its server's answer may
// take seconds), so that the open ends at once. At an interactive terminal a line "q" does the
// same, as it does once the session runs.
class StartupInterrupt {
public:
    StartupInterrupt();
    ~StartupInterrupt();
    StartupInterrupt(const StartupInterrupt&) = delete;
    StartupInterrupt& operator=(const StartupInterrupt&) = delete;

    // Ready once the user asked to end (invalid without it: nothing is watched).
    WaitHandle handle() const;
    static bool raised();
    // The keyboard is the session's from here: lines typed while the port opened, other than
    // "q", are dropped (the window they would act on was not up yet).
    void stopKeys();

private:
    struct Keys;  // the thread that reads the keyboard until the session takes it
    std::unique_ptr<Keys> keys_;
};
