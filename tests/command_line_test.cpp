#include <gtest/gtest.h>
#include "app/option_table.h"
#include "app/settings.h"
#include "app/terminal/terminal_options.h"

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
    const OptionTable table = terminalOptionTable("zrvupdate", "zrvupdate 1.0", p.settings, p.options);
    p.result = applyTerminalCommandLine(table, args, p.settings, p.options);
    return p;
}
}  // namespace

TEST(SpeedAndParity, ValueRules) {
    EXPECT_EQ(speedFromText("115200"), 115200u);
    EXPECT_EQ(speedFromText("50"), 50u);
    EXPECT_EQ(speedFromText("4000000"), 4000000u);
    // 0 means "no such speed": 9601 is a proper number outside the supported set, and the last
    // case has letters O where the zeros should be.
    EXPECT_EQ(speedFromText("9601"), 0u);
    EXPECT_EQ(speedFromText(""), 0u);
    EXPECT_EQ(speedFromText("96OO"), 0u);
    // A parity is matched without regard to case and may be shortened: "e", "Ev" and "EVEN" all
    // give Even. Extra letters spoil the match, so "evens" gives None. None is thus both a real
    // choice and the answer for unknown text, and a caller that must tell "N" from "evens" needs a
    // check of its own, as the Linux rules have.
    struct {
        const char* text;
        Parity parity;
    } parities[] = {{"o", Parity::Odd},      {"x", Parity::None},     {"e", Parity::Even},   {"Ev", Parity::Even},
                    {"EVEN", Parity::Even},  {"evens", Parity::None}, {"N", Parity::None},   {"odd", Parity::Odd},
                    {"nonex", Parity::None}, {"", Parity::None}};
    for (auto& c : parities) EXPECT_EQ(parityFromText(c.text), c.parity) << c.text;
}

TEST(WindowsCommandLine, OptionRules) {
    // A value may be joined to its letter or be the next word. In "/rs" the r is a flag, so the s
    // after it still takes 57600.
    EXPECT_EQ(windowsRules({"/s9600"}).settings.speed, 9600u);
    EXPECT_EQ(windowsRules({"/s", "19200"}).settings.speed, 19200u);
    Parsed rs = windowsRules({"/rs", "57600"});
    EXPECT_EQ(rs.settings.speed, 57600u);
    EXPECT_TRUE(rs.settings.recover);
    // A word starting with a slash is not taken as a value. The /s therefore leaves the speed at
    // 9600, /r is read as an option in its own right, and neither word ends up as the payload.
    Parsed sr = windowsRules({"/s", "/r"});
    EXPECT_EQ(sr.settings.speed, 9600u);
    EXPECT_TRUE(sr.settings.recover);
    EXPECT_FALSE(sr.options.payloadPath);
    // speedFromText gives 0 for 9601, and here that 0 replaces the 9600 that would otherwise
    // stand. The Linux rules refuse the same text with a message.
    EXPECT_EQ(windowsRules({"/s", "9601"}).settings.speed, 0u);  // handed on unchanged
    Parsed pe = windowsRules({"/p", "even"});
    EXPECT_EQ(pe.settings.parity, Parity::Even);
    // Choosing a parity leaves the data bits at 8.
    EXPECT_EQ(pe.settings.dataBits, 8);
    EXPECT_EQ(windowsRules({"/po"}).settings.parity, Parity::Odd);
    // The empty word is passed over and /t takes COM7. Were the empty word taken as the value,
    // COM7 would be left as a file name and targetPort would not hold it.
    Parsed empty = windowsRules({"/t", "", "COM7", "x.qor"});
    EXPECT_EQ(empty.options.targetPort, "COM7");
    EXPECT_EQ(empty.options.payloadPath, "x.qor");
    // Of two file names the later one is kept. In "/oout.gps" the first o is the option and the
    // rest, "out.gps", its value.
    Parsed two = windowsRules({"a.gps", "b.qor", "/oout.gps"});
    EXPECT_EQ(two.options.payloadPath, "b.qor");
    EXPECT_EQ(two.options.convertPath, "out.gps");
    // Letters are case-sensitive; unknown ones are skipped.
    Parsed skip = windowsRules({"/vS9R", "c.qor"});
    // The capitals S and R are not the options s and r, so no speed is set, recover stays off, and
    // S does not claim c.qor as its value.
    EXPECT_EQ(skip.settings.speed, 9600u);
    EXPECT_FALSE(skip.settings.recover);
    EXPECT_EQ(skip.options.payloadPath, "c.qor");
    // The letter r takes no value, so the next word remains free to be the payload.
    Parsed noValue = windowsRules({"/r", "d.qor"});
    EXPECT_EQ(noValue.options.payloadPath, "d.qor");
}

