#include <fstream>
#include <iostream>
#include "diag/log.h"
#include "diag/log_file.h"

std::unique_ptr<std::ostream> openLogFile(const std::string& name, std::string& actualName) {
    actualName = name;
    auto file = std::make_unique<std::ofstream>(name, std::ios::out | std::ios::trunc);
    if (!file->is_open()) return nullptr;
    return file;
}

namespace {
bool readerLinesInLog = false;  // set once at the start, before any thread runs
}  // namespace

std::ostream& readerDiagnostics() { return readerLinesInLog ? debugLog : std::cerr; }

void keepReaderDiagnosticsInLog() { readerLinesInLog = true; }
