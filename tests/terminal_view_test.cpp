// The terminal's view of a run follows the engine's phases: the clock's restart is counted down
// and its check holds the status line by the PhaseChanged events, whatever the status words say.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "app/terminal/terminal_view.h"
#include "engine_harness.h"

namespace {

UiMessage status(const char16_t* text) { return {UiMessage::StatusText, text}; }

UiMessage phase(EnginePhase from, EnginePhase to, bool checksClock = false) {
    return {UiMessage::Event, {}, 0,
            std::make_shared<const EngineEvent>(EngineEvent::phaseChanged("COM1", from, to, checksClock))};
}

}  // namespace

TEST(TerminalView, FollowsTheRebootAndTheCheckByThePhaseEvents) {
    using P = EnginePhase;
    struct Row {
        const char* name;
        std::vector<UiMessage> messages;
        const char16_t* shown;  // the status line after them
        bool counting;          // the clock's restart counted down
    };
    const Row rows[] = {
        {"the restart, in other words",
         {phase(P::ClockUpgrade, P::RebootWait), status(u"The clock restarts")}, u"The clock restarts", true},
        {"the restart's words without its phase", {status(u"Waiting for reboot.")}, u"Waiting for reboot.", false},
        {"the restart is over",
         {phase(P::ClockUpgrade, P::RebootWait), status(u"The clock restarts"), phase(P::RebootWait, P::AfterReboot)},
         u"The clock restarts", false},
        {"the check holds its status",
         {status(u"Asking the clock"), phase(P::RebootWait, P::AfterReboot, true), status(u"Scanning (COM1)..."),
          status(u"Target COM1 (F2.20)")},
         u"Asking the clock", false},
        {"the check's answer",
         {status(u"Asking the clock"), phase(P::RebootWait, P::AfterReboot, true), status(u"Scanning (COM1)..."),
          phase(P::AfterReboot, P::Ended), status(u"The clock answers F2.30")},
         u"The clock answers F2.30", false},
        {"the receiver's wait holds nothing",
         {status(u"Asking the clock"), phase(P::RebootWait, P::AfterReboot, false), status(u"Scanning (COM1)...")},
         u"Scanning (COM1)...", false},
        {"the check's words without its phase",
         {status(u"Checking the clock's version..."), status(u"Scanning (COM1)...")}, u"Scanning (COM1)...", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TerminalView view(true, false, TerminalView::Output::Row, nullptr, "COM1");
        for (const UiMessage& m : row.messages) view.show(m);
        EXPECT_EQ(view.status(), row.shown);
        EXPECT_EQ(view.counting(), row.counting);
        FleetRow shownRow;
        view.fillRow(shownRow);
        EXPECT_EQ(shownRow.hasProgress, row.counting);  // no transfer runs: only the countdown
    }
}

// The engine's own messages in the order it posts them: the view counts the restart down while
// it runs, and while the clock is asked its version after it (probe after probe, each with its
// "Scanning" status) shows the check's status until its answer and the result.
TEST(TerminalView, ShowsTheEnginesCheckOfTheRestartedClock) {
    EngineBench b({u"COM1"}, [](EngineOptions& o) { o.verifyClock = true; });
    fill(b.payloads.xgateImage, 2, 450, "F2.30");
    SimConfig c;
    c.rebootSeconds = 14;  // silent for a while after the engine's reboot wait: it probes again
    c.afterRebootMajor = 0xF2, c.afterRebootMinor = 30;
    b.attachSim(c);
    pressOnceIdentified(b, u"never");
    b.waiter.stopWhen = [&b] { return b.ui.outcome() != UpgradeOutcome::None; };
    b.run(200);
    ASSERT_EQ(b.ui.outcome(), UpgradeOutcome::ClockFinished);
    // What the view is to hold back: the probes' statuses while the clock is asked.
    const std::vector<std::u16string> posted = b.ui.texts(UiMessage::StatusText);
    const auto check = std::find(posted.begin(), posted.end(), u"Checking the clock's version...");
    ASSERT_NE(check, posted.end());
    ASSERT_NE(std::find(check, posted.end(), u"Scanning (COM1)..."), posted.end());

    TerminalView view(true, false, TerminalView::Output::Row, nullptr, "COM1");
    std::vector<std::u16string> shown;
    bool countedDown = false;
    for (const UiMessage& m : b.ui.messages) {
        view.show(m);
        countedDown = countedDown || view.counting();
        if (shown.empty() || shown.back() != view.status()) shown.push_back(view.status());
    }
    EXPECT_TRUE(countedDown);
    EXPECT_FALSE(view.counting());
    const std::vector<std::u16string> tail(shown.end() - std::min<size_t>(shown.size(), 4), shown.end());
    EXPECT_EQ(tail, (std::vector<std::u16string>{u"Waiting for reboot.", u"Checking the clock's version...",
                                                 u"Clock now runs F2.30", u"ZRV Upgrade Finished."}));
}
