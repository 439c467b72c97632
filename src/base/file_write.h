// Writing a file whole, the careful way: a reader never sees half of it, and a folder that other
// users can write into cannot turn the write against another file.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include "base/status.h"

// Writes BYTES as the whole of the file PATH. On POSIX through a temporary file made new
// (mkstemp) in PATH's own folder, written, flushed to the disk and renamed over PATH: a link or a
// file planted under PATH is replaced, never followed or opened, and the result is a new file of
// this process with MODE (by default 0666 less the umask, as a plain create gives). On failure
// (a full disk, a missing folder, no permission) nothing is left under the temporary name and PATH
// is as it was; the message names the file and the system's reason.
Status writeFileWhole(const std::string& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);
