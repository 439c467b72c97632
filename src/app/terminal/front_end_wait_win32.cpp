#include "app/terminal/front_end_wait.h"
#include <windows.h>
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include "app/terminal/console.h"
#include "app/terminal/console_win32.h"
#include "app/terminal/port_run.h"
#include "app/terminal/ui_mailbox.h"
#include "base/text.h"

namespace {

// How long a console being closed (or the user logging off) waits for the run to write its
// files: Windows ends the process 5 s after it asked, and the run needs a moment to end first.
constexpr DWORD closeGraceMs = 4500;
// What the reader of a pipe asks for at once: a typed line is far shorter.
constexpr DWORD keyChunk = 256;
// The console's input events taken at once: more than a person types between two looks.
constexpr DWORD keyEvents = 64;

// The front end's one wake-up: a manual-reset event that every mailbox, the keyboard and
// Ctrl-C set, and the front end's wait resets before it looks at what woke it.
HANDLE wakeEvent() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// Standard input as lines, read on a thread of its own for the whole process: a console's
// ReadConsoleInputW and a pipe's ReadFile block, and Wine's pipes do not say whether bytes wait
// (PeekNamedPipe fails there). Each line, and the end of input, sets the front end's wake-up
// and the reader's own event.
class KeyReader {
public:
    static KeyReader& instance() {
        static KeyReader* reader = new KeyReader;  // its thread outlives main's end: never destroyed
        return *reader;
    }
    // Lines waiting, or the end.
    bool ready() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !lines_.empty() || ended_;
    }
    // The lines read so far; ended tells whether the input has ended (after these).
    std::vector<std::string> take(bool& ended) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines(lines_.begin(), lines_.end());
        lines_.clear();
        ended = ended_;
        ResetEvent(event_);
        return lines;
    }
    HANDLE event() const { return event_; }

private:
    KeyReader() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        std::thread([this] { read(); }).detach();
    }
    void read() {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        if (GetConsoleMode(input, &mode) != 0) return readConsole(input);
        std::string typed;
        for (std::string chunk; readChunk(input, chunk);) {
            typed += chunk;
            for (size_t end; (end = typed.find('\n')) != std::string::npos;) {
                std::string line = typed.substr(0, end);
                typed.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                add(std::move(line));
            }
        }
        finish();
    }
    // False at the end of input (a pipe's or a file's).
    static bool readChunk(HANDLE input, std::string& chunk) {
        char buffer[keyChunk];
        DWORD n = 0;
        if (ReadFile(input, buffer, keyChunk, &n, nullptr) == 0 || n == 0) return false;
        chunk.assign(buffer, n);
        return true;
    }
    // The console's key events made into lines: the characters typed, Backspace, Enter; Ctrl-Z
    // ends the input. Echoed here while the echo is on.
    void readConsole(HANDLE input) {
        std::u16string typed;
        for (;;) {
            INPUT_RECORD records[keyEvents];
            DWORD n = 0;
            if (ReadConsoleInputW(input, records, keyEvents, &n) == 0) return finish();
            for (DWORD i = 0; i < n; ++i) {
                const INPUT_RECORD& r = records[i];
                if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
                const char16_t c = static_cast<char16_t>(r.Event.KeyEvent.uChar.UnicodeChar);
                for (WORD k = 0; k < std::max<WORD>(r.Event.KeyEvent.wRepeatCount, 1); ++k)
                    if (!onKey(c, typed)) return finish();
            }
        }
    }
    // False at the end of input.
    bool onKey(char16_t c, std::u16string& typed) {
        const bool echo = keyEchoOn();
        if (c == u'\x1a') return false;
        if (c == u'\r') {
            if (echo) writeStandardOutput("\r\n");
            add(utf16ToUtf8(typed));
            typed.clear();
        } else if (c == u'\b') {
            if (typed.empty()) return true;
            typed.pop_back();
            if (!typed.empty() && typed.back() >= 0xD800 && typed.back() < 0xDC00) typed.pop_back();
            if (echo) writeStandardOutput("\b \b");
        } else if (c >= u' ' && c != 0x7F) {
            typed += c;
            // A character beyond the first plane comes as two halves: shown with the second.
            const bool firstHalf = c >= 0xD800 && c < 0xDC00, secondHalf = c >= 0xDC00 && c < 0xE000;
            if (echo && !firstHalf) writeStandardOutput(utf16ToUtf8(typed.substr(typed.size() - (secondHalf ? 2 : 1))));
        }
        return true;
    }
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        SetEvent(event_);
        SetEvent(wakeEvent());
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        SetEvent(event_);
        SetEvent(wakeEvent());
    }

    std::mutex mutex_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    HANDLE event_;
};

