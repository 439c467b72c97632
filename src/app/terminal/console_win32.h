// Windows: text written to standard output whole, the way every line of the front end goes out.
#pragma once
#include <string>

// Writes UTF-8 text at once: to a console as UTF-16 (WriteConsoleW, so that an escape sequence
// or a character is never split between writes), to a pipe or a file as it stands. Thread-safe.
void writeStandardOutput(const std::string& text);
