#include "app/terminal/console.h"
#include <windows.h>
#include <shellapi.h>
#include <atomic>
#include <iostream>
#include <mutex>
#include <streambuf>
#include "app/terminal/console_win32.h"
#include "base/text.h"
#include "diag/log_file.h"

namespace {

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}

// text whole to a standard handle: a console's as UTF-16, anything else's as bytes.
void writeWhole(DWORD which, const std::string& text) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode) != 0) {
        const std::u16string wide = utf8ToUtf16(text);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    for (size_t done = 0; done < text.size();) {
        DWORD written = 0;
        if (WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) == 0 ||
            written == 0)
            return;  // a closed pipe: nothing more reaches the reader
        done += written;
    }
}

// A standard stream that writes its text a whole line at a time (and what is left when
// flushed): the C runtime's stream writes a console one character at a time, which splits
// escape sequences and UTF-8 characters.
class LineBuffer : public std::streambuf {
public:
    explicit LineBuffer(DWORD which) : which_(which) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(outputMutex());
        pending_.append(s, static_cast<size_t>(n));
        writeLines();
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
        std::lock_guard<std::mutex> lock(outputMutex());
        pending_.push_back(traits_type::to_char_type(c));
        if (c == '\n') writeLines();
        return c;
    }
    int sync() override {
        std::lock_guard<std::mutex> lock(outputMutex());
        writeWhole(which_, pending_);
        pending_.clear();
        return 0;
    }

private:
    // Everything up to the last line end, at once.
    void writeLines() {
        const size_t end = pending_.rfind('\n');
        if (end == std::string::npos) return;
        writeWhole(which_, pending_.substr(0, end + 1));
        pending_.erase(0, end + 1);
    }

    DWORD which_;
    std::string pending_;
};

}  // namespace

void writeStandardOutput(const std::string& text) {
    std::cout.flush();
    std::lock_guard<std::mutex> lock(outputMutex());
    writeWhole(STD_OUTPUT_HANDLE, text);
}

void prepareConsole() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    static LineBuffer out(STD_OUTPUT_HANDLE), err(STD_ERROR_HANDLE);
    std::cout.rdbuf(&out);
    std::cerr.rdbuf(&err);
    std::cerr.setf(std::ios::unitbuf);  // as unbuffered as it is elsewhere: each piece written when put
    keepReaderDiagnosticsInLog();  // the user's console shows the run's own lines only
}

std::vector<std::string> programArguments(int, char**) {
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; list != nullptr && i < count; ++i)
        args.push_back(utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(list[i]))));
    if (list != nullptr) LocalFree(list);
    return args;
}

bool inputIsInteractive() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

namespace {
std::atomic<bool> echoing{true};  // as a console starts
}  // namespace

bool keyEchoOn() { return echoing; }

struct KeyEcho::Saved {
    bool echo = true;
};

KeyEcho::KeyEcho(bool manage) {
    if (manage && inputIsInteractive()) saved_ = std::make_unique<Saved>(Saved{echoing});
    set(false);
}

KeyEcho::~KeyEcho() {
    if (saved_) echoing = saved_->echo;
}

void KeyEcho::set(bool on) {
    if (saved_) echoing = on;
}
