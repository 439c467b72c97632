// A sparse byte image cut into equal blocks, keyed by block index; and the text image parsers.
#pragma once
#include "base/status.h"
#include <cstdint>
#include <map>
#include <vector>
#include "payload/bin_file.h"

class BlockMap {
public:
    BlockMap(uint32_t blockSize, uint8_t fill) : blockSize_(blockSize), fill_(fill) {}

    void write(uint32_t address, const uint8_t* bytes, uint32_t count);
    void clear() { blocks_.clear(); }

    uint32_t blockSize() const { return blockSize_; }
    uint8_t fill() const { return fill_; }
    size_t count() const { return blocks_.size(); }
    bool empty() const { return blocks_.empty(); }
    uint32_t firstIndex() const { return blocks_.begin()->first; }
    uint32_t lastIndex() const { return blocks_.rbegin()->first; }
    const std::map<uint32_t, std::vector<uint8_t>>& blocks() const { return blocks_; }

private:
    uint32_t blockSize_;
    uint8_t fill_;
    std::map<uint32_t, std::vector<uint8_t>> blocks_;
};

// Value of `digits` hex digits; throws BinFile::DecodeException on any other character.
uint32_t hexValue(const char* text, int digits);

// ROM image text -> map (block size 1024). Returns the bytes of the record lines, 0 on error.
uint32_t parseRomImage(BlockMap& map, BinFile::Reader* reader);
// Motorola S-records -> map; fails at the first malformed line, naming it.
Status parseSRecords(BlockMap& map, BinFile::Reader* reader);
