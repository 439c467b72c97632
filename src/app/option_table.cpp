#include "app/option_table.h"
#include <getopt.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include "app/exit_status.h"

namespace {
// The column the help texts start at.
constexpr size_t helpColumn = 26;
constexpr size_t helpWidth = helpTextWidth;
// getopt_long's value for a long-only option: past every character a short option could be.
constexpr int longOnlyBase = 256;
// The rows every table ends with, counted from its end.
constexpr size_t versionFromEnd = 2;
// Must match the order in which the constructor appends the two rows.
constexpr size_t helpFromEnd = 1;

}  // namespace

std::vector<std::string> wrapText(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        const std::string paragraph = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string line;
        size_t at = 0;
        while (at < paragraph.size()) {
            const size_t space = paragraph.find(' ', at);
            const std::string word = paragraph.substr(at, space == std::string::npos ? std::string::npos : space - at);
            at = space == std::string::npos ? paragraph.size() : space + 1;
            if (word.empty()) continue;
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                lines.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        lines.push_back(line);
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// Like the two factories below, this keeps a reference: the target must outlive every copy of the
// handler.
OptionApply optionText(std::string& target) {
    return [&target](const std::string& value) {
        target = value;
        return std::string();
    };
}

// The argument is ignored, as a flag carries none; passing false as value makes an option that
// switches something off.
OptionApply optionFlag(bool& target, bool value) {
    return [&target, value](const std::string&) {
        target = value;
        return std::string();
    };
}

// For options that may be repeated: values gather in the order given, where optionText keeps the
// last.
OptionApply optionAppend(std::vector<std::string>& target) {
    return [&target](const std::string& value) {
        target.push_back(value);
        return std::string();
    };
}

OptionTable::OptionTable(std::string program, std::string synopsis, std::vector<OptionRow> rows, std::string version,
                         std::string epilogue)
    : program_(std::move(program)),
      synopsis_(std::move(synopsis)),
      rows_(std::move(rows)),
      version_(std::move(version)),
      epilogue_(std::move(epilogue)) {
    // Taken by parse itself (apply left empty).
    rows_.push_back({"", 'V', "version", "", "print the version and exit", {}});
    // Help must stay the last row and version the one before it: parse knows both by their
    // distance from the end, and calling their empty handlers would throw.
    rows_.push_back({"", 'h', "help", "", "print this help and exit", {}});
}

std::string OptionTable::help() const {
    std::string text = synopsis_;
    for (const OptionRow& row : rows_) {
        if (!row.heading.empty()) {
            // A blank line before each group (the synopsis may end with one already).
            if (!text.empty() && (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0)) text += "\n";
            text += row.heading + "\n";
        }
        // Long names line up whether or not a short name stands before them.
        std::string left = row.shortName != 0 ? std::string("  -") + row.shortName + ", " : std::string(6, ' ');
        left += "--" + row.longName;
        if (!row.valueName.empty()) left += " " + row.valueName;
        if (left.size() + 2 <= helpColumn) left.resize(helpColumn, ' ');
        else left += "\n" + std::string(helpColumn, ' ');
        const std::vector<std::string> lines = wrapText(row.help, helpWidth - helpColumn);
        text += left;
        for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? std::string(helpColumn, ' ') : "") + lines[i] + "\n";
    }
    if (!epilogue_.empty()) text += "\n" + epilogue_;
    return text;
}

// Uses getopt's global state, so two parses must not run at the same time. Handlers run as their
// options are met, so those before a refused option have already taken effect.
CommandLineResult OptionTable::parse(int argc, char** argv, std::vector<std::string>& operands) const {
    std::vector<option> longs;
    std::string shorts = ":";  // a leading colon: a missing value is told apart from an unknown option
    for (size_t i = 0; i < rows_.size(); ++i) {
        const OptionRow& row = rows_[i];
        const int hasArg = row.valueName.empty() ? no_argument : required_argument;
        // A row's index travels in the value: row 3 returns 256 + 3 = 259, even when it also has a
        // short letter. The name pointers belong to rows_, which must not change during the scan.
        longs.push_back({row.longName.c_str(), hasArg, nullptr, longOnlyBase + static_cast<int>(i)});
        if (row.shortName != 0) shorts += std::string(1, row.shortName) + (hasArg == required_argument ? ":" : "");
    }
    // getopt_long finds the end of its table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    bool showHelp = false, showVersion = false;
    opterr = 0;  // the errors below are ours
    optind = 0;  // a fresh scan, however often this runs
    for (;;) {
        // Cleared so that the error branch cannot read a value left by an earlier turn.
        optopt = 0;
        const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            // A short option: optopt is its letter. A long one: the argument just passed over,
            // and optopt the row's value when the name matched a row.
            if (optopt != 0 && optopt < longOnlyBase) {
                const std::string name = std::string("-") + static_cast<char>(optopt);
                return refusal(c == ':' ? "option " + name + " needs a value" : "unknown option " + name);
            }
            const std::string given = optind >= 1 && optind <= argc ? argv[optind - 1] : "";
            // Cuts off an attached value, so "--sped=9600" is reported as "--sped".
            const std::string name = given.substr(0, given.find('='));
            // The name was recognised, so the fault lies in the value: a flag was given one
            // ("--yes=1"), or an option that needs one came last without it.
            if (optopt >= longOnlyBase && static_cast<size_t>(optopt - longOnlyBase) < rows_.size()) {
                const OptionRow& row = rows_[static_cast<size_t>(optopt - longOnlyBase)];
                return refusal("option --" + row.longName + (row.valueName.empty() ? " takes no value" : " needs a value"));
            }
            std::string matches;  // an abbreviation that fits several names
            size_t count = 0;
            // Lists the rows that begin with the given text: "--ver" fits both --verbose and
            // --version. The size test keeps a bare "--" from matching every row.
            for (const OptionRow& row : rows_)
                if (name.size() > 2 && row.longName.compare(0, name.size() - 2, name, 2) == 0) {
                    matches += (count++ > 0 ? ", --" : "--") + row.longName;
                }
            if (count > 1) return refusal("option " + name + " is ambiguous (" + matches + ")");
            return refusal("unknown option " + name);
        }
        // The row count stands for "not found" until a row matches.
        size_t index = rows_.size();
        if (c >= longOnlyBase) index = static_cast<size_t>(c - longOnlyBase);
        else
            for (size_t i = 0; i < rows_.size(); ++i)
                if (rows_[i].shortName == c) index = i;
        if (index >= rows_.size()) return refusal("unknown option " + std::string(1, static_cast<char>(c)));
        const OptionRow& row = rows_[index];
        // Only noted here, so the scan goes on and a bad option after --help is still refused.
        // Given both, help wins.
        if (index == rows_.size() - versionFromEnd) showVersion = true;
        else if (index == rows_.size() - helpFromEnd) showHelp = true;
        else if (const std::string why = row.apply(optarg != nullptr ? optarg : ""); !why.empty())
            return refusal("--" + row.longName + ": " + why);
    }
    // getopt_long has by now moved the operands behind the options, unless POSIXLY_CORRECT made it
    // stop at the first operand.
    for (int i = optind; i < argc; ++i) operands.emplace_back(argv[i]);
    if (showHelp) return {CommandLineAction::ShowHelp, {}};
    if (showVersion) return {CommandLineAction::ShowVersion, {}};
    return {};
}

