#include <unistd.h>
#include <climits>
#include "payload/payload_origin.h"

namespace {
// Linux executables carry no resources; the payload rides behind the file.
class PosixPayloadOrigin final : public PayloadOrigin {
public:
    bool findResource(Resource&) override { return false; }
    std::string modulePath() override {
        char buffer[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n <= 0) return {};
        return std::string(buffer, static_cast<size_t>(n));
    }
};
}  // namespace

PayloadOrigin& platformPayloadOrigin() {
    static PosixPayloadOrigin origin;
    return origin;
}
