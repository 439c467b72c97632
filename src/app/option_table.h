// A program's options from one table: getopt_long parses them and the same rows print --help,
// so the help never lists an option the parser does not take, nor the other way round. Every
// table also has -V/--version and -h/--help, and prints what they ask for.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a command line asks the program to do.
enum class CommandLineAction { Run, ShowVersion, ShowHelp, UsageError };

struct CommandLineResult {
    CommandLineAction action = CommandLineAction::Run;
    std::string message;  // the usage error
};

// Takes the option (with its value); why the value is refused, empty when taken (the table
// puts the program and the option before it).
using OptionApply = std::function<std::string(const std::string& value)>;

struct OptionRow {
    std::string heading;    // a line printed before this row when not empty ("Faults:")
    char shortName = 0;     // 0: a long name only
    std::string longName;   // without the dashes
    std::string valueName;  // empty: the option takes no value
    std::string help;       // wrapped to the width of the help; "\n" starts a new line
    OptionApply apply;
};

// Setters for the rows: the value as it stands, a flag set (to value), the value appended.
OptionApply optionText(std::string& target);
OptionApply optionFlag(bool& target, bool value = true);
OptionApply optionAppend(std::vector<std::string>& target);

class OptionTable {
public:
    // program: the name usage errors start with; synopsis: the help's text before the options
    // (ending with a blank line); version: what --version prints; epilogue: the help's text after
    // the options.
    OptionTable(std::string program, std::string synopsis, std::vector<OptionRow> rows, std::string version,
                std::string epilogue = {});

    // The synopsis, a line per row (the help at a fixed column, wrapped), the epilogue.
    std::string help() const;
    const std::string& program() const { return program_; }

    // Takes the options of argv in order; the other arguments go to operands. A UsageError
    // ("PROGRAM: ...") for the first option that is unknown, lacks its value, has a value it does
    // not take, or refuses its value; else ShowHelp or ShowVersion when asked (help first), else Run.
    CommandLineResult parse(int argc, char** argv, std::vector<std::string>& operands) const;
    // The same for the arguments after the program's name.
    CommandLineResult parse(const std::vector<std::string>& args, std::vector<std::string>& operands) const;

    // A usage error found after the parse (options that do not go together): "PROGRAM: why".
    CommandLineResult refusal(const std::string& why) const;
    // What main does with a result: the help or the version on standard output (status 0), or
    // the usage error and a hint at --help on standard error (status 2); nothing for Run.
    std::optional<int> conclude(const CommandLineResult& result) const;
    // conclude(refusal(why)).
    int refuse(const std::string& why) const;

private:
    std::string program_;
    std::string synopsis_;
    std::vector<OptionRow> rows_;  // the program's, then --version and --help
    std::string version_;
    std::string epilogue_;
};

// The width the help is wrapped to (an 80-column terminal).
inline constexpr size_t helpTextWidth = 79;
// text in lines of at most width characters, broken at spaces (a longer word stands alone);
// "\n" in text starts a new line.
std::vector<std::string> wrapText(const std::string& text, size_t width);

// Numbers in option values: the whole text must be the number, within [min, max]; why the value
// is refused otherwise (never an exception).
std::string parseWhole(const std::string& text, long min, long max, long& out);
std::string parseReal(const std::string& text, double min, double max, double& out);