// Ctrl-C, Ctrl-Break and the console closed, as SIGINT and SIGTERM are on Linux: noted for the
// start-up and the session while either watches for them; otherwise the system's default (the
// process ends).
std::atomic<bool> startupWatching{false}, sessionWatching{false};
std::atomic<bool> startupRaised{false}, sessionRaised{false};

HANDLE startupEvent() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}
HANDLE runWrittenEvent() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

void raiseStartup() {
    startupRaised = true;
    SetEvent(startupEvent());
}

BOOL WINAPI onConsoleControl(DWORD type) {
    const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (!startupWatching && !sessionWatching && !closing) return FALSE;
    if (startupWatching) raiseStartup();
    if (sessionWatching) sessionRaised = true;
    SetEvent(wakeEvent());
    // A console being closed ends the process once this returns: the run ends and writes its
    // files first (also one that is writing them already), within the time Windows gives.
    if (closing) WaitForSingleObject(runWrittenEvent(), closeGraceMs);
    return TRUE;
}

void watchConsoleControl() {
    static const bool installed = SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
    (void)installed;
}

}  // namespace

void wakeFrontEnd() { SetEvent(wakeEvent()); }

bool waitForFrontEnd(const std::vector<const PortRun*>&, const KeyboardLines& keys, int timeoutMs) {
    const bool reading = keys.fd() >= 0;
    if (reading && KeyReader::instance().ready()) return true;
    WaitForSingleObject(wakeEvent(), static_cast<DWORD>(timeoutMs));
    ResetEvent(wakeEvent());  // what set it is looked at now; a later post sets it again
    return reading && KeyReader::instance().ready();
}

std::vector<std::string> KeyboardLines::read() {
    std::vector<std::string> lines;
    if (!open_) return lines;
    bool ended = false;
    lines = KeyReader::instance().take(ended);
    if (ended) {
        open_ = false;
        ended_ = true;
    }
    return lines;
}

InterruptSignals::InterruptSignals() {
    sessionRaised = false;
    watchConsoleControl();
    sessionWatching = true;
}

InterruptSignals::~InterruptSignals() { sessionWatching = false; }

bool InterruptSignals::raised() { return sessionRaised; }

void InterruptSignals::runWritten() { SetEvent(runWrittenEvent()); }

struct StartupInterrupt::Keys {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread thread;

    ~Keys() { CloseHandle(stop); }
    void read() {
        KeyboardLines keys(true);
        const HANDLE handles[2] = {KeyReader::instance().event(), stop};
        while (!keys.ended()) {
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return;
            for (const std::string& line : keys.read())
                if (line == "q" || line == "Q") raiseStartup();
        }
    }
};

StartupInterrupt::StartupInterrupt() {
    startupRaised = false;
    ResetEvent(startupEvent());
    watchConsoleControl();
    startupWatching = true;
    if (inputIsInteractive()) {
        keys_ = std::make_unique<Keys>();
        keys_->thread = std::thread([k = keys_.get()] { k->read(); });
    }
}

StartupInterrupt::~StartupInterrupt() {
    stopKeys();
    startupWatching = false;
}

WaitHandle StartupInterrupt::handle() const { return {reinterpret_cast<intptr_t>(startupEvent()), 0}; }

bool StartupInterrupt::raised() { return startupRaised; }

void StartupInterrupt::stopKeys() {
    if (!keys_) return;
    SetEvent(keys_->stop);
    keys_->thread.join();
    keys_.reset();
}