TEST(WindowsCommandLine, VersionEndsScanning) {
    // Nothing after V is looked at: the s in the same word never gets 1200, and the speed stays
    // 9600. Letters before V keep their effect, as /rV shows with recover.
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
    Parsed cluster = linuxRules({"-rs1200", "--parity", "Od", "--", "-y"});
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
    // An inventory and metrics from a query, metrics from a rollout.
    Parsed inventory = linuxRules({"--query", "--ports-from", "site.txt", "--report", "inv.json", "--metrics", "/m/zrv.prom"});
    EXPECT_EQ(inventory.result.action, CommandLineAction::Run);
    EXPECT_EQ(inventory.options.reportPath, "inv.json");
    EXPECT_EQ(inventory.options.metricsPath, "/m/zrv.prom");
    EXPECT_EQ(linuxRules({"--all", "--metrics", "u.prom"}).result.action, CommandLineAction::Run);
    // Recover mode on every port named (never on every port found).
    Parsed recoverNamed = linuxRules({"--all", "--recover", "--port", "/dev/ttyS1", "--yes", "a.qor"});
    EXPECT_EQ(recoverNamed.result.action, CommandLineAction::Run);
    EXPECT_TRUE(recoverNamed.settings.recover);
    EXPECT_EQ(linuxRules({"--all", "-r", "--ports-from", "site.txt"}).result.action, CommandLineAction::Run);
}

TEST(LinuxCommandLine, UsageErrors) {
    // Each row is one whole command line that must be refused. Here it is enough that a message
    // exists; the exact texts are compared in the next test. A new rule about which options go
    // together needs a row here and, for its wording, one there.
    const std::vector<std::vector<std::string>> bad = {
        {"-x"},           {"--bogus"},       {"-s"},         {"--speed"},         {"-s", "9601"}, {"-p", "evens"},
        {"--recover=1"}, {"-t"},            {"--timeout"},  {"--timeout", "0"},  {"--timeout", "x"}, {"-T", "5"},
        {"--yes=1"},
        // several ports only with --all, and --all in recover mode only on the ports named (it sends
        // without asking)
        {"-t", "/dev/ttyS0", "-t", "/dev/ttyS1"}, {"--all", "-r"}, {"-A"},
        // a rollout's options: counts of 1 or more, a report by its extension, only with --all
        {"--all", "--jobs", "0"}, {"--all", "--canary", "two"}, {"--all", "--report", "out.txt"},
        {"--jobs", "2"}, {"--ports-from", "ports.txt"}, {"-j2"},
        // a query upgrades nothing: no upgrade's options with it
        {"--query", "--all"}, {"--query", "-r"}, {"--query", "--yes"}, {"--query", "-o", "g.bin"},
        {"--query", "--jobs", "2"}, {"--query", "--metrics", "m.txt"}, {"--metrics", "m.prom"}, {"-Q"}};
    for (const auto& args : bad) {
        Parsed p = linuxRules(args);
        // The first word identifies the failing row, so a row must not be empty.
        EXPECT_EQ(p.result.action, CommandLineAction::UsageError) << args[0];
        EXPECT_FALSE(p.result.message.empty());
    }
}

