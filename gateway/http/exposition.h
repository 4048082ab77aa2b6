// The Prometheus text exposition format (version 0.0.4), written by hand:
// a family's HELP and TYPE lines once, then its samples; counters end in
// _total; histograms as cumulative _bucket{le=...} lines, _sum and _count.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fxgate::http {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class MetricType { kCounter, kGauge, kHistogram };

// A histogram as it is shown: the upper bounds (ascending, without +Inf),
// the observations at or below each bound (not cumulative), the ones above
// the last bound, and the sum of all observations.
struct HistogramValues {
    std::span<const double> bounds;
    std::span<const uint64_t> counts;  // one per bound
    uint64_t overflow = 0;             // above the last bound
    double sum = 0;
};

class Exposition {
  public:
    // Starts a metric family. Samples that follow belong to it.
    void family(std::string_view name, MetricType type, std::string_view help);
    // One sample of the current counter or gauge family.
    void sample(const Labels& labels, double value);
    // One labelled histogram of the current histogram family.
    void histogram(const Labels& labels, const HistogramValues& h);

    const std::string& text() const { return out_; }

  private:
    void line(std::string_view suffix, const Labels& labels,
              const std::pair<std::string, std::string>* extra, double value);
    std::string name_;
    std::string out_;
};

// "1", "0.25", "+Inf", "NaN": the shortest text that reads back as the value.
std::string formatSampleValue(double v);
// A label value with backslash, double quote and newline escaped.
std::string escapeLabelValue(std::string_view v);

}  // namespace fxgate::http
