// The outcome table: one row a name, each with an exit status that --help explains, the engine's
// ends named by it, and the help's exit statuses written from it.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include "app/terminal/terminal_options.h"
#include "app/session/outcomes.h"

TEST(OutcomeTable, NamesAreUniqueAndEveryStatusIsExplained) {
    std::set<int> explained;
    for (const ExitStatusRow& row : exitStatusTable) EXPECT_TRUE(explained.insert(row.status).second) << row.status;
    std::set<std::string> names;
    for (const OutcomeRow& row : outcomeTable) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second);
        EXPECT_TRUE(row.exitStatus == noExitStatus || explained.count(row.exitStatus) == 1);
        // A done outcome is a success: it exits 0, or the run found no clock to upgrade.
        if (row.done) {
            EXPECT_TRUE(row.exitStatus == exit_status::finished || row.exitStatus == exit_status::noClock);
        }
    }
}

TEST(OutcomeTable, NamesTheEnginesEnds) {
    const struct {
        UpgradeOutcome engine;
        const char* name;
        int exitStatus;
    } cases[] = {
        {UpgradeOutcome::None, "none", exit_status::failed},
        {UpgradeOutcome::ClockFinished, "clock-finished", exit_status::finished},
        {UpgradeOutcome::ClockFailed, "clock-failed", exit_status::failed},
        {UpgradeOutcome::ClockNotConfirmed, "clock-not-confirmed", exit_status::notConfirmed},
        {UpgradeOutcome::GpsFinished, "gps-finished", exit_status::finished},
        {UpgradeOutcome::GpsFailed, "gps-failed", exit_status::failed},
        {UpgradeOutcome::DataUnavailable, "data-unavailable", exit_status::noPayload},
        {UpgradeOutcome::Closed, "closed", exit_status::interrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = outcomeOf(c.engine);
        EXPECT_STREQ(outcomeName(outcome), c.name);
        EXPECT_EQ(exitStatusOf(outcome), c.exitStatus);
        EXPECT_EQ(outcomeRow(outcome).done, isSuccess(c.engine));
    }
}

// The help's "Exit status:" list is the table's rows, in order, each meaning wrapped below its number.
TEST(OutcomeTable, TheHelpListsTheExitStatusesOfTheTable) {
    UpgradeSettings settings;
    CommandLineOptions options;
    const std::string help = terminalOptionTable("zrvupdate", "", settings, options).help();
    const size_t at = help.find("\nExit status:\n");
    ASSERT_NE(at, std::string::npos);
    std::string listed;  // "0 meaning\n1 meaning\n..." with the wrapped lines joined
    for (size_t start = at + 14, end; start < help.size(); start = end + 1) {
        end = help.find('\n', start);
        const std::string line = help.substr(start, end - start);
        ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
        EXPECT_LE(line.size(), 79u) << line;
        if (line[2] != ' ') listed += (listed.empty() ? "" : "\n") + line.substr(2, line.find(' ', 2) - 2) + " " + line.substr(7);
        else listed += " " + line.substr(7);
    }
    std::string expected;
    for (const ExitStatusRow& row : exitStatusTable)
        expected += (expected.empty() ? "" : "\n") + std::to_string(row.status) + " " + row.meaning;
    EXPECT_EQ(listed, expected);
}
