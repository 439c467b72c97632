// The fleet's counts of clocks: the question before the start and the line under the summary.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "app/terminal/fleet_port.h"

// The fleet's counts as the question before the start and the line under the summary give them:
// every clock that answered or was found in its boot loader, and what became of each.
struct FleetCounts {
    size_t ports = 0, answered = 0, inBootLoader = 0;
    size_t ready = 0, current = 0, finished = 0, notConfirmed = 0, failed = 0, interrupted = 0, notStarted = 0,
           leftInBootLoader = 0;

    // "4 clocks answered on 5 ports: 2 finished, 1 already current, 1 not confirmed"
    std::string summaryText() const {
        std::string parts;
        const auto part = [&parts](size_t n, const char* what) {
            if (n > 0) parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + what;
        };
        part(finished, "finished");
        part(current, "already current");
        part(notConfirmed, "not confirmed");
        part(failed, "failed");
        part(interrupted, "interrupted");
        part(notStarted + ready, "not started");
        part(leftInBootLoader, "left in the boot loader");
        return found() + " on " + std::to_string(ports) + (ports == 1 ? " port" : " ports") +
               (parts.empty() ? "" : ": " + parts);
    }
    // "4 clocks answered, 1 already current: press Enter to upgrade the other 3, q to quit"
    std::string questionText() const {
        std::string text = found();
        if (current > 0) text += ", " + std::to_string(current) + " already current";
        if (current == 0) text += ready == 1 ? ": press Enter to upgrade it" : ": press Enter to upgrade them all";
        else text += ": press Enter to upgrade the other " + (ready == 1 ? std::string("one") : std::to_string(ready));
        return text + ", q to quit";
    }

private:
    // "1 clock" or "3 clocks".
    static std::string clocks(size_t n) { return std::to_string(n) + (n == 1 ? " clock" : " clocks"); }
    // "3 clocks answered", "2 clocks answered, 1 in its boot loader", "1 clock in its boot loader"
    std::string found() const {
        const std::string where = inBootLoader == 1 ? " in its boot loader" : " in their boot loaders";
        if (answered == 0 && inBootLoader > 0) return clocks(inBootLoader) + where;
        return clocks(answered) + " answered" + (inBootLoader > 0 ? ", " + std::to_string(inBootLoader) + where : "");
    }
};

FleetCounts countsOf(const std::vector<std::unique_ptr<FleetPort>>& ports);
