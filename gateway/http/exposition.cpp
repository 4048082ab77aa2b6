/*
 * Builds Prometheus text into one growing string. family writes the HELP and TYPE lines and
 * remembers the name, and every later sample or histogram call writes its lines under that name
 * through line, which adds the label set and the formatted value. Calls must come in order, each
 * family before its samples, since line uses whichever name was set last.
 */
#include "exposition.h"

#include <charconv>
#include <cmath>

namespace fxgate::http {

namespace {

std::string_view typeName(MetricType t) {
    switch (t) {
        case MetricType::kCounter:
            return "counter";
        case MetricType::kGauge:
            return "gauge";
        case MetricType::kHistogram:
            return "histogram";
    }
    // Reached only for a value outside the enum's named cases.
    return "untyped";
}

// Backslash and newline escaped, and double quotes too in label values.
std::string escaped(std::string_view v, bool quotes) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        // HELP text escapes only backslash and newline; label values also escape the double quote,
        // which would otherwise end the quoted value.
        if (c == '\\' || (quotes && c == '"')) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string formatSampleValue(double v) {
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v > 0 ? "+Inf" : "-Inf";
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars without a format gives the shortest text that reads back as the same double, e.g.
    // "0.25" and "1"; 32 bytes fit any double.
    return ec == std::errc{} ? std::string(buf, end) : std::string("NaN");
}

std::string escapeLabelValue(std::string_view v) {
    return escaped(v, true);
}

void Exposition::family(std::string_view name, MetricType type, std::string_view help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += escaped(help, false);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += typeName(type);
    out_ += '\n';
}

void Exposition::line(std::string_view suffix, const Labels& labels,
                      const std::pair<std::string, std::string>* extra, double value) {
    out_ += name_;
    out_ += suffix;
    // With no labels at all the braces are left out, giving e.g. "up 1".
    if (!labels.empty() || extra != nullptr) {
        out_ += '{';
        bool first = true;
        // Writes name="value" pairs separated by commas; the extra pair, the le bound of a bucket,
        // always comes last.
        auto add = [&](const std::pair<std::string, std::string>& l) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            out_ += l.first;
            out_ += "=\"";
            out_ += escapeLabelValue(l.second);
            out_ += '"';
        };
        for (const auto& l : labels) {
            add(l);
        }
        if (extra != nullptr) {
            add(*extra);
        }
        out_ += '}';
    }
    out_ += ' ';
    out_ += formatSampleValue(value);
    out_ += '\n';
}

void Exposition::sample(const Labels& labels, double value) {
    line("", labels, nullptr, value);
}

void Exposition::histogram(const Labels& labels, const HistogramValues& h) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i < h.bounds.size(); ++i) {
        // A missing count for a bound counts as zero. Bounds {1, 5} with counts {2, 3} and
        // overflow 1 give le="1" 2, le="5" 5, le="+Inf" 6 and _count 6.
        cumulative += i < h.counts.size() ? h.counts[i] : 0;
        const std::pair<std::string, std::string> le{"le", formatSampleValue(h.bounds[i])};
        line("_bucket", labels, &le, static_cast<double>(cumulative));
    }
    // The +Inf bucket and _count both equal the total of all observations.
    cumulative += h.overflow;
    const std::pair<std::string, std::string> inf{"le", "+Inf"};
    line("_bucket", labels, &inf, static_cast<double>(cumulative));
    line("_sum", labels, nullptr, h.sum);
    line("_count", labels, nullptr, static_cast<double>(cumulative));
}

}  // namespace fxgate::http
