/*
 * Turns one MetricsInput, plus the store that store::current() gives, into the Prometheus text
 * served at /metrics. Each family is declared once with Exposition::family, and its samples follow
 * straight after it. That is why the loops run family first and PLC second. The per-PLC counters
 * come from the kPlcCounters table. Store figures appear only while a store is current, and tag
 * values only when some are given. The MQTT families always appear, at 0 when there are no
 * figures.
 */
#include "metrics.h"

#include "exposition.h"
#include "store/store.h"

namespace fxgate::http {

namespace {

// The per-PLC counters, as data.
struct PlcCounter {
    const char* name;
    const char* help;
    // A plain function pointer, filled by captureless lambdas, keeps the table constexpr. It picks
    // one counter out of a PlcStatus.
    uint64_t (*get)(const PlcStatus&);
};

// Each entry becomes one counter family with one sample per PLC, labelled plc. A new counter needs
// only a new row here.
constexpr PlcCounter kPlcCounters[] = {
    {"fxgate_plc_transactions_total", "Exchanges with the PLC that got a good reply.",
     [](const PlcStatus& s) { return s.counters.transactions; }},
    {"fxgate_plc_retries_total", "Frames sent again after a failed attempt.",
     [](const PlcStatus& s) { return s.counters.retries; }},
    {"fxgate_plc_naks_total", "Requests the PLC refused with NAK.",
     [](const PlcStatus& s) { return s.counters.naks; }},
    {"fxgate_plc_timeouts_total", "Requests the PLC did not answer in time.",
     [](const PlcStatus& s) { return s.counters.timeouts; }},
    {"fxgate_plc_checksum_errors_total", "Replies with a wrong checksum.",
     [](const PlcStatus& s) { return s.counters.checksumErrors; }},
    {"fxgate_plc_errors_total",
     "Exchanges that failed (time-outs, NAKs, bad replies, dropped lines).",
     [](const PlcStatus& s) { return s.errors; }},
    {"fxgate_plc_reconnects_total", "Times the PLC's port or connection was opened again.",
     [](const PlcStatus& s) { return s.counters.reconnects; }},
    {"fxgate_plc_scans_total", "Poll groups read.", [](const PlcStatus& s) { return s.scans; }},
};

}  // namespace

std::string renderMetrics(const MetricsInput& in) {
    Exposition x;
    // The version travels as a label, and the sample's value is the constant 1.
    x.family("fxgate_build_info", MetricType::kGauge, "The fxgate version; always 1.");
    x.sample({{"version", ZELFX_VERSION}}, 1);

    x.family("fxgate_plc_online", MetricType::kGauge,
             "1 while the PLC answers, 0 while it does not.");
    for (const auto& p : in.plcs) {
        // Every PLC in the input gets a sample, 1 while online and 0 otherwise.
        x.sample({{"plc", p.config->name}}, p.status.online ? 1 : 0);
    }
    // Counter outer, PLC inner: turning the loops around would interleave families, and each
    // family's samples must follow its own header.
    for (const auto& c : kPlcCounters) {
        x.family(c.name, MetricType::kCounter, c.help);
        for (const auto& p : in.plcs) {
            x.sample({{"plc", p.config->name}}, static_cast<double>(c.get(p.status)));
        }
    }
    x.family("fxgate_plc_writes_total", MetricType::kCounter,
             "Writes sent to the PLC, by result (ok: acknowledged, failed: not).");
    // Two samples per PLC, told apart by the result label, so ok plus failed covers every write
    // sent.
    for (const auto& p : in.plcs) {
        x.sample({{"plc", p.config->name}, {"result", "ok"}},
                 static_cast<double>(p.status.writesOk));
        x.sample({{"plc", p.config->name}, {"result", "failed"}},
                 static_cast<double>(p.status.writesFailed));
    }
    x.family("fxgate_plc_scan_duration_seconds", MetricType::kHistogram,
             "Duration of each poll group's read (the tags of one poll interval) of the PLC.");
    for (const auto& p : in.plcs) {
        const auto& h = p.status.scanTimes;
        // The histogram takes the fixed bucket bounds of the status type, the count per bucket,
        // the count beyond the last bound and the sum in seconds.
        x.histogram({{"plc", p.config->name}}, {h.kBoundsS, h.counts, h.overflow, h.sumS});
    }
    x.family("fxgate_plc_scan_seconds", MetricType::kGauge,
             "Duration of the last pass over every tag of the PLC.");
    for (const auto& p : in.plcs) {
        // scanMs is milliseconds, so 250 ms becomes 0.25 s.
        x.sample({{"plc", p.config->name}}, p.status.scanMs / 1000.0);
    }
    x.family("fxgate_plc_station", MetricType::kGauge,
             "Station number of a PLC on a computer-link line.");
    for (const auto& p : in.plcs) {
        // Only computer-link PLCs get a station sample, and the family header is written even when
        // none does. The port label names the line the station is on.
        if (p.config->protocol == fxclient::Protocol::kComputerLink) {
            x.sample({{"plc", p.config->name}, {"port", p.config->port}},
                     static_cast<double>(p.config->link.station));
        }
    }
    x.family(
        "fxgate_line_busy_ratio", MetricType::kGauge,
        "Share of the last minute that the line (serial port or TCP endpoint) spent in exchanges.");
    // Whatever lines the caller measured. An empty list leaves the family without samples.
    for (const auto& [line, ratio] : in.lineBusy) {
        x.sample({{"line", line}}, ratio);
    }

    x.family("fxgate_mqtt_connected", MetricType::kGauge,
             "1 while the gateway is connected to its MQTT broker.");
    // Without MQTT figures these families still appear, each with the value 0.
    x.sample({}, in.mqtt && in.mqtt->connected ? 1 : 0);
    x.family("fxgate_mqtt_messages_published_total", MetricType::kCounter,
             "MQTT messages published.");
    x.sample({}, in.mqtt ? static_cast<double>(in.mqtt->published) : 0);
    x.family("fxgate_mqtt_connection_attempts_total", MetricType::kCounter,
             "Attempts to connect to the MQTT broker (retried with back-off while it is away).");
    x.sample({}, in.mqtt ? static_cast<double>(in.mqtt->attempts) : 0);
    x.family("fxgate_mqtt_connects_total", MetricType::kCounter,
             "Sessions the MQTT broker accepted.");
    x.sample({}, in.mqtt ? static_cast<double>(in.mqtt->connects) : 0);

    // Without a current store, every outbox, store and history family is left out entirely.
    if (const auto st = store::current()) {
        const auto o = st->outboxStats();
        x.family("fxgate_outbox_depth", MetricType::kGauge,
                 "Changes waiting in the outbox for a broker to take them.");
        x.sample({}, static_cast<double>(o.depth));
        x.family("fxgate_outbox_bytes", MetricType::kGauge,
                 "Size of the waiting changes, as the outbox's budget counts it.");
        x.sample({}, static_cast<double>(o.bytes));
        x.family("fxgate_outbox_oldest_age_seconds", MetricType::kGauge,
                 "Age of the oldest change waiting in the outbox; 0 when it is empty.");
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // oldestMs is wall-clock milliseconds since the epoch, and 0 stands for an empty outbox.
        // For example, an oldest change 2500 ms before now gives 2.5 s.
        x.sample({}, o.oldestMs == 0 ? 0 : static_cast<double>(now - o.oldestMs) / 1000);
        x.family("fxgate_outbox_dropped_total", MetricType::kCounter,
                 "Changes dropped from the outbox at its budget, oldest first.");
        x.sample({}, static_cast<double>(o.dropped));
        x.family("fxgate_store_degraded", MetricType::kGauge,
                 "1 while the store runs in memory because its file cannot be used (the log says "
                 "why), or while a commit has not finished for 3 s (a disk that hangs).");
        // Any non-empty reason from degraded() counts as 1.
        x.sample({}, st->degraded().empty() ? 0 : 1);
        x.family("fxgate_history_points", MetricType::kGauge, "Points kept in the tags' history.");
        x.sample({}, static_cast<double>(st->historyRows()));
        x.family("fxgate_history_dropped_total", MetricType::kCounter,
                 "History points dropped before they were stored, while the disk did not take "
                 "them.");
        x.sample({}, static_cast<double>(st->historyDropped()));
    }

    x.family("fxgate_writes_total", MetricType::kCounter,
             "Writes asked for, by where they came from and their outcome (accepted: the PLC "
             "acknowledged; "
             "refused: checked out, or not acknowledged).");
    // Each source adds one accepted and one refused sample under the shared family.
    const auto writes = [&x](const char* source, uint64_t accepted, uint64_t refused) {
        x.sample({{"source", source}, {"outcome", "accepted"}}, static_cast<double>(accepted));
        x.sample({{"source", source}, {"outcome", "refused"}}, static_cast<double>(refused));
    };
    // Unlike the MQTT families above, the mqtt source is left out without figures. The http and
    // modbus samples are always written.
    if (in.mqtt) {
        writes("mqtt", in.mqtt->writesAccepted, in.mqtt->writesRefused);
    }
    writes("http", in.http.writesAccepted, in.http.writesRefused);
    // modbusWrites holds accepted at index 0 and refused at index 1.
    writes("modbus", in.modbusWrites[0], in.modbusWrites[1]);

    x.family("fxgate_http_requests_total", MetricType::kCounter, "HTTP requests served.");
    x.sample({}, static_cast<double>(in.http.requests));
    x.family("fxgate_http_auth_failures_total", MetricType::kCounter,
             "Writes refused for a missing or wrong token.");
    x.sample({}, static_cast<double>(in.http.authFailures));
    x.family("fxgate_http_connections", MetricType::kGauge,
             "HTTP connections open, event streams apart.");
    x.sample({}, static_cast<double>(in.http.connectionsOpen));
    x.family("fxgate_http_connections_evicted_total", MetricType::kCounter,
             "HTTP connections closed while waiting for a request, to make room for a newcomer.");
    x.sample({}, static_cast<double>(in.http.connectionsEvicted));
    x.family("fxgate_http_connections_refused_total", MetricType::kCounter,
             "HTTP connections closed at once: every connection was busy.");
    x.sample({}, static_cast<double>(in.http.connectionsRefused));
    x.family("fxgate_http_request_timeouts_total", MetricType::kCounter,
             "HTTP connections cut off because a request did not arrive in time.");
    x.sample({}, static_cast<double>(in.http.requestTimeouts));
    // With no exported values the family is left out. Each sample carries the PLC, tag and unit
    // names as labels.
    if (!in.values.empty()) {
        x.family("fxgate_tag_value", MetricType::kGauge,
                 "The tag's value in engineering units (bools 0/1); only while its quality is "
                 "good.");
        for (const auto& v : in.values) {
            x.sample({{"plc", v.plc->name}, {"tag", v.tag->name}, {"unit", v.tag->unit}}, v.value);
        }
    }
    return x.text();
}

}  // namespace fxgate::http
