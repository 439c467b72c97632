// The terminal (Linux) or console (Windows) the front end runs in: its arguments, whether a
// person types at it, and the echo of typed keys.
#pragma once
#include <memory>
#include <string>
#include <vector>

// Makes standard output and error ready for the front end's lines (Windows: UTF-8, each line
// written whole); nothing to do on a terminal.
void prepareConsole();
// The program's name and arguments, as UTF-8 (Windows: the command line's own, not the
// C runtime's code-page copy).
std::vector<std::string> programArguments(int argc, char** argv);
// Whether standard input is a terminal or console a person types at.
bool inputIsInteractive();

// Keeps typed keys from echoing while the live lines are drawn (an echoed line end would move
// them down); the settings prompt turns the echo on while it asks. Restored at the end.
class KeyEcho {
public:
    explicit KeyEcho(bool manage);
    ~KeyEcho();
    KeyEcho(const KeyEcho&) = delete;
    KeyEcho& operator=(const KeyEcho&) = delete;
    void set(bool on);

private:
    struct Saved;  // the input's mode as found
    std::unique_ptr<Saved> saved_;
};
