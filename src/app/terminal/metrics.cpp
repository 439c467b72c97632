#include "app/terminal/metrics.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include "base/file_write.h"
#include "base/text.h"

std::string metricLabelValue(const std::string& raw) {
    // A line feed is escaped by the format itself; the other control characters and stray bytes
    // become \xNN (whose backslash is then escaped like any other).
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i <= raw.size(); ++i) {
        if (i < raw.size() && raw[i] != '\n') continue;
        for (const char c : visibleText(std::string_view(raw).substr(from, i - from))) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        if (i < raw.size()) out += "\\n";
        from = i + 1;
    }
    return out;
}

namespace {

// The most significant digits a double needs to come back the same (DBL_DECIMAL_DIG).
constexpr int roundTripDigits = 17;

// A sample's value: whole numbers as such (counts, states, seconds since the epoch), others with
// the fewest digits that come back the same (a duration of 22.829 s reads 22.829, not
// 22.829000000000001).
std::string valueText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[40];
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    for (int digits = 1; digits < roundTripDigits; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) return text;
    }
    std::snprintf(text, sizeof text, "%.*g", roundTripDigits, value);
    return text;
}

// HELP text escapes backslash and line feed only.
std::string helpText(const std::string& raw) {
    std::string out;
    for (const char c : raw) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

std::string metricsText(const std::vector<MetricFamily>& families) {
    std::string text;
    for (const MetricFamily& family : families) {
        text += "# HELP " + family.name + " " + helpText(family.help) + "\n";
        text += "# TYPE " + family.name + " " + family.type + "\n";
        for (const MetricFamily::Sample& sample : family.samples) {
            text += family.name;
            if (!sample.labels.empty()) {
                text += "{";
                for (size_t i = 0; i < sample.labels.size(); ++i)
                    text += (i ? "," : "") + sample.labels[i].first + "=\"" + metricLabelValue(sample.labels[i].second) + "\"";
                text += "}";
            }
            text += " " + valueText(sample.value) + "\n";
        }
    }
    return text;
}

std::string writeMetricsFile(const std::string& path, const std::vector<MetricFamily>& families) {
    // The temporary is hidden and does not end in .prom: the collector reads only those.
    const Status written = writeFileWhole(path, metricsText(families));
    return written ? std::string() : written.message();
}
