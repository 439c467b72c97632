// The trailer behind an executable that carries a payload: "qorvil[LENGTH,TYPE[,CAPTION]]" in
// the file's last 1024 bytes, the payload's LENGTH bytes just before the tag.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct Trailer {
    uint32_t tagOffset = 0;  // file offset of "qorvil["
    uint32_t length = 0;
    std::string type;
    std::optional<std::string> caption;
};
// Where a trailer ends in an executable of fileSize bytes: before an Authenticode certificate
// table (and the zero bytes that align it) when the file has one, else at the end.
int64_t trailerSearchEnd(std::FILE* file, int64_t fileSize);
// Scans the last 1024 bytes of a file of fileSize bytes for the trailer.
bool scanTrailer(const uint8_t* tail, uint32_t fileSize, Trailer& trailer);