// A refused value or option names the option and the value, as the one line the user sees.
TEST(LinuxCommandLine, RefusalsNameOptionAndValue) {
    // Every speed the line takes, as a refused speed lists them.
    const std::string speeds =
        "(50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, "
        "230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000 "
        "or 4000000)";
    const struct {
        std::vector<std::string> args;
        std::string why;
    } refused[] = {
        {{"--bogus"}, "zrvupdate: unknown option --bogus"},
        {{"--bogus=3"}, "zrvupdate: unknown option --bogus"},
        {{"-x"}, "zrvupdate: unknown option -x"},
        {{"-rx"}, "zrvupdate: unknown option -x"},
        {{"-T", "5"}, "zrvupdate: unknown option -T"},  // long options have no made-up letters
        {{"--ver"}, "zrvupdate: option --ver is ambiguous (--verbose, --version)"},
        {{"-s"}, "zrvupdate: option -s needs a value"},
        {{"a.qor", "--speed"}, "zrvupdate: option --speed needs a value"},
        {{"--recover=1"}, "zrvupdate: option --recover takes no value"},
        {{"--yes=1"}, "zrvupdate: option --yes takes no value"},
        {{"-s", "9601"}, "zrvupdate: --speed: '9601' is not a supported speed " + speeds},
        {{"-s12x"}, "zrvupdate: --speed: '12x' is not a supported speed " + speeds},
        {{"--parity=evens"}, "zrvupdate: --parity: 'evens' is not a parity (none, even or odd)"},
        {{"--timeout", "soon"}, "zrvupdate: --timeout: 'soon' is not a number"},
        {{"--timeout", "0"}, "zrvupdate: --timeout: the time-out must be above 0 seconds"},
        {{"--timeout", "-1"}, "zrvupdate: --timeout: -1 is not between 0 and 1e+06"},
        {{"--timeout", "1e400"}, "zrvupdate: --timeout: '1e400' is not a number"},
        {{"--timeout", "inf"}, "zrvupdate: --timeout: 'inf' is not a number"},
        {{"--all", "--jobs", "0"}, "zrvupdate: --jobs: 0 is not between 1 and 100000"},
        {{"--all", "--jobs", "99999999999999999999"}, "zrvupdate: --jobs: '99999999999999999999' is not a whole number"},
        {{"--all", "--canary", "two"}, "zrvupdate: --canary: 'two' is not a whole number"},
        {{"--all", "--canary", ""}, "zrvupdate: --canary: '' is not a whole number"},
        {{"--all", "--report", "out.txt"},
         "zrvupdate: --report: a report is JSON or CSV, chosen by the file's extension (.json, .csv), not 'out.txt'"},
        {{"--jobs", "2"}, "zrvupdate: --jobs and --canary go with --all"},
        {{"--report", "r.csv"}, "zrvupdate: --report and --metrics go with --all or --query"},
        {{"--query", "--metrics", "m.txt"},
         "zrvupdate: --metrics: metrics go to a file ending in .prom (the only files node_exporter's textfile "
         "collector reads), not 'm.txt'"},
        {{"--probe", "h:1"}, "zrvupdate: --probe goes with --list-ports"},
        // A device server's port number that a resolver would wrap (to another server's port) or refuse.
        {{"--all", "--port", "rfc2217://site:112847"},
         "zrvupdate: --port: 'rfc2217://site:112847': the port number 112847 is above 65535"},
        {{"-t", "tcp://site:0"}, "zrvupdate: --port: 'tcp://site:0': the port number 0 names no port (1 to 65535)"},
        {{"--port=tcp://site"}, "zrvupdate: --port: 'tcp://site': no port number after the host (HOST:PORT)"},
        // One payload a run: a second is refused with both named, never taken over the first.
        {{"a.qor", "b.qor"}, "zrvupdate: two payloads given, 'a.qor' and 'b.qor': the upgrade takes one"},
        {{"-y", "a.qor", "--", "b\x1b[2J.qor"},
         "zrvupdate: two payloads given, 'a.qor' and 'b\\x1b[2J.qor': the upgrade takes one"},
        {{"a.qor", "rfc2217://site:2001"},
         "zrvupdate: 'rfc2217://site:2001' names a port or device, not a payload file: a port is named with --port"},
        {{"tcp://10.0.0.5:4001"},
         "zrvupdate: 'tcp://10.0.0.5:4001' names a port or device, not a payload file: a port is named with --port"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.args.front());
        const Parsed p = linuxRules(row.args);
        EXPECT_EQ(p.result.action, CommandLineAction::UsageError);
        EXPECT_EQ(p.result.message, row.why);
    }
    // Abbreviations that fit one option only are that option; an empty operand names nothing.
    const Parsed abbreviated = linuxRules({"--spe", "19200", "--verb", "", "b.qor"});
    EXPECT_EQ(abbreviated.result.action, CommandLineAction::Run);
    EXPECT_EQ(abbreviated.settings.speed, 19200u);
    EXPECT_TRUE(abbreviated.options.verbose);
    EXPECT_EQ(abbreviated.options.payloadPath, "b.qor");
}

