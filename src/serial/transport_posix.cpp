#include "serial/transport.h"
#include <climits>
#include <cstdlib>
#include <map>
#include "base/text.h"
#include "serial/comm_device_network.h"
#include "serial/comm_device_posix.h"

int portDescriptors(std::string_view name) {
    if (hasNetworkScheme(name)) return NetworkCommDevice::descriptorsHeld + NetworkCommDevice::descriptorsWhileOpening;
    return PosixCommDevice::descriptorsHeld + PosixCommDevice::descriptorsWhileOpening;
}

namespace {

// The device a local port name leads to: its resolved path (a by-id link and the device it names
// are one port).
std::string deviceOf(const std::string& name) {
    char resolved[PATH_MAX];
    return realpath(name.c_str(), resolved) != nullptr ? resolved : name;
}

// What each name of the list leads to, as keys that are one for one device: a local device's
// path, and for a network port every address and port its host resolves to (localhost, 127.1 and
// ::ffff:127.0.0.1 reach one server), or its name when it does not resolve (its open fails then).
// Each host is looked up once, all at once, within the bound of one open's lookup; interrupted is
// set when the interrupt handle ended the lookups.
std::vector<std::vector<std::string>> devicesOf(const std::vector<std::string>& names, WaitHandle interrupt,
                                                bool& interrupted) {
    std::vector<std::vector<std::string>> keys(names.size());
    std::vector<NetworkAddress> hosts;
    std::map<std::pair<std::string, std::string>, size_t> hostIndex;
    std::vector<size_t> hostOf(names.size(), hosts.max_size());
    for (size_t i = 0; i < names.size(); ++i) {
        NetworkAddress address;
        if (!parseNetworkPort(names[i], address)) {
            keys[i] = {deviceOf(names[i])};
            continue;
        }
        const auto [at, added] = hostIndex.emplace(std::pair{address.host, address.port}, hosts.size());
        if (added) hosts.push_back(address);
        hostOf[i] = at->second;
    }
    const std::vector<Resolution> answers = resolveEach(hosts, NetworkCommDevice::defaultConnectSeconds, interrupt);
    for (size_t i = 0; i < names.size(); ++i) {
        if (hostOf[i] >= answers.size()) continue;
        const Resolution& answer = answers[hostOf[i]];
        if (answer.interrupted) interrupted = true;
        keys[i] = answer.endpoints();
        if (keys[i].empty()) keys[i] = {names[i]};
    }
    return keys;
}

}  // namespace

std::string portGivenTwice(const std::vector<std::string>& names, WaitHandle interrupt, bool& interrupted) {
    const std::vector<std::vector<std::string>> keys = devicesOf(names, interrupt, interrupted);
    std::map<std::string, size_t> seen;  // a device: the first name that leads to it
    for (size_t i = 0; i < names.size(); ++i) {
        for (const std::string& key : keys[i]) {
            const auto [at, added] = seen.emplace(key, i);
            if (added || at->second == i) continue;
            const std::string& first = names[at->second];
            if (first == names[i]) return names[i] + " is given twice";
            // Two spellings of one device server's port: what both reach says why.
            const bool network = hasNetworkScheme(names[i]) && key != names[i];
            return first + " and " + names[i] + " are one port" + (network ? " (both reach " + key + ")" : "");
        }
    }
    return {};
}

namespace {
// The port a name asks for: a network port for rfc2217:// and tcp:// names, the local device
// otherwise. Chosen again at every open; the calls in between go to the one chosen.
class RoutedCommDevice final : public CommDevice {
public:
    Status open(const std::u16string& name, const LineSettings& line) override {
        CommDevice& wanted = hasNetworkScheme(utf16ToUtf8(name)) ? static_cast<CommDevice&>(network_) : local_;
        if (&wanted != active_) active_->close();
        active_ = &wanted;
        return active_->open(name, line);
    }
    Status configure(const LineSettings& line) override { return active_->configure(line); }
    void close() override { active_->close(); }
    bool isConfigured() const override { return active_->isConfigured(); }
    bool isReadPending() const override { return active_->isReadPending(); }
    WaitHandle readWaitHandle() const override { return active_->readWaitHandle(); }
    WaitHandle writeWaitHandle() const override { return active_->writeWaitHandle(); }
    WaitHandle startRead(uint8_t* buffer, uint32_t size) override { return active_->startRead(buffer, size); }
    int32_t finishRead() override { return active_->finishRead(); }
    bool write(const uint8_t* bytes, uint32_t count) override { return active_->write(bytes, count); }
    bool sendBreak(std::chrono::milliseconds duration) override { return active_->sendBreak(duration); }
    int32_t finishWrite() override { return active_->finishWrite(); }
    bool setRts(bool on) override { return active_->setRts(on); }
    bool isRtsOn() const override { return active_->isRtsOn(); }
    bool isCtsOn() override { return active_->isCtsOn(); }
    bool isWriteQueueEmpty() const override { return active_->isWriteQueueEmpty(); }
    intptr_t nativeHandle() const override { return active_->nativeHandle(); }
    const Status& lastError() const override { return active_->lastError(); }
    bool gathersReads() const override { return active_->gathersReads(); }
    void setInterruptHandle(WaitHandle handle) override {
        local_.setInterruptHandle(handle);
        network_.setInterruptHandle(handle);
    }

private:
    PosixCommDevice local_;
    NetworkCommDevice network_;
    CommDevice* active_ = &local_;
};
}  // namespace

std::unique_ptr<CommDevice> createCommDevice() { return std::make_unique<RoutedCommDevice>(); }