// What reads the table of transports: the router of ports, the checks of port names, the keys
// of the devices names lead to.
#include "serial/transport.h"
#include <algorithm>
#include <map>
#include <utility>
#include "base/text.h"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

size_t rowOf(std::string_view name) { return static_cast<size_t>(&transportOf(name) - transports().data()); }

// The port each row opens with: an index into the distinct ports, rows of one create function
// sharing theirs (the two network transports share one network port).
std::vector<size_t> portOfEachRow() {
    const std::span<const Transport> rows = transports();
    std::vector<size_t> portOf(rows.size());
    size_t distinct = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        portOf[r] = distinct;
        for (size_t earlier = 0; earlier < r && portOf[r] == distinct; ++earlier)
            if (rows[earlier].create == rows[r].create) portOf[r] = portOf[earlier];
        if (portOf[r] == distinct) ++distinct;
    }
    return portOf;
}

// The port a name asks for, by its transport: chosen again at every open; the calls in between go
// to the one chosen.
class RoutedCommDevice final : public CommDevice {
public:
    RoutedCommDevice() {
        portOfRow_ = portOfEachRow();
        for (size_t r = 0; r < portOfRow_.size(); ++r)
            if (portOfRow_[r] == ports_.size()) ports_.push_back(transports()[r].create());
        active_ = ports_[portOfRow_[rowOf("")]].get();  // that of the names of no scheme, until one opens
    }
    Status open(const std::u16string& name, const LineSettings& line) override {
        CommDevice* wanted = ports_[portOfRow_[rowOf(utf16ToUtf8(name))]].get();
        if (wanted != active_) active_->close();
        active_ = wanted;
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
        for (const std::unique_ptr<CommDevice>& port : ports_) port->setInterruptHandle(handle);
    }

private:
    std::vector<size_t> portOfRow_;
    std::vector<std::unique_ptr<CommDevice>> ports_;
    CommDevice* active_ = nullptr;
};

}  // namespace

const Transport& transportOf(std::string_view name) {
    const Transport* unschemed = nullptr;
    for (const Transport& row : transports()) {
        if (row.scheme.empty()) unschemed = &row;
        else if (startsWith(name, row.scheme)) return row;
    }
    return *unschemed;
}

std::string portNameProblem(std::string_view name) { return transportOf(name).problem(name); }

bool isPortListEntry(std::string_view name) {
    return !name.empty() && name.find_first_of(" \t") == std::string_view::npos && transportOf(name).listable(name);
}

std::string portSpellings() {
    const std::span<const Transport> rows = transports();
    std::string text;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) text += r + 1 == rows.size() ? " or " : ", ";
        text += rows[r].spelling;
    }
    return text;
}

int portDescriptors(std::string_view name) { return transportOf(name).descriptors; }

std::vector<std::vector<std::string>> deviceKeys(const std::vector<std::string>& names, WaitHandle interrupt,
                                                 bool& interrupted) {
    // The names of each way of finding keys, in the order of their first name.
    std::vector<std::pair<DeviceKeysOf, std::vector<size_t>>> groups;
    for (size_t i = 0; i < names.size(); ++i) {
        const DeviceKeysOf keysOf = transportOf(names[i]).keysOf;
        auto group = groups.begin();
        while (group != groups.end() && group->first != keysOf) ++group;
        if (group == groups.end()) group = groups.insert(groups.end(), {keysOf, {}});
        group->second.push_back(i);
    }
    std::vector<std::vector<std::string>> keys(names.size());
    for (const auto& [keysOf, members] : groups) {
        std::vector<std::string> asked;
        for (const size_t i : members) asked.push_back(names[i]);
        std::vector<std::vector<std::string>> found = keysOf(asked, interrupt, interrupted);
        for (size_t k = 0; k < members.size(); ++k) keys[members[k]] = std::move(found[k]);
    }
    return keys;
}

std::string portGivenTwice(const std::vector<std::string>& names, WaitHandle interrupt, bool& interrupted) {
    const std::vector<std::vector<std::string>> keys = deviceKeys(names, interrupt, interrupted);
    std::map<std::string, size_t> seen;  // a device: the first name that leads to it
    for (size_t i = 0; i < names.size(); ++i) {
        for (const std::string& key : keys[i]) {
            const auto [at, added] = seen.emplace(key, i);
            if (added || at->second == i) continue;
            const std::string& first = names[at->second];
            if (first == names[i]) return names[i] + " is given twice";
            // Two spellings of one device server's port: what both reach says why.
            const bool sayReached = transportOf(names[i]).saysWhatBothReach && key != names[i];
            return first + " and " + names[i] + " are one port" + (sayReached ? " (both reach " + key + ")" : "");
        }
    }
    return {};
}

std::string noNameProblem(std::string_view) { return {}; }

std::vector<std::vector<std::string>> namesAsKeys(const std::vector<std::string>& names, WaitHandle, bool&) {
    std::vector<std::vector<std::string>> keys;
    for (const std::string& name : names) keys.push_back({name});
    return keys;
}

std::unique_ptr<CommDevice> createCommDevice() {
    // One kind of port for every name (the desktop tool's serial line): nothing to route.
    const std::vector<size_t> portOf = portOfEachRow();
    if (std::all_of(portOf.begin(), portOf.end(), [](size_t port) { return port == 0; })) return transports().front().create();
    return std::make_unique<RoutedCommDevice>();
}
