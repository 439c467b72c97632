// Terminal helpers of the front end: typed keys kept from echoing under the live lines, and
// log lines collected from any thread for the main loop to show.
#pragma once
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>
#include "app/terminal/console.h"

// Log lines for the terminal (--verbose): collected from any thread, shown by the main loop
// above the live lines.
class LogLines {
public:
    std::ostream& stream() { return stream_; }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines;
        std::string text = buffer_.str();
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        buffer_.str(text.substr(start));
        buffer_.seekp(0, std::ios::end);
        return lines;
    }

private:
    class Buffer : public std::stringbuf {
    public:
        explicit Buffer(LogLines& owner) : owner_(owner) {}
    protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.buffer_.write(s, n);
            return n;
        }
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.buffer_.put(traits_type::to_char_type(c));
            return c;
        }
    private:
        LogLines& owner_;
    };
    std::mutex mutex_;
    std::ostringstream buffer_;
    Buffer streamBuffer_{*this};
    std::ostream stream_{&streamBuffer_};
};
