// The platform's part of the diagnostic log: how the log file is opened, and where the payload
// readers' own diagnostic lines go.
#pragma once
#include <memory>
#include <ostream>
#include <string>
#include "diag/log.h"

// Opens the log file of this run by its UTF-8 name, empty from here on; null when it cannot be
// opened. On Windows the file is simply created afresh. On POSIX the file is locked (an advisory
// lock, held until the stream is destroyed) before it is emptied: one that another running tool
// holds is never touched, and this run logs to the first free one of NAME-2.EXT, NAME-3.EXT...,
// saying so on standard error. actualName receives the name used.
std::unique_ptr<std::ostream> openLogFile(const std::string& name, std::string& actualName);

// Where the payload readers write their diagnostic lines ("bad archive 6", "versionLen 5"): the
// log on POSIX, where standard error is the user's terminal; standard error on Windows, whose
// desktop tool has no console to show it on.
std::ostream& readerDiagnostics();
// From here on those lines go to the log on Windows too: for a console program, whose standard
// error is the user's console (the lines are shown with --verbose, as every log line is).
void keepReaderDiagnosticsInLog();

// One diagnostic line of a payload reader, stamped where it goes to the log.
template <typename... Parts>
void readerLine(const Parts&... parts) {
    static const std::string noTag;
    std::ostream& out = readerDiagnostics();
    logLineTo(out, &out == &debugLog ? threadLogTag() : noTag, parts...);
}
