// The benchmarks' MQTT subscriber: an MQTT 5 session with the broker on
// loopback, its own network thread (libmosquitto's), the given filters
// subscribed before the constructor returns, and every message handed to
// a callback on that thread.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "gate_bench_support.h"

namespace zelbench {

// Copying is deleted because libmosquitto's callbacks hold this object's address as their user
// data, so the object must stay in place while the network thread runs.
class MqttListener {
  public:
    using OnMessage = std::function<void(const mosquitto_message&)>;

    MqttListener(const char* clientId, uint16_t port, const std::vector<std::string>& filters,
                 int qos, OnMessage onMessage)
        : onMessage_(std::move(onMessage)) {
        mosquitto_lib_init();
        // Passing `this` as user data lets the capture-free lambdas below, which convert to C
        // function pointers, reach the object.
        m_ = mosquitto_new(clientId, true, this);
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_message_v5_callback_set(
            m_, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property*) {
                static_cast<MqttListener*>(self)->onMessage_(*m);
            });
        mosquitto_subscribe_v5_callback_set(
            m_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
                // Runs on the network thread once per SUBACK, whatever its granted QoS.
                ++static_cast<MqttListener*>(self)->subscribed_;
            });
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(m_);
            fail("subscriber: cannot connect to the broker");
        }
        // The loop starts before subscribing so that SUBACKs are handled while the constructor
        // waits for them.
        mosquitto_loop_start(m_);
        for (const auto& f : filters) {
            mosquitto_subscribe_v5(m_, nullptr, f.c_str(), qos, 0, nullptr);
        }
        // Polls every 5 ms for up to 5 s, for one SUBACK per filter: with three filters,
        // `subscribed_` must reach 3.
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (subscribed_ < filters.size() && Clock::now() < until) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        if (subscribed_ < filters.size()) {
            stop();
            fail("subscriber: no SUBACK");
        }
    }
    ~MqttListener() { stop(); }
    MqttListener(const MqttListener&) = delete;
    MqttListener& operator=(const MqttListener&) = delete;

  private:
    // The null check makes a second call a no-op.
    void stop() {
        if (m_ == nullptr) {
            return;
        }
        mosquitto_disconnect(m_);
        // Disconnecting first lets the network thread leave its loop, so this join, without
        // forcing, can return.
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
        m_ = nullptr;
    }

    OnMessage onMessage_;
    mosquitto* m_ = nullptr;
    // Atomic because the network thread writes it while the constructor reads it.
    std::atomic<size_t> subscribed_{0};
};

}  // namespace zelbench