// The help is the table's: it lists exactly the options the parser takes, in its order, each line
// within 79 columns; the texts around them (payload types, exit statuses) stay.
TEST(LinuxCommandLine, HelpListsEveryOption) {
    UpgradeSettings settings;
    CommandLineOptions options;
    const std::string help = terminalOptionTable("zrvupdate", "", settings, options).help();
    std::vector<std::string> listed;
    for (size_t start = 0, end; start < help.size(); start = end + 1) {
        end = help.find('\n', start);
        const std::string line = help.substr(start, end - start);
        const bool option = line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0;
        if (option) {
            const size_t name = line.find("--") + 2;
            listed.push_back(line.substr(name, line.find(' ', name) - name));
        }
        if (option || line.rfind(std::string(26, ' '), 0) == 0) {
            EXPECT_LE(line.size(), 79u) << line;
        }
    }
    const std::vector<std::string> expected = {"port",    "speed",      "parity", "recover", "yes",  "force",
                                               "timeout", "all",        "query",  "ports-from", "jobs", "canary",
                                               "report",  "metrics", "json",       "verbose", "convert", "trust",
                                               "allow-unsigned", "info", "outcomes", "list-ports", "probe", "version", "help"};
    EXPECT_EQ(listed, expected);
    for (const std::string& name : listed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(linuxRules({"--" + name}).result.message.find("unknown option"), std::string::npos);
    }
    EXPECT_NE(help.find("\n  -t, --port DEVICE       use this serial device only"), std::string::npos);
    EXPECT_NE(help.find("\n      --all               upgrade every clock"), std::string::npos);
    EXPECT_NE(help.find("\n  .qor  "), std::string::npos);
    EXPECT_NE(help.find("\n  5    no clock answered"), std::string::npos);
}