CommandLineResult OptionTable::parse(const std::vector<std::string>& args, std::vector<std::string>& operands) const {
    // A copy, because getopt_long wants writable pointers and reorders them. All words must be in
    // place before the pointers are taken, as a growing vector would move the strings.
    std::vector<std::string> words = args;
    words.insert(words.begin(), program_);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The count leaves out the closing null pointer, as main's argc does.
    return parse(static_cast<int>(words.size()), argv.data(), operands);
}

CommandLineResult OptionTable::refusal(const std::string& why) const {
    return {CommandLineAction::UsageError, program_ + ": " + why};
}

// A value is the status to exit with; nullopt tells the caller to go on.
std::optional<int> OptionTable::conclude(const CommandLineResult& result) const {
    switch (result.action) {
        case CommandLineAction::ShowHelp: std::cout << help() << std::flush; return 0;
        case CommandLineAction::ShowVersion: std::cout << version_ << "\n" << std::flush; return 0;
        case CommandLineAction::UsageError:
            std::cerr << result.message << "\nTry '" << program_ << " --help' for more information.\n";
            return exit_status::usage;
        case CommandLineAction::Run: break;
    }
    return std::nullopt;
}

// The dereference holds because refusal makes a UsageError, for which conclude returns a status.
int OptionTable::refuse(const std::string& why) const { return *conclude(refusal(why)); }

// Returns an empty string on success, else the reason, and writes out only on success. For --jobs,
// "0" gives "0 is not between 1 and 100000".
std::string parseWhole(const std::string& text, long min, long max, long& out) {
    // strtol sets errno on overflow but never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use; comparing end with the text's end refuses
    // "12x".
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE)
        return "'" + text + "' is not a whole number";
    if (value < min || value > max)
        return text + " is not between " + std::to_string(min) + " and " + std::to_string(max);
    out = value;
    return {};
}

namespace {
// "%g" keeps the limits short: 1e6 prints as "1e+06", where std::to_string would add six decimals.
std::string realText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
}  // namespace

std::string parseReal(const std::string& text, double min, double max, double& out) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan". A NaN would slip through the range check below, since
    // both comparisons with it are false.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value))
        return "'" + text + "' is not a number";
    if (value < min || value > max)
        return text + " is not between " + realText(min) + " and " + realText(max);
    out = value;
    return {};
}
