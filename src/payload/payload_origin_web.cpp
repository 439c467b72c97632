#include "payload/payload_origin.h"

namespace {
// A page carries no resources and no file of its own: its payload is fetched or chosen by the
// page and loaded by name.
class WebPayloadOrigin final : public PayloadOrigin {
public:
    bool findResource(Resource&) override { return false; }
    std::string modulePath() override { return {}; }
};
}  // namespace

PayloadOrigin& platformPayloadOrigin() {
    static WebPayloadOrigin origin;
    return origin;
}
