#include <gtest/gtest.h>
#include "app/option_table.h"
#include "app/settings.h"

namespace {
struct Parsed {
    UpgradeSettings settings;
    CommandLineOptions options;
    CommandLineResult result;
};
Parsed windowsRules(std::vector<std::string> args) {
    Parsed p;
    p.result = applyCommandLine(args, p.settings, p.options);
    return p;
}
Parsed linuxRules(std::vector<std::string> args) {
    Parsed p;
    p.result = applyLinuxCommandLine(args, p.settings, p.options);
    return p;
}
}  // namespace

TEST(SpeedAndParity, ValueRules) {
    EXPECT_EQ(speedFromText("115200"), 115200u);
    EXPECT_EQ(speedFromText("50"), 50u);
    EXPECT_EQ(speedFromText("4000000"), 4000000u);
    EXPECT_EQ(speedFromText("9601"), 0u);
    EXPECT_EQ(speedFromText(""), 0u);
    EXPECT_EQ(speedFromText("96OO"), 0u);
    struct {
        const char* text;
        Parity parity;
    } parities[] = {{"o", Parity::Odd},      {"x", Parity::None},     {"e", Parity::Even},   {"Ev", Parity::Even},
                    {"EVEN", Parity::Even},  {"evens", Parity::None}, {"N", Parity::None},   {"odd", Parity::Odd},
                    {"nonex", Parity::None}, {"", Parity::None}};
    for (auto& c : parities) EXPECT_EQ(parityFromText(c.text), c.parity) << c.text;
}

TEST(WindowsCommandLine, OptionRules) {
    EXPECT_EQ(windowsRules({"/s9600"}).settings.speed, 9600u);
    EXPECT_EQ(windowsRules({"/s", "19200"}).settings.speed, 19200u);
    Parsed rs = windowsRules({"/rs", "57600"});
    EXPECT_EQ(rs.settings.speed, 57600u);
    EXPECT_TRUE(rs.settings.recover);
    Parsed sr = windowsRules({"/s", "/r"});
    EXPECT_EQ(sr.settings.speed, 9600u);
    EXPECT_TRUE(sr.settings.recover);
    EXPECT_FALSE(sr.options.payloadPath);
    EXPECT_EQ(windowsRules({"/s", "9601"}).settings.speed, 0u);  // handed on unchanged
    Parsed pe = windowsRules({"/p", "even"});
    EXPECT_EQ(pe.settings.parity, Parity::Even);
    EXPECT_EQ(pe.settings.dataBits, 8);
    EXPECT_EQ(windowsRules({"/po"}).settings.parity, Parity::Odd);
    Parsed empty = windowsRules({"/t", "", "COM7", "x.qor"});
    EXPECT_EQ(empty.options.targetPort, "COM7");
    EXPECT_EQ(empty.options.payloadPath, "x.qor");
    Parsed two = windowsRules({"a.gps", "b.qor", "/oout.gps"});
    EXPECT_EQ(two.options.payloadPath, "b.qor");
    EXPECT_EQ(two.options.convertPath, "out.gps");
    // Letters are case-sensitive; unknown ones are skipped.
    Parsed skip = windowsRules({"/vS9R", "c.qor"});
    EXPECT_EQ(skip.settings.speed, 9600u);
    EXPECT_FALSE(skip.settings.recover);
    EXPECT_EQ(skip.options.payloadPath, "c.qor");
    Parsed noValue = windowsRules({"/r", "d.qor"});
    EXPECT_EQ(noValue.options.payloadPath, "d.qor");
}

TEST(WindowsCommandLine, VersionEndsScanning) {
    Parsed vs = windowsRules({"/Vs", "1200"});
    EXPECT_EQ(vs.result.action, CommandLineAction::ShowVersion);
    EXPECT_EQ(vs.settings.speed, 9600u);
    Parsed rv = windowsRules({"/rV"});
    EXPECT_EQ(rv.result.action, CommandLineAction::ShowVersion);
    EXPECT_TRUE(rv.settings.recover);
}

TEST(LinuxCommandLine, OptionsAndValues) {
    Parsed p = linuxRules({"-r", "--speed", "115200", "-pe", "--port=/dev/ttyUSB0", "-o", "out.gps", "/tmp/a.qor"});
    EXPECT_EQ(p.result.action, CommandLineAction::Run);
    EXPECT_TRUE(p.settings.recover);
    EXPECT_EQ(p.settings.speed, 115200u);
    EXPECT_EQ(p.settings.parity, Parity::Even);
    EXPECT_EQ(p.options.targetPort, "/dev/ttyUSB0");
    EXPECT_EQ(p.options.convertPath, "out.gps");
    EXPECT_EQ(p.options.payloadPath, "/tmp/a.qor");
    Parsed cluster = linuxRules({"-rs1200", "--parity", "Od", "x", "--", "-y"});
    EXPECT_EQ(cluster.settings.speed, 1200u);
    EXPECT_EQ(cluster.settings.parity, Parity::Odd);
    EXPECT_EQ(cluster.options.payloadPath, "-y");
    EXPECT_FALSE(cluster.options.automatic);  // after "--" it is a file name
    Parsed unattended = linuxRules({"-ry", "--timeout", "2.5", "a.qor"});
    EXPECT_TRUE(unattended.options.automatic);
    EXPECT_TRUE(unattended.settings.recover);
    EXPECT_EQ(unattended.options.timeoutSeconds, 2.5);
    EXPECT_EQ(linuxRules({"--yes", "--timeout=7"}).options.timeoutSeconds, 7.0);
    EXPECT_EQ(linuxRules({"-V"}).result.action, CommandLineAction::ShowVersion);
    EXPECT_EQ(linuxRules({"--version"}).result.action, CommandLineAction::ShowVersion);
    EXPECT_EQ(linuxRules({"-h"}).result.action, CommandLineAction::ShowHelp);
    Parsed fleet = linuxRules({"--all", "-t", "/dev/ttyS1", "--port=/dev/ttyUSB0", "-y", "a.qor"});
    EXPECT_EQ(fleet.result.action, CommandLineAction::Run);
    EXPECT_TRUE(fleet.options.all);
    EXPECT_EQ(fleet.options.ports, (std::vector<std::string>{"/dev/ttyS1", "/dev/ttyUSB0"}));
    Parsed rollout = linuxRules({"--all", "--ports-from", "site.txt", "--jobs=8", "--canary", "1", "--report", "r.CSV"});
    EXPECT_EQ(rollout.result.action, CommandLineAction::Run);
    EXPECT_EQ(rollout.options.portsFrom, "site.txt");
    EXPECT_EQ(rollout.options.jobs, 8u);
    EXPECT_EQ(rollout.options.canary, 1u);
    EXPECT_EQ(rollout.options.reportPath, "r.CSV");
    Parsed query = linuxRules({"--query", "--ports-from", "site.txt", "-t", "/dev/ttyS1", "-t", "/dev/ttyS2", "--json"});
    EXPECT_EQ(query.result.action, CommandLineAction::Run);
    EXPECT_TRUE(query.options.query);
    EXPECT_EQ(query.options.ports.size(), 2u);
}

