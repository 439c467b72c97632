// The engine's wait in the browser. The page has one thread: the engine's loop runs on it and
// its wait hands the thread back to the browser (Asyncify unwinds the loop and rewinds it when
// the wait's promise settles), so the port's streams, the timers and the page's clicks run in
// between. The handles name the page's own signals (ZrvWeb in web_serial.js): the port's
// received bytes, its write in flight, its break timer. Thread messages queue in the page, which
// posts them from its buttons without calling into the module.
#include <emscripten.h>
#include "engine/thread_mailbox.h"

namespace {

// Which watched handle is signalled now: 0 or 1, 2 for a waiting message, -1 for none.
EM_JS(int, zrv_wait_ready, (int h0, int e0, int h1, int e1), { return ZrvWeb.ready(h0, e0, h1, e1); });
// The same after waiting at most ms milliseconds for one of them; 3 when the time ran out.
EM_ASYNC_JS(int, zrv_wait_async, (int h0, int e0, int h1, int e1, double ms), {
    return await ZrvWeb.waitFor(h0, e0, h1, e1, ms);
});
EM_JS(int, zrv_take_message, (), { return ZrvWeb.takeMessage(); });
EM_JS(void, zrv_post_message, (int message), { ZrvWeb.post(message); });

class WebThreadMailbox final : public ThreadMailbox {
public:
    bool post(uint32_t message) override {
        zrv_post_message(static_cast<int>(message));
        return true;
    }

    Result wait(const WaitHandle* handles, int count, TimeValue timeout) override {
        int h[2] = {-1, -1}, e[2] = {0, 0};
        for (int i = 0; i < count && i < 2; ++i) {
            if (!handles[i].valid() || handles[i].events == 0) continue;
            h[i] = static_cast<int>(handles[i].value);
            e[i] = handles[i].events;
        }
        int r = zrv_wait_ready(h[0], e[0], h[1], e[1]);
        if (r < 0 && timeout > TimeValue::zero) r = zrv_wait_async(h[0], e[0], h[1], e[1], timeout.seconds() * 1000.0 + timeout.nanoseconds() / 1e6);
        switch (r) {
            case 0: return ReadReady;
            case 1: return WriteReady;
            case 2: return Message;
            default: return Timeout;
        }
    }

    int takeMessage(uint32_t& message) override {
        const int taken = zrv_take_message();
        if (taken < 0) return 0;
        message = static_cast<uint32_t>(taken);
        return 1;
    }
};

}  // namespace

std::unique_ptr<ThreadMailbox> createThreadMailbox() { return std::make_unique<WebThreadMailbox>(); }
