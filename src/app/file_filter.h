// The filters of the desktop tool's open-file dialog: each a caption and the payload type it
// shows, the pattern made from that type's row of the payload types.
#pragma once
#include <string>
#include <string_view>

struct FileFilter {
    std::u16string_view caption;
    std::string_view extension;  // a type of payloadTypes()
};

// The GPS receiver's S-record image first (the dialog opens on it), then the upgrade archive.
inline constexpr FileFilter fileDialogFilters[] = {
    {u"GPS Receiver Upgrade", "rom"},
    {u"Clock Upgrade", "qor"},
};

// "caption\0*.ext\0..." as the open-file dialog takes it: the string's own terminating NUL ends
// the list. A filter whose type the tool does not take is left out.
std::u16string fileDialogFilter();
