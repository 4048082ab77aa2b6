// An independent MQTT 5 client for tests (libmosquitto): subscribes to a
// filter, keeps every message it gets, waits for the one a test expects,
// and publishes requests with correlation data and a response topic.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeltest {

class MqttProbe {
  public:
    // One received publication. correlation holds the MQTT 5 correlation-data bytes and stays
    // empty when the message has none.
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
        std::string correlation;
        // Parsing without exceptions, so a payload that is not JSON yields a discarded value
        // rather than a throw.
        nlohmann::json json() const { return nlohmann::json::parse(payload, nullptr, false); }
    };
    using Clock = std::chrono::steady_clock;

    MqttProbe(uint16_t port, const std::string& filter, const std::string& id = "zelfx-probe") {
        // The function-local static calls mosquitto_lib_init once per process, however many probes
        // are built.
        static const int init = mosquitto_lib_init();
        (void)init;
        // Passing `this` as user data lets the static callbacks reach this probe; a clean session
        // is asked for.
        m_ = mosquitto_new(id.c_str(), true, this);
        // MQTT 5 is needed for the correlation-data and response-topic properties used in
        // publish().
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_message_v5_callback_set(m_, &MqttProbe::onMessage);
        // The SUBACK callback runs on the loop thread; it sets subscribed_ under the mutex and
        // wakes the constructor.
        mosquitto_subscribe_v5_callback_set(
            m_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
                auto* p = static_cast<MqttProbe*>(self);
                std::lock_guard lock(p->mutex_);
                p->subscribed_ = true;
                p->cv_.notify_all();
            });
        // Connects to a broker on the local host only, with a 30 s keepalive; the handle is
        // destroyed before throwing.
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(m_);
            throw std::runtime_error("probe: cannot connect to the broker");
        }
        // From here callbacks run on libmosquitto's own thread, which is why messages_ and
        // subscribed_ sit behind mutex_.
        mosquitto_loop_start(m_);
        // Subscribes at QoS 1.
        mosquitto_subscribe_v5(m_, nullptr, filter.c_str(), 1, 0, nullptr);
        std::unique_lock lock(mutex_);
        // Waits up to 5 s for SUBACK, so a test's publications made after construction match the
        // subscription.
        if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return subscribed_; })) {
            throw std::runtime_error("probe: no SUBACK");
        }
    }
    ~MqttProbe() {
        // Disconnects, then joins the loop thread before destroy, so no callback runs on a freed
        // handle.
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    // Not copyable: the handle carries this object's address as its user data.
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // Number of messages so far; pass it as `from` to wait only for later ones.
    size_t mark() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

    // The first message from index `from` on that `pred` accepts.
    std::optional<Message> waitFor(const std::function<bool(const Message&)>& pred,
                                   std::chrono::milliseconds limit, size_t from = 0) {
        // pred runs with mutex_ held, so it must not call mark() or latest(), which lock the same
        // mutex.
        std::unique_lock lock(mutex_);
        std::optional<Message> found;
        // Each notification rescans from `from`. Messages that arrived before the call count too,
        // and nullopt means the limit passed with no match.
        cv_.wait_until(lock, Clock::now() + limit, [&] {
            for (size_t i = from; i < messages_.size(); ++i) {
                if (pred(messages_[i])) {
                    found = messages_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The first message on `topic` (from `from` on) whose JSON passes `pred`.
    std::optional<nlohmann::json> waitJson(const std::string& topic,
                                           const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds limit, size_t from = 0) {
        // A payload that is not JSON reaches pred as a discarded value.
        auto m = waitFor([&](const Message& msg) { return msg.topic == topic && pred(msg.json()); },
                         limit, from);
        // The matching message is parsed again for the return value.
        return m ? std::optional<nlohmann::json>(m->json()) : std::nullopt;
    }

    // The latest message on each topic.
    std::vector<Message> latest() const {
        // Keeps topics in first-seen order, each replaced by its latest message; the search is
        // linear in the number of topics.
        std::lock_guard lock(mutex_);
        std::vector<Message> out;
        for (const auto& m : messages_) {
            auto it = std::find_if(out.begin(), out.end(),
                                   [&](const Message& o) { return o.topic == m.topic; });
            if (it == out.end()) {
                out.push_back(m);
            } else {
                *it = m;
            }
        }
        return out;
    }

    void publish(const std::string& topic, const std::string& payload, bool retain = false,
                 const std::string& correlation = "", const std::string& responseTopic = "") {
        // The property list starts empty and grows only for the options given; it is freed after
        // the publish.
        mosquitto_property* props = nullptr;
        if (!correlation.empty()) {
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          static_cast<uint16_t>(correlation.size()));
        }
        if (!responseTopic.empty()) {
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        }
        // Publishes at QoS 1 and does not ask for a message id.
        mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain, props);
        mosquitto_property_free_all(&props);
    }

  private:
    // Runs on the loop thread for each message that arrives.
    static void onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mosquitto_property* props) {
        auto* p = static_cast<MqttProbe*>(self);
        Message m;
        m.topic = msg->topic;
        m.payload.assign(static_cast<const char*>(msg->payload),
                         msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0);
        m.retained = msg->retain;
        void* cd = nullptr;
        uint16_t len = 0;
        if (props &&
            mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &len, false)) {
            m.correlation.assign(static_cast<const char*>(cd), len);
            std::free(cd);
        }
        std::lock_guard lock(p->mutex_);
        p->messages_.push_back(std::move(m));
        // Wakes any waitFor so it rescans its predicate.
        p->cv_.notify_all();
    }

    // The libmosquitto handle, created in the constructor and destroyed in the destructor.
    mosquitto* m_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // Every message since construction, in arrival order. The list is never cleared, so indices
    // from mark() stay valid.
    std::vector<Message> messages_;
    // Set by the SUBACK callback; the constructor waits on it.
    bool subscribed_ = false;
};

}  // namespace zeltest
