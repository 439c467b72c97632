// A program's options from one table: getopt_long parses them and the same rows print --help,
// so the help never lists an option the parser does not take, nor the other way round.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct OptionRow {
    std::string heading;    // a line printed before this row when not empty ("Faults:")
    char shortName = 0;     // 0: a long name only
    std::string longName;   // without the dashes
    std::string valueName;  // empty: the option takes no value
    std::string help;       // "\n" starts a continuation line
    // Takes the option (with its value); why the value is refused, empty when taken (the table
    // puts the program and the option before it).
    std::function<std::string(const std::string& value)> apply;  // an OptionApply
};

using OptionApply = std::function<std::string(const std::string& value)>;
// Setters for the rows: the value as it stands, a flag set (to value), the value appended.
OptionApply optionText(std::string& target);
OptionApply optionFlag(bool& target, bool value = true);
OptionApply optionAppend(std::vector<std::string>& target);

class OptionTable {
public:
    OptionTable(std::string program, std::string synopsis, std::vector<OptionRow> rows);

    // The synopsis, then a line per row (and its continuations), the help at a fixed column.
    std::string help() const;
    // Takes the options of argv in order; the other arguments go to operands. An error text
    // ("PROGRAM: ...") for the first option that is unknown, lacks its value or refuses it.
    std::string parse(int argc, char** argv, std::vector<std::string>& operands) const;

private:
    std::string program_;
    std::string synopsis_;
    std::vector<OptionRow> rows_;
};

// Numbers in option values: the whole text must be the number, within [min, max]; why the value
// is refused otherwise (never an exception).
std::string parseWhole(const std::string& text, long min, long max, long& out);
std::string parseReal(const std::string& text, double min, double max, double& out);
