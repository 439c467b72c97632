#include <windows.h>
#include "base/status.h"
#include "base/text.h"

std::string systemErrorText(int code) {
    wchar_t* buffer = nullptr;
    // The system allocates the text and stores its address through the cast pointer, so LocalFree
    // has to release it. Inserts are ignored because no arguments are passed for placeholders such
    // as %1.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::u16string text;
    if (n > 0 && buffer != nullptr) text.assign(reinterpret_cast<const char16_t*>(buffer), n);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) text.pop_back();
    // Reached when the system has no text for the number, so the caller still gets something to
    // show.
    if (text.empty()) return "error " + std::to_string(code);
    return utf16ToUtf8(text);
}

int lastSystemError() { return static_cast<int>(GetLastError()); }

ErrorKind systemErrorKind(int code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return ErrorKind::AccessDenied;
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES: return ErrorKind::NoResources;
        default: return ErrorKind::Io;
    }
}
