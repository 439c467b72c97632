// Transmit payloads: ordered lists of equal-size blocks with a version label.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TxFile {
public:
    explicit TxFile(int32_t blockSize) : blockSize_(blockSize) {}
    virtual ~TxFile() = default;
    TxFile(const TxFile&) = delete;
    TxFile& operator=(const TxFile&) = delete;

    // Adds a block filled from source (blockSize bytes), or zeroed when source is null.
    uint8_t* append(const uint8_t* source);
    virtual void clear() { blocks_.clear(); }

    int32_t blockSize() const { return blockSize_; }
    size_t count() const { return blocks_.size(); }
    bool empty() const { return blocks_.empty(); }
    const uint8_t* block(size_t index) const { return blocks_[index].data(); }
    uint8_t* block(size_t index) { return blocks_[index].data(); }

    std::string label;

private:
    std::vector<std::vector<uint8_t>> blocks_;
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
