// Where a payload can come from besides a named file: the executable's own resources and
// its own file. One implementation per platform; tests supply their own.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

class PayloadOrigin {
public:
    struct Resource {
        const uint8_t* data = nullptr;  // RCDATA 10000, kept alive by the origin
        uint32_t size = 0;
        std::u16string type;             // string 10001
        std::optional<std::u16string> caption;  // string 10002
    };
    virtual ~PayloadOrigin() = default;
    virtual bool findResource(Resource& resource) = 0;
    // UTF-8 path of the running executable; empty when unknown.
    virtual std::string modulePath() = 0;
};

PayloadOrigin& platformPayloadOrigin();
