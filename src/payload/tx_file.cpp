#include "payload/tx_file.h"
#include <cstring>

uint8_t* TxFile::append(const uint8_t* source) {
    // Blocks shared with a copy are not changed under it: the appending file takes its own list.
    if (!blocks_) blocks_ = std::make_shared<Blocks>();
    else if (blocks_.use_count() > 1) blocks_ = std::make_shared<Blocks>(*blocks_);
    std::vector<uint8_t>& block = blocks_->emplace_back(static_cast<size_t>(blockSize_), uint8_t{0});
    if (source != nullptr) std::memcpy(block.data(), source, block.size());
    return block.data();
}

PayloadSet& payloads() {
    static PayloadSet set;
    return set;
}
