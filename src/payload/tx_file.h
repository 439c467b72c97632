// Transmit payloads: ordered lists of equal-size blocks with a version label.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A copy shares the blocks of its original (they are never changed once loaded): engines that
// run side by side each hold their own TxFile, and one that clears its copy releases only its
// share. The last holder frees the blocks.
class TxFile {
public:
    explicit TxFile(int32_t blockSize) : blockSize_(blockSize) {}
    virtual ~TxFile() = default;
    TxFile(const TxFile&) = default;
    TxFile& operator=(const TxFile&) = default;

    // Adds a block filled from source (blockSize bytes), or zeroed when source is null.
    uint8_t* append(const uint8_t* source);
    virtual void clear() { blocks_.reset(); }

    int32_t blockSize() const { return blockSize_; }
    size_t count() const { return blocks_ ? blocks_->size() : 0; }
    bool empty() const { return count() == 0; }
    const uint8_t* block(size_t index) const { return (*blocks_)[index].data(); }

    std::string label;

private:
    using Blocks = std::vector<std::vector<uint8_t>>;
    std::shared_ptr<Blocks> blocks_;
    int32_t blockSize_;
};

struct PayloadSet {
    TxFile gpsImage{128};
    TxFile xgateImage{1027};
    TxFile nonXgateImage{515};
    std::optional<std::u16string> payloadCaption;

    bool clockLoaded() const { return !xgateImage.empty() || !nonXgateImage.empty(); }
    bool gpsLoaded() const { return !gpsImage.empty(); }
    // Every payload released, labels and caption included.
    void clear() {
        for (TxFile* f : {&gpsImage, &xgateImage, &nonXgateImage}) {
            f->clear();
            f->label.clear();
        }
        payloadCaption.reset();
    }
};

// The program's one PayloadSet.
PayloadSet& payloads();
