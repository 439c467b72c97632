#include "app/option_table.h"
#include <getopt.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
// The column the help texts start at.
constexpr size_t helpColumn = 26;
// getopt_long's value for a long-only option: past every character a short option could be.
constexpr int longOnlyBase = 256;
}  // namespace

OptionApply optionText(std::string& target) {
    return [&target](const std::string& value) {
        target = value;
        return std::string();
    };
}

OptionApply optionFlag(bool& target, bool value) {
    return [&target, value](const std::string&) {
        target = value;
        return std::string();
    };
}

OptionApply optionAppend(std::vector<std::string>& target) {
    return [&target](const std::string& value) {
        target.push_back(value);
        return std::string();
    };
}

OptionTable::OptionTable(std::string program, std::string synopsis, std::vector<OptionRow> rows)
    : program_(std::move(program)), synopsis_(std::move(synopsis)), rows_(std::move(rows)) {}

std::string OptionTable::help() const {
    std::string text = synopsis_;
    for (const OptionRow& row : rows_) {
        if (!row.heading.empty()) text += row.heading + "\n";
        std::string left = "  ";
        if (row.shortName != 0) left += std::string("-") + row.shortName + ", ";
        left += "--" + row.longName;
        if (!row.valueName.empty()) left += " " + row.valueName;
        left += left.size() + 1 < helpColumn ? std::string(helpColumn - left.size(), ' ') : std::string("  ");
        std::string help = row.help;
        for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1 + helpColumn))
            help.insert(at + 1, std::string(helpColumn, ' '));
        text += left + help + "\n";
    }
    return text;
}

std::string OptionTable::parse(int argc, char** argv, std::vector<std::string>& operands) const {
    std::vector<option> longs;
    std::string shorts = ":";  // a leading colon: a missing value is told apart from an unknown option
    for (size_t i = 0; i < rows_.size(); ++i) {
        const OptionRow& row = rows_[i];
        const int hasArg = row.valueName.empty() ? no_argument : required_argument;
        longs.push_back({row.longName.c_str(), hasArg, nullptr, longOnlyBase + static_cast<int>(i)});
        if (row.shortName != 0) shorts += std::string(1, row.shortName) + (hasArg == required_argument ? ":" : "");
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;  // the errors below are ours
    optind = 0;  // a fresh scan, however often this runs
    for (;;) {
        const int previous = optind == 0 ? 1 : optind;
        const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        const char* given = previous < argc ? argv[previous] : "";
        if (c == '?') return program_ + ": unknown option " + given;
        if (c == ':') return program_ + ": option " + given + " needs a value";
        size_t index = rows_.size();
        if (c >= longOnlyBase) index = static_cast<size_t>(c - longOnlyBase);
        else
            for (size_t i = 0; i < rows_.size(); ++i)
                if (rows_[i].shortName == c) index = i;
        if (index >= rows_.size()) return program_ + ": unknown option " + given;
        const OptionRow& row = rows_[index];
        if (const std::string why = row.apply(optarg != nullptr ? optarg : ""); !why.empty())
            return program_ + ": --" + row.longName + ": " + why;
    }
    for (int i = optind; i < argc; ++i) operands.emplace_back(argv[i]);
    return {};
}

std::string parseWhole(const std::string& text, long min, long max, long& out) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE)
        return "'" + text + "' is not a whole number";
    if (value < min || value > max)
        return text + " is not between " + std::to_string(min) + " and " + std::to_string(max);
    out = value;
    return {};
}

namespace {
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
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value))
        return "'" + text + "' is not a number";
    if (value < min || value > max)
        return text + " is not between " + realText(min) + " and " + realText(max);
    out = value;
    return {};
}