// One table gives the parser and the help: every row is taken by its names and listed once, with
// --version and --help the table's own.
TEST(OptionTable, ParsesFromTheTableThatPrintsTheHelp) {
    // The rows below write into these variables by reference, so they are declared before the
    // table and must outlive its use.
    long count = 0;
    double delay = 0;
    bool quiet = false;
    std::string name, mode;
    // A row gives a heading, a letter or 0 for none, the long name, the value's name, the help
    // text and the action that takes the value. An empty heading keeps the row in the group above,
    // and an empty value name makes it a flag.
    const OptionTable table(
        "prog", "Usage: prog [OPTION]... FILE\n",
        {{"Options:", 'n', "count", "N", "how many", [&](const std::string& v) { return parseWhole(v, 1, 10, count); }},
         {"", 0, "delay", "S", "how long\nin seconds", [&](const std::string& v) { return parseReal(v, 0, 5, delay); }},
         {"", 'q', "quiet", "", "say less", optionFlag(quiet)},
         {"More:", 0, "name", "TEXT", "a name", optionText(name)},
         {"", 0, "mode", "M",
          "a text too long for one line of the help, which the table breaks at the spaces before the width",
          optionText(mode)},
         {"", 0, "mode-of-a-long-name", "VALUE", "its text below it", optionText(mode)}},
        "prog 2.5", "Exit status: 0 or 2\n");
    // Texts line up at column 26. The row of --mode breaks after "which the", at 77 columns,
    // because " table" would bring it to 83. An option too wide for its column puts its text on
    // the next line, and a newline inside a text breaks it there. The table's own two rows join
    // the last group, before the closing text.
    EXPECT_EQ(table.help(),
              "Usage: prog [OPTION]... FILE\n"
              "\n"
              "Options:\n"
              "  -n, --count N           how many\n"
              "      --delay S           how long\n"
              "                          in seconds\n"
              "  -q, --quiet             say less\n"
              "\n"
              "More:\n"
              "      --name TEXT         a name\n"
              "      --mode M            a text too long for one line of the help, which the\n"
              "                          table breaks at the spaces before the width\n"
              "      --mode-of-a-long-name VALUE\n"
              "                          its text below it\n"
              "  -V, --version           print the version and exit\n"
              "  -h, --help              print this help and exit\n"
              "\n"
              "Exit status: 0 or 2\n");
    const auto run = [&](std::vector<std::string> words, std::vector<std::string>* operands = nullptr) {
        // The program's name has to go in before the pointers are collected, since inserting moves
        // the strings and would leave earlier pointers stale.
        words.insert(words.begin(), "prog");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        // The closing null pointer is not counted: the count passed to parse is words.size(), the
        // name included.
        argv.push_back(nullptr);
        std::vector<std::string> rest;
        const CommandLineResult result = table.parse(static_cast<int>(words.size()), argv.data(), rest);
        if (operands != nullptr) *operands = rest;
        return result;
    };
    std::vector<std::string> operands;
    // An operand doesn't end the options: --name after file.qor is still read. "x y" is one word
    // and keeps its space.
    const CommandLineResult taken = run({"-n", "3", "--delay=0.5", "-q", "file.qor", "--name", "x y"}, &operands);
    EXPECT_EQ(taken.action, CommandLineAction::Run);
    EXPECT_EQ(taken.message, "");
    EXPECT_EQ(count, 3);
    EXPECT_DOUBLE_EQ(delay, 0.5);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(name, "x y");
    EXPECT_EQ(operands, std::vector<std::string>{"file.qor"});
    EXPECT_EQ(run({"-V"}).action, CommandLineAction::ShowVersion);
    EXPECT_EQ(run({"--version", "-h"}).action, CommandLineAction::ShowHelp);  // the help first
    // Asking for help does not stop the parse, so a later unknown option still turns the line into
    // a usage error.
    EXPECT_EQ(run({"--help", "--bogus"}).action, CommandLineAction::UsageError);
    // Every refusal is a text naming the option, never an exception.
    const struct {
        // An empty word is a value, refused as '', while a missing word gives "needs a value". In
        // -qn the n is last in its cluster with no word after it, so it lacks one too.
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
        {{"-qn"}, "prog: option -n needs a value"},
        {{"--quiet=yes"}, "prog: option --quiet takes no value"},
        {{"--help=1"}, "prog: option --help takes no value"},
        {{"--bogus"}, "prog: unknown option --bogus"},
        {{"file", "--bogus=1"}, "prog: unknown option --bogus"},
        {{"-x"}, "prog: unknown option -x"},
        {{"-qx"}, "prog: unknown option -x"},
        {{"--mod", "x"}, "prog: option --mod is ambiguous (--mode, --mode-of-a-long-name)"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.words.front());
        const CommandLineResult result = run(row.words);
        EXPECT_EQ(result.action, CommandLineAction::UsageError);
        EXPECT_EQ(result.message, row.why);
    }
}
