// The terminal tool's options: one table parses them into the settings and prints --help (the
// desktop tool keeps its "/" letters, applyCommandLine).
#pragma once
#include <string>
#include <vector>
#include "app/option_table.h"
#include "app/settings.h"

// The table of zrvupdate's options, filling settings and options. program: the name usage errors
// start with; version: what --version prints.
OptionTable terminalOptionTable(std::string program, std::string version, UpgradeSettings& settings,
                                CommandLineOptions& options);

// Parses args (those after the program's name) with that table, the payload being the last
// operand; then refuses options that do not go together.
CommandLineResult applyTerminalCommandLine(const OptionTable& table, const std::vector<std::string>& args,
                                           const UpgradeSettings& settings, CommandLineOptions& options);
