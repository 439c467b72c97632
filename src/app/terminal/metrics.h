// The fleet's versions and outcomes in the Prometheus text format, for node_exporter's textfile
// collector: one file of metric families, written whole under a temporary name in the same folder
// and then renamed, so that the collector never reads half a file.
#pragma once
#include <string>
#include <vector>

// A label value as the text format quotes it: backslash, double quote and line feed escaped; the
// bytes of a value from outside that are no UTF-8 (or control characters) made visible first, as
// the collector refuses a file that is not UTF-8.
std::string metricLabelValue(const std::string& raw);

// One metric family: its samples as label pairs and a value.
struct MetricFamily {
    struct Sample {
        std::vector<std::pair<std::string, std::string>> labels;  // name, raw value
        double value = 0;
    };
    std::string name;
    std::string help;
    std::string type = "gauge";
    std::vector<Sample> samples;
};

// The families as text: a HELP and a TYPE line each, then its samples.
std::string metricsText(const std::vector<MetricFamily>& families);

// Writes the families to path (through path's folder's temporary file and a rename); empty, or why
// the file could not be written.
std::string writeMetricsFile(const std::string& path, const std::vector<MetricFamily>& families);
