// A sparse byte image cut into equal blocks, keyed by block index; and the text image parsers.
#pragma once
#include "base/status.h"
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "payload/bin_file.h"

// What becomes of a block that a write would create: it is made, the bytes meant for it are
// dropped (nothing of it could ever be sent), or the whole image is refused.
enum class BlockAdmission { Keep, Drop, Refuse };
// Asked before a new block is given memory, with its index and the address of the first byte
// written to it. On Refuse it sets why to a text that begins with that address ("at 0x...").
using BlockGate = std::function<BlockAdmission(uint32_t index, uint32_t address, std::string& why)>;

class BlockMap {
public:
    BlockMap(uint32_t blockSize, uint8_t fill, BlockGate gate = {})
        : blockSize_(blockSize), fill_(fill), gate_(std::move(gate)) {}

    // False when the gate refused a block: the write stops there and refusal() says why.
    bool write(uint32_t address, const uint8_t* bytes, uint32_t count);
    void clear() { blocks_.clear(); }

    uint32_t blockSize() const { return blockSize_; }
    uint8_t fill() const { return fill_; }
    size_t count() const { return blocks_.size(); }
    bool empty() const { return blocks_.empty(); }
    uint32_t firstIndex() const { return blocks_.begin()->first; }
    uint32_t lastIndex() const { return blocks_.rbegin()->first; }
    const std::map<uint32_t, std::vector<uint8_t>>& blocks() const { return blocks_; }
    // Why the gate refused a block ("at 0x... ..."); empty while nothing was refused.
    const std::string& refusal() const { return refusal_; }

private:
    uint32_t blockSize_;
    uint8_t fill_;
    BlockGate gate_;
    std::string refusal_;
    std::map<uint32_t, std::vector<uint8_t>> blocks_;
};

// Value of `digits` hex digits; throws BinFile::DecodeException on any other character.
uint32_t hexValue(const char* text, int digits);

// ROM image text -> map (block size 1024). Returns the bytes of the record lines, 0 on error
// (and when the map's gate refused a record: the map's refusal() then says why).
uint32_t parseRomImage(BlockMap& map, BinFile::Reader* reader);
// Motorola S-records -> map; fails at the first malformed line, naming it, or at the first
// record that the map's gate refuses, naming its address.
Status parseSRecords(BlockMap& map, BinFile::Reader* reader);
