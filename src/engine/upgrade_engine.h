// The comms thread: scans the ports, identifies the clock and runs the upgrades.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "app/settings.h"
#include "diag/time_value.h"
#include "engine/messages.h"
#include "payload/tx_file.h"
#include "protocol/device_link.h"
#include "serial/port_list.h"

struct EngineState {
    size_t scanCursor = 0;  // index into the PortList
    bool probePending = true;
    bool paused = false;
    bool startRequested = false;
    bool closable = false;
    bool quitAfterExit = false;
    bool gpsFollows = false;
    TimeValue portDeadline;
    TimeValue phaseDeadline;
    TimeValue paceDeadline;
    size_t blockCursor = 0;
    int blockNumber = 0;
    uint32_t progressMax = 0;
};

class UpgradeEngine {
public:
    using Clock = std::function<TimeValue()>;

    UpgradeEngine(CommDevice& port, DeviceLink& link, PayloadSet& payloads, SerialSettings& settings, PortList& ports,
                  Clock clock, UiChannel& ui, EngineWaiter& waiter);

    // The thread's loop: 0 on an orderly end, -1 when message retrieval fails.
    int run();

    // Recomposes the title and status lines and posts them with the button's state.
    void refreshStatus();

    EngineState state;
    std::u16string titleText;
    std::u16string statusText;

private:
    void scanOpen(TimeValue now);
    void replyLoop(const uint8_t* data, int32_t count);
    void onReply();
    void identificationDone();
    void handleMessage(uint32_t message);
    void phaseExpired();
    void startUpgrade();
    void reportResult(const char16_t* text);
    void postProgress();
    void postProgressRange();
    void postStatus(const std::u16string& text);
    void postButtonText(const char16_t* text);
    void postButtonEnabled(bool enabled);
    void configureFast();
    void configureUser();
    void closeDuringGps();
    TimeValue after(double seconds) { return clock_() + TimeValue(seconds); }

    CommDevice& port_;
    DeviceLink& link_;
    PayloadSet& payloads_;
    SerialSettings& settings_;
    PortList& ports_;
    Clock clock_;
    UiChannel& ui_;
    EngineWaiter& waiter_;
    bool endDecided_ = false;
    uint8_t receive_[1024] = {};
};