TEST(LinuxCommandLine, UsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {"-x"},           {"--bogus"},       {"-s"},         {"--speed"},         {"-s", "9601"}, {"-p", "evens"},
        {"--recover=1"}, {"-t"},            {"--timeout"},  {"--timeout", "0"},  {"--timeout", "x"}, {"-T", "5"},
        {"--yes=1"},
        // several ports only with --all, and --all never in recover mode (it would send without asking)
        {"-t", "/dev/ttyS0", "-t", "/dev/ttyS1"}, {"--all", "-r"}, {"-A"},
        // a rollout's options: counts of 1 or more, a report by its extension, only with --all
        {"--all", "--jobs", "0"}, {"--all", "--canary", "two"}, {"--all", "--report", "out.txt"},
        {"--jobs", "2"}, {"--ports-from", "ports.txt"}, {"-j2"},
        // a query upgrades nothing: no upgrade's options with it
        {"--query", "--all"}, {"--query", "-r"}, {"--query", "--yes"}, {"--query", "-o", "g.bin"},
        {"--query", "--report", "r.json"}, {"-Q"}};
    for (const auto& args : bad) {
        Parsed p = linuxRules(args);
        EXPECT_EQ(p.result.action, CommandLineAction::UsageError) << args[0];
        EXPECT_FALSE(p.result.message.empty());
    }
    EXPECT_NE(linuxUsage("zrvupdate").find("--speed"), std::string::npos);
}

// One table gives the parser and the help: every row is taken by its names and listed once.
TEST(OptionTable, ParsesFromTheTableThatPrintsTheHelp) {
    long count = 0;
    double delay = 0;
    bool quiet = false;
    std::string name;
    const OptionTable table("prog", "Usage: prog [OPTION]... FILE\n",
                            {{"Options:", 'n', "count", "N", "how many", [&](const std::string& v) {
                                  return parseWhole(v, 1, 10, count);
                              }},
                             {"", 0, "delay", "S", "how long\nin seconds", [&](const std::string& v) {
                                  return parseReal(v, 0, 5, delay);
                              }},
                             {"", 'q', "quiet", "", "say less", [&](const std::string&) {
                                  quiet = true;
                                  return std::string();
                              }},
                             {"", 0, "name", "TEXT", "a name", [&](const std::string& v) {
                                  name = v;
                                  return std::string();
                              }}});
    EXPECT_EQ(table.help(),
              "Usage: prog [OPTION]... FILE\n"
              "Options:\n"
              "  -n, --count N           how many\n"
              "  --delay S               how long\n"
              "                          in seconds\n"
              "  -q, --quiet             say less\n"
              "  --name TEXT             a name\n");
    const auto run = [&](std::vector<std::string> words, std::vector<std::string>* operands = nullptr) {
        words.insert(words.begin(), "prog");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> rest;
        const std::string why = table.parse(static_cast<int>(words.size()), argv.data(), rest);
        if (operands != nullptr) *operands = rest;
        return why;
    };
    std::vector<std::string> operands;
    EXPECT_EQ(run({"-n", "3", "--delay=0.5", "-q", "file.qor", "--name", "x y"}, &operands), "");
    EXPECT_EQ(count, 3);
    EXPECT_DOUBLE_EQ(delay, 0.5);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(name, "x y");
    EXPECT_EQ(operands, std::vector<std::string>{"file.qor"});
    // Every refusal is a text naming the option, never an exception.
    const struct {
        std::vector<std::string> words;
        const char* why;
    } refused[] = {
        {{"--count", "12x"}, "prog: --count: '12x' is not a whole number"},
        {{"-n", "99999999999999999999999"}, "prog: --count: '99999999999999999999999' is not a whole number"},
        {{"--count", "11"}, "prog: --count: 11 is not between 1 and 10"},
        {{"--count", ""}, "prog: --count: '' is not a whole number"},
        {{"--delay", "nan"}, "prog: --delay: 'nan' is not a number"},
        {{"--delay", "6"}, "prog: --delay: 6 is not between 0 and 5"},
        {{"--count"}, "prog: option --count needs a value"},
        {{"-n"}, "prog: option -n needs a value"},
        {{"--bogus"}, "prog: unknown option --bogus"},
        {{"-x"}, "prog: unknown option -x"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.words.front());
        EXPECT_EQ(run(row.words), row.why);
    }
}
