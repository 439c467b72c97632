// Every kind of payload file the tool takes, by its extension (the type of a resource or a
// trailer too): what it holds and the loader that reads it.
#pragma once
#include <span>
#include <string_view>
#include "base/status.h"
#include "payload/bin_file.h"
#include "payload/tx_file.h"

enum class PayloadContent { Archive, Clock, Gps };

struct PayloadType {
    std::string_view extension;
    PayloadContent content;
    std::string_view description;
    Status (*load)(PayloadSet& set, BinFile::Reader* reader);
};

std::span<const PayloadType> payloadTypes();
// The row for an extension or type text (any letter case); null when there is none.
const PayloadType* findPayloadType(std::string_view extension);
// "ext, ext or ext" of the rows holding the given content, for usage texts.
std::string payloadExtensions(PayloadContent content);
