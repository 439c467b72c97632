// A fleet's end, one row a port built once, as its four renderings give it: the summary table,
// the port-result event, the report (CSV and JSON) and the metrics all carry the row's versions,
// seconds, outcome and cause.
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "app/terminal/fleet_metrics.h"
#include "app/terminal/fleet_report.h"
#include "app/terminal/fleet_summary.h"

namespace {

// 2026-01-01T00:00:00Z.
constexpr std::time_t newYear = 1767225600;

std::vector<UpgradeRow> twoRows() {
    UpgradeRow finished;
    finished.port = "/dev/ttyUSB0";
    finished.before = "F2.20";
    finished.after = "F2.30";
    finished.seconds = 21.4;
    finished.startedAt = newYear;
    finished.endedAt = newYear + 21;
    finished.result = {"ZRV Upgrade Finished.", Outcome::ClockFinished, ""};
    finished.answered = finished.succeeded = true;
    UpgradeRow notOpened;
    notOpened.port = "/dev/ttyUSB4";
    notOpened.result = {"port not opened", Outcome::NotOpened, "port /dev/ttyUSB4: Permission denied"};
    return {finished, notOpened};
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Files {
    std::string folder = testing::TempDir() + "fleet_rows." + std::to_string(getpid());
    Files() { std::filesystem::create_directories(folder); }
    ~Files() { std::filesystem::remove_all(folder); }
    FleetConfig config(const std::string& name) const {
        FleetConfig c;
        c.program = "zrvupdate";
        c.reportPath = c.metricsPath = folder + "/" + name;
        return c;
    }
};

}  // namespace

TEST(FleetRows, TheSummaryAndTheEventSayWhatTheRowHolds) {
    const std::vector<UpgradeRow> rows = twoRows();
    EXPECT_EQ(summaryTable(rows, 12),
              "PORT          BEFORE    AFTER     RESULT                      TIME   CAUSE\n"
              "/dev/ttyUSB0  F2.20     F2.30     ZRV Upgrade Finished.       0:21   -\n"
              "/dev/ttyUSB4  -         -         port not opened             -      port /dev/ttyUSB4: Permission denied\n");
    EXPECT_EQ(portResultEvent(rows[0]).text(),
              R"({"event":"port-result","port":"/dev/ttyUSB0","outcome":"clock-finished","before":"F2.20",)"
              R"("after":"F2.30","seconds":21.4,"cause":""})");
    EXPECT_EQ(portResultEvent(rows[1]).text(),
              R"({"event":"port-result","port":"/dev/ttyUSB4","outcome":"not-opened","before":"","after":"",)"
              R"("seconds":null,"cause":"port /dev/ttyUSB4: Permission denied"})");
}

TEST(FleetRows, TheReportSaysWhatTheRowHolds) {
    const Files files;
    const std::vector<UpgradeRow> rows = twoRows();
    writeReport(rows, files.config("report.csv"));
    EXPECT_EQ(fileText(files.folder + "/report.csv"),
              "port,before,after,result,outcome,cause,start,end,seconds\n"
              "/dev/ttyUSB0,F2.20,F2.30,ZRV Upgrade Finished.,clock-finished,,2026-01-01T00:00:00Z,2026-01-01T00:00:21Z,21.4\n"
              "/dev/ttyUSB4,,,port not opened,not-opened,port /dev/ttyUSB4: Permission denied,,,\n");
    writeReport(rows, files.config("report.json"));
    EXPECT_EQ(fileText(files.folder + "/report.json"),
              "[\n"
              R"(  {"port":"/dev/ttyUSB0","before":"F2.20","after":"F2.30","result":"ZRV Upgrade Finished.",)"
              R"("outcome":"clock-finished","cause":"","start":"2026-01-01T00:00:00Z","end":"2026-01-01T00:00:21Z",)"
              R"("seconds":21.4},)"
              "\n"
              R"(  {"port":"/dev/ttyUSB4","before":"","after":"","result":"port not opened","outcome":"not-opened",)"
              R"("cause":"port /dev/ttyUSB4: Permission denied","start":null,"end":null,"seconds":null})"
              "\n]\n");
}

TEST(FleetRows, TheMetricsSayWhatTheRowHolds) {
    const Files files;
    writeUpgradeMetrics(twoRows(), files.config("fleet.prom"));
    const std::string text = fileText(files.folder + "/fleet.prom");
    for (const char* sample : {
             "zrv_upgrade_info{port=\"/dev/ttyUSB0\",outcome=\"clock-finished\",before=\"F2.20\",after=\"F2.30\"} 1\n",
             "zrv_upgrade_info{port=\"/dev/ttyUSB4\",outcome=\"not-opened\",before=\"\",after=\"\"} 1\n",
             "zrv_upgrade_success{port=\"/dev/ttyUSB0\"} 1\n",
             "zrv_upgrade_duration_seconds{port=\"/dev/ttyUSB0\"} 21.4\n",
             "zrv_clock_in_boot_loader{port=\"/dev/ttyUSB4\",run=\"upgrade\"} 0\n",
         })
        EXPECT_NE(text.find(sample), std::string::npos) << sample << "in\n" << text;
    // A port with no clock has no success to tell, nor a duration.
    EXPECT_EQ(text.find("zrv_upgrade_success{port=\"/dev/ttyUSB4\"}"), std::string::npos) << text;
    EXPECT_EQ(text.find("zrv_upgrade_duration_seconds{port=\"/dev/ttyUSB4\"}"), std::string::npos) << text;
}

TEST(FleetRows, AnInventoryCellASpreadsheetTakesForAFormulaIsText) {
    const Files files;
    QueryRow row;
    row.port = "/dev/ttyUSB0";
    row.state = Outcome::Answered;
    row.clock = "F2.20";
    row.gps = "=1.+2";  // a receiver's version is outside text
    row.withPayload = true;  // and not asked: the tool's own "-", written as it is
    row.cause = "-x";
    writeInventory({row}, files.config("inventory.csv"));
    EXPECT_EQ(fileText(files.folder + "/inventory.csv"),
              "port,state,clock,gps,upgrade,cause\n"
              "/dev/ttyUSB0,answered,F2.20,\"'=1.+2\",-,\"'-x\"\n");
}

// A file that cannot be written says why, naming it, for the run to fail with; nothing is left
// under its name.
TEST(FleetRows, AFileNotWrittenSaysWhy) {
    const Files files;
    const FleetConfig config = files.config("no-such-folder/report.csv");
    for (const std::string& why : {writeReport(twoRows(), config), writeInventory({}, config),
                                   writeUpgradeMetrics(twoRows(), config), writeQueryMetrics({}, config)}) {
        EXPECT_NE(why.find(config.reportPath.substr(0, config.reportPath.rfind('/'))), std::string::npos) << why;
        EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    }
    EXPECT_FALSE(std::filesystem::exists(config.reportPath));
    EXPECT_EQ(writeReport(twoRows(), files.config("report.csv")), "");
}
