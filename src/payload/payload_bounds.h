// How large a payload can be: what a clock takes, checked before the payload's bytes are read, so
// that a file far too large is refused at once with its size instead of filling memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include "base/status.h"

// The largest payload the tool reads: an image file, an archive, the payload behind a program or
// in its resource, a file chosen on the page. A clock takes at most 46 records of 1 KB (47 KB;
// about 95 KB as ROM image text, some 650 KB as S-records of one data byte a line); a GPS
// receiver's image fills its flash of a few megabytes at most, and 16 MiB of GPS blocks would
// take 25 minutes at 115200 bit/s. A file larger than this is no payload of a clock.
inline constexpr uint64_t maxPayloadBytes = 16u * 1024 * 1024;

// Refuses a payload of size bytes when it is larger than maxPayloadBytes, naming both.
Status payloadSizeAdmitted(uint64_t size);

// A ready GPS image holds its header block and then the 16-byte blocks of the span its header
// names, eight to a block (the gaps in the span hold none). Refuses an image of size bytes that
// is larger than that, naming both; header is its first bytes as stored. A header without the
// image's marker is left to the loader, which refuses it for that.
Status gpsImageSizeAdmitted(const uint8_t* header, size_t headerLength, uint64_t size);
