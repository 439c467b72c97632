/*
 * Gets the payload's bytes, type and caption from the resources of the running executable, and
 * that executable's path, through Win32 calls. Results are handed over as char16_t or UTF-8 text.
 */
#include <windows.h>
#include "base/text.h"
#include "payload/payload_origin.h"

namespace {
class Win32PayloadOrigin final : public PayloadOrigin {
public:
    bool findResource(Resource& resource) override {
        HMODULE module = GetModuleHandleW(nullptr);
        HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(10000), MAKEINTRESOURCEW(10));  // RT_RCDATA
        if (info == nullptr) return false;
        wchar_t type[30];
        const int typeLength = LoadStringW(module, 10001, type, 30);
        // The type is required, the caption is not: without string 10001 the resource counts as
        // not found.
        if (typeLength <= 0) return false;
        HGLOBAL loaded = LoadResource(module, info);
        if (loaded == nullptr) return false;
        // Points into the loaded module itself, so nothing is copied and nothing has to be freed.
        resource.data = static_cast<const uint8_t*>(LockResource(loaded));
        resource.size = SizeofResource(module, info);
        if (resource.data == nullptr) return false;
        resource.type.assign(reinterpret_cast<const char16_t*>(type), static_cast<size_t>(typeLength));
        wchar_t caption[250];
        const int captionLength = LoadStringW(module, 10002, caption, 250);
        if (captionLength > 0)
            resource.caption = std::u16string(reinterpret_cast<const char16_t*>(caption), static_cast<size_t>(captionLength));
        return true;
    }
    std::string modulePath() override {
        wchar_t path[1024];
        const DWORD n = GetModuleFileNameW(nullptr, path, 1024);
        // A path that does not fit returns the buffer size, 1024, so a truncated path is reported
        // as unknown.
        if (n == 0 || n >= 1024) return {};
        return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path), n));
    }
};
}  // namespace

PayloadOrigin& platformPayloadOrigin() {
    static Win32PayloadOrigin origin;
    return origin;
}
