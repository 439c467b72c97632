#include "app/terminal/metrics.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Label values come from the clock: every character the text format gives a meaning to is escaped,
// and bytes that would make the file invalid UTF-8 (which the collector refuses whole) are made
// visible.
TEST(Metrics, LabelValuesAreEscaped) {
    const struct {
        std::string raw, quoted;
    } cases[] = {
        {"F2.30", "F2.30"},
        {"", ""},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"\n", "\\n"},
        {"x\"}\ny 1", "x\\\"}\\ny 1"},  // cannot close the label set or start a sample
        {"\x1b[2J", "\\\\x1b[2J"},       // a control character: \x1b, its backslash escaped
        {std::string("\xff" "1", 2), "\\\\xff1"},  // not UTF-8
        {"Zürich", "Zürich"},           // UTF-8 stays
    };
    for (const auto& c : cases) EXPECT_EQ(metricLabelValue(c.raw), c.quoted) << &c - cases;
}

TEST(Metrics, FamiliesHaveHelpTypeAndSamples) {
    MetricFamily info{"zrv_clock_info", "The clock's versions\nas last asked \\ here.", "gauge",
                      {{{{"port", "/dev/ttyUSB0"}, {"clock", "F2.\"30"}, {"gps", ""}}, 1},
                       {{{"port", "tcp://h:1"}, {"clock", "F2.20"}, {"gps", "0150"}}, 1}}};
    MetricFamily when{"zrv_query_timestamp_seconds", "When.", "gauge", {{{}, 1766000000}}};
    MetricFamily part{"zrv_part", "A part.", "gauge", {{{{"port", "p"}}, 0.25}}};
    EXPECT_EQ(metricsText({info, when, part}),
              "# HELP zrv_clock_info The clock's versions\\nas last asked \\\\ here.\n"
              "# TYPE zrv_clock_info gauge\n"
              "zrv_clock_info{port=\"/dev/ttyUSB0\",clock=\"F2.\\\"30\",gps=\"\"} 1\n"
              "zrv_clock_info{port=\"tcp://h:1\",clock=\"F2.20\",gps=\"0150\"} 1\n"
              "# HELP zrv_query_timestamp_seconds When.\n"
              "# TYPE zrv_query_timestamp_seconds gauge\n"
              "zrv_query_timestamp_seconds 1766000000\n"
              "# HELP zrv_part A part.\n"
              "# TYPE zrv_part gauge\n"
              "zrv_part{port=\"p\"} 0.25\n");
}

// A value is written with the fewest digits that read back as the same number: durations kept to
// the millisecond read as such.
TEST(Metrics, ValuesHaveTheFewestDigitsThatReadBackTheSame) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {22.829, "22.829"},  // 22.829000000000001 with 17 digits
        {0.1, "0.1"},
        {0.25, "0.25"},
        {1.0 / 3, "0.3333333333333333"},
        {1766000000, "1766000000"},
        {-0.001, "-0.001"},
        {1e20, "1e+20"},
        {123456.789, "123456.789"},
    };
    for (const auto& c : cases) {
        MetricFamily f{"zrv_x", "X.", "gauge", {{{}, c.value}}};
        EXPECT_EQ(metricsText({f}), std::string("# HELP zrv_x X.\n# TYPE zrv_x gauge\nzrv_x ") + c.text + "\n")
            << c.text;
        EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
}

// The file is replaced whole through a temporary file of the same folder (not named *.prom), and
// nothing of it is left behind; a folder that cannot be written is named in the answer.
TEST(Metrics, FileReplacedWhole) {
    char folder[] = "/tmp/zrv-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/zrvupdate.prom";
    std::ofstream(path) << "old\n";
    MetricFamily up{"zrv_clock_up", "Up.", "gauge", {{{{"port", "a"}}, 1}}};
    EXPECT_EQ(writeMetricsFile(path, {up}), "");
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), metricsText({up}));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"zrvupdate.prom"});
    const std::string why = writeMetricsFile(std::string(folder) + "/missing/zrvupdate.prom", {up});
    EXPECT_EQ(why.rfind("cannot write " + std::string(folder) + "/missing/zrvupdate.prom ", 0), 0u) << why;
    EXPECT_NE(why.find(": No such file or directory"), std::string::npos) << why;
    std::filesystem::remove_all(folder);
}
