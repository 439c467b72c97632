/*
 * Opens the log file through std::ofstream, reporting the requested name even on failure, and
 * routes payload reader lines to std::cerr.
 */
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

std::ostream& readerDiagnostics() { return std::cerr; }
