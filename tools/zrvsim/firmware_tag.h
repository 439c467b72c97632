// The version a simulated firmware image names for itself. A clock runs the version its firmware
// was built as, so the simulated firmware carries that version as text inside the image:
// "ZRV clock firmware F2.30" in a clock image, "ZRV GPS firmware 1.60" in a GPS image. zrvpack
// writes the tag into the images it generates (--demo); the simulator reads it from what it
// received and answers that version once the new firmware runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view clockFirmwareTag = "ZRV clock firmware ";
inline constexpr std::string_view gpsFirmwareTag = "ZRV GPS firmware ";
// Longer than any version label an archive gives its images (its length field is one byte, but
// labels are short texts such as F2.30); a longer run of version characters is no tag.
inline constexpr size_t firmwareVersionMax = 16;

// The tag followed by the version and a NUL, as it is written into an image.
inline std::string firmwareTagText(std::string_view tag, std::string_view version) {
    std::string text(tag);
    text += version;
    text.push_back('\0');
    return text;
}

// The version named after the first tag in data: its letters, digits and dots up to the first
// other byte. Empty when data holds no tag or the version is empty or too long.
inline std::string taggedVersion(const uint8_t* data, size_t size, std::string_view tag) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t at = bytes.find(tag);
    if (at == std::string_view::npos) return {};
    std::string version;
    for (size_t i = at + tag.size(); i < size; ++i) {
        const char c = bytes[i];
        const bool versionChar = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
        if (!versionChar) break;
        if (version.size() == firmwareVersionMax) return {};
        version.push_back(c);
    }
    return version;
}
