// Windows: text written to standard output whole, the way every line of the front end goes out,
// and the echo of what is typed at the console.
#pragma once
#include <string>

// Writes UTF-8 text at once: to a console as UTF-16 (WriteConsoleW, so that an escape sequence
// or a character is never split between writes), to a pipe or a file as it stands. Thread-safe.
void writeStandardOutput(const std::string& text);

// Whether the keyboard's reader echoes what is typed (KeyEcho turns it off under the live lines):
// it reads the console's key events and echoes them itself, where the cursor is then (the
// console's own line editing would echo where the read began, before the question was written).
bool keyEchoOn();
