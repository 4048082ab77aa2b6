/*
 * Runs one libmosquitto client on a network thread of its own. start() configures the client and
 * launches run(), which connects asynchronously, drives mosquitto_loop, and after any loop failure
 * drops the connection and waits with a doubling back-off. The static callbacks get `this` as
 * their user pointer and update connected_, backoff_ and stats_ from that thread. Messages of QoS
 * 1 and 2 are counted in outstanding_ and matched to their acknowledgements by message id through
 * pending_ and early_, which lets waitForPublished() and stop() wait for the broker.
 */
#include "mqtt/connection.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/log.h"

namespace fxgate {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kFirstRetry{1000};
constexpr milliseconds kLastRetry{30000};
// Acknowledged ids kept for a publish() that has not returned yet: far
// fewer than the 65,535 ids before one comes again.
constexpr size_t kEarlyKept = 64;

// A function-local static of this type (in the constructor) runs mosquitto_lib_init once per
// process; C++ makes that first initialisation thread-safe, and no matching cleanup is registered.
struct LibInit {
    LibInit() { mosquitto_lib_init(); }
};

// MOSQ_ERR_ERRNO means a system call failed inside the library, so the text comes from errno
// rather than from the library's code table.
std::string mosqError(int rc) {
    if (rc == MOSQ_ERR_ERRNO) {
        return std::strerror(errno);
    }
    return mosquitto_strerror(rc);
}

}  // namespace

MqttConnection::MqttConnection() {
    static LibInit init;
}

MqttConnection::~MqttConnection() {
    // A zero flush means destruction does not wait for unacknowledged messages.
    stop(milliseconds(0));
}

bool MqttConnection::start(const Settings& settings, Callbacks callbacks, std::string& why) {
    // A second start() tears down the running client first, so one object can be restarted with
    // new settings.
    stop(milliseconds(0));
    settings_ = settings;
    if (settings_.clientId.empty()) {
        settings_.clientId = settings_.broker.clientId;
    }
    callbacks_ = std::move(callbacks);
    // Each start tries MQTT 5 first; onConnect falls back to 3.1.1 if the broker refuses it.
    protocol_ = 5;
    backoff_ = kFirstRetry;
    stopping_ = false;
    mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (!mosq_) {
        why = settings_.name + ": cannot make an MQTT client: " + std::strerror(errno);
        return false;
    }
    // Other threads call publish() while run() is inside mosquitto_loop, so the library must lock
    // its own state.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    const MqttConfig& b = settings_.broker;
    int rc = MOSQ_ERR_SUCCESS;
    if (!b.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, b.username.c_str(),
                                       b.password.empty() ? nullptr : b.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !b.tlsCa.empty()) {
        rc = mosquitto_tls_set(mosq_, b.tlsCa.c_str(), nullptr,
                               b.tlsCert.empty() ? nullptr : b.tlsCert.c_str(),
                               b.tlsKey.empty() ? nullptr : b.tlsKey.c_str(), nullptr);
    }
    // mosq_ is set by now, so setWill installs the will on the client; its failure becomes
    // MOSQ_ERR_INVAL to share the single error path below.
    if (rc == MOSQ_ERR_SUCCESS && settings_.will && !setWill(*settings_.will)) {
        rc = MOSQ_ERR_INVAL;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        why = settings_.name + " setup: " + mosqError(rc);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    mosquitto_connect_v5_callback_set(mosq_, &MqttConnection::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttConnection::onDisconnect);
    mosquitto_message_v5_callback_set(mosq_, &MqttConnection::onMessage);
    mosquitto_publish_v5_callback_set(mosq_, &MqttConnection::onPublish);
    mosquitto_max_inflight_messages_set(mosq_, 100);
    {
        std::lock_guard lock(mutex_);
        stats_ = Stats{};
    }
    logInfo(settings_.name + ": connecting to " + b.host + ":" + std::to_string(b.port) + " as " +
            settings_.clientId);
    // The thread starts last: run() reads settings_ and callbacks_ without the mutex, so they must
    // be complete first.
    thread_ = std::thread([this] { run(); });
    return true;
}

void MqttConnection::stop(milliseconds flush) {
    if (!mosq_) {
        return;
    }
    // The flush comes before stopping_ is set, while the network thread still delivers
    // acknowledgements; it also ends early if the connection drops.
    if (flush.count() > 0) {
        waitForPublished(flush);
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Wakes a waitToRetry sleeping on the back-off, so join() need not wait up to 30 s; the
    // disconnect makes mosquitto_loop return.
    wake_.notify_all();
    mosquitto_disconnect_v5(mosq_, 0, nullptr);
    if (thread_.joinable()) {
        thread_.join();
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
    setState("stopped");
}

bool MqttConnection::setWill(const Will& will) {
    // Without a client the will is only remembered; start() installs it.
    if (!mosq_) {
        settings_.will = will;
        return true;
    }
    return mosquitto_will_set_v5(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                 will.payload.data(), will.qos, will.retain,
                                 nullptr) == MOSQ_ERR_SUCCESS;
}

void MqttConnection::setState(std::string state, std::string error) {
    std::lock_guard lock(mutex_);
    stats_.state = std::move(state);
    if (!error.empty()) {
        stats_.lastError = std::move(error);
    }
}

MqttConnection::Stats MqttConnection::stats() const {
    std::lock_guard lock(mutex_);
    Stats s = stats_;
    s.connected = connected_;
    // protocol_ only ever holds 5 or 4.
    s.protocol = protocol_ == 5 ? 5 : 4;
    return s;
}

// Waits before the next attempt, logging a failure once until it changes.
void MqttConnection::waitToRetry(const std::string& why) {
    const std::string where = settings_.broker.host + ":" + std::to_string(settings_.broker.port);
    // A broker down for hours logs one warning; state and lastError still change on every attempt.
    if (why != lastLogged_) {
        logWarning(settings_.name + ": broker " + where + ": " + why + "; retrying (every " +
                   std::to_string(backoff_.count() / 1000) + " s, up to " +
                   std::to_string(kLastRetry.count() / 1000) + " s)");
        lastLogged_ = why;
    }
    setState("retrying in " + std::to_string(backoff_.count() / 1000) + " s", why);
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, backoff_, [this] { return stopping_.load(); });
    // Doubling then clamping gives waits of 1, 2, 4, 8, 16, 30, 30 s; a back-off of 0 set by the
    // protocol fallback retries at once, then 0 * 2 clamps back to 1 s.
    backoff_ = std::clamp(backoff_ * 2, kFirstRetry, kLastRetry);
}

void MqttConnection::run() {
    bool open = false;
    while (!stopping_) {
        if (!open) {
            // Runs before every attempt, so a will changed here applies to that attempt.
            if (callbacks_.beforeConnect) {
                callbacks_.beforeConnect();
            }
            {
                std::lock_guard lock(mutex_);
                ++stats_.attempts;
                stats_.state = "connecting";
            }
            const MqttConfig& b = settings_.broker;
            // Returns once the connection is started; the CONNACK comes later, through onConnect
            // during mosquitto_loop.
            const int rc =
                mosquitto_connect_bind_async(mosq_, b.host.c_str(), b.port, b.keepaliveS, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                waitToRetry("cannot connect: " + mosqError(rc));
                continue;
            }
            open = true;
        }
        // A 100 ms timeout means stopping_ is checked at least that often.
        const int rc = mosquitto_loop(mosq_, 100, 1);
        // A failure while stopping is the disconnect stop() asked for, so it is neither retried
        // nor logged.
        if (rc != MOSQ_ERR_SUCCESS && !stopping_) {
            open = false;
            connected_ = false;
            // Tells a lost session from one that was never accepted, choosing the log text.
            const bool was = std::exchange(sessionUp_, false);
            {
                std::lock_guard lock(mutex_);
                // Acknowledgements for the dropped session will not come; zeroing the count
                // releases waitForPublished and stop's flush.
                clearOutstandingLocked();
            }
            wake_.notify_all();
            mosquitto_disconnect_v5(mosq_, 0, nullptr);
            waitToRetry(was ? "connection lost (" + mosqError(rc) + ")"
                            : "no session (" + mosqError(rc) + ")");
        }
    }
}

void MqttConnection::onConnect(mosquitto* m, void* self, int rc, int, const mqtt5__property*) {
    auto* c = static_cast<MqttConnection*>(self);
    if (rc != 0) {
        // Zeroing the back-off makes the retry with 3.1.1 come at once.
        if (c->protocol_ == 5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
            logNotice(c->settings_.name + ": the broker does not speak MQTT 5; using 3.1.1");
            c->protocol_ = 4;
            mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            c->backoff_ = milliseconds(0);
        } else {
            const std::string why =
                "the broker refused the session: " + std::string(mosquitto_reason_string(rc));
            logError(c->settings_.name + ": " + why);
            c->setState("refused", why);
            // Matches the exact text run() will pass to waitToRetry for this drop, so the refusal
            // logged above is not logged again.
            c->lastLogged_ = "no session (" + mosqError(MOSQ_ERR_CONN_REFUSED) + ")";
        }
        // The loop sees the closed connection and tries again after the back-off.
        mosquitto_disconnect_v5(m, 0, nullptr);
        return;
    }
    c->connected_ = true;
    c->sessionUp_ = true;
    c->backoff_ = kFirstRetry;
    // Cleared so that the next failure is logged even if its text equals the last one.
    c->lastLogged_.clear();
    {
        std::lock_guard lock(c->mutex_);
        ++c->stats_.connects;
        c->stats_.state = "connected";
    }
    logNotice(c->settings_.name + ": connected to " + c->settings_.broker.host + ":" +
              std::to_string(c->settings_.broker.port) + " (MQTT " +
              (c->protocol_ == 5 ? "5" : "3.1.1") + ")");
    if (c->callbacks_.connected) {
        c->callbacks_.connected();
    }
}

void MqttConnection::onDisconnect(mosquitto*, void* self, int, const mqtt5__property*) {
    auto* c = static_cast<MqttConnection*>(self);
    // The disconnected callback fires only when connected_ was true at this point.
    const bool was = c->connected_.exchange(false);
    {
        std::lock_guard lock(c->mutex_);
        c->clearOutstandingLocked();
    }
    c->wake_.notify_all();
    if (was && c->callbacks_.disconnected) {
        c->callbacks_.disconnected();
    }
}

void MqttConnection::onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                               const mqtt5__property* props) {
    auto* c = static_cast<MqttConnection*>(self);
    if (!c->callbacks_.message) {
        return;
    }
    Message m;
    // A null topic becomes empty, and a length of zero or less gives an empty payload.
    m.topic = msg->topic ? msg->topic : "";
    m.payload.assign(static_cast<const char*>(msg->payload),
                     msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0);
    m.retain = msg->retain;
    m.qos = msg->qos;
    m.props = props;
    if (props) {
        char* rt = nullptr;
        // The reader returns non-null when the property is found and hands back a malloc'd copy,
        // freed here after copying.
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &rt, false)) {
            m.responseTopic = rt;
            std::free(rt);
        }
        void* cd = nullptr;
        uint16_t len = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &len, false)) {
            m.correlation.assign(static_cast<const char*>(cd), len);
            std::free(cd);
        }
    }
    c->callbacks_.message(m);
}

void MqttConnection::onPublish(mosquitto*, void* self, int mid, int, const mqtt5__property*) {
    auto* c = static_cast<MqttConnection*>(self);
    {
        std::lock_guard lock(c->mutex_);
        // An id not yet in pending_ is kept in early_: the PUBACK can arrive on the network thread
        // before publish() on another thread records the id. QoS 0 ids land there too; only the
        // newest 64 are kept.
        if (c->pending_.erase(mid) > 0) {
            --c->outstanding_;
        } else {
            c->early_.push_back(mid);
            if (c->early_.size() > kEarlyKept) {
                c->early_.pop_front();
            }
        }
        // Waiters only check for zero or a dropped connection, so only zero is worth a wake-up.
        if (c->outstanding_ == 0) {
            c->wake_.notify_all();
        }
    }
    // Called outside the mutex, so the callback may call outstanding() or publish() without
    // deadlock; it also hears QoS 0 ids.
    if (c->callbacks_.acknowledged) {
        c->callbacks_.acknowledged(mid);
    }
}

void MqttConnection::clearOutstandingLocked() {
    outstanding_ = 0;
    pending_.clear();
    early_.clear();
}

uint64_t MqttConnection::outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
}

bool MqttConnection::publish(const std::string& topic, const std::string& payload, int qos,
                             bool retain, const mqtt5__property* props, int* midOut) {
    if (!mosq_ || !connected_) {
        return false;
    }
    int mid = 0;
    {
        std::lock_guard lock(mutex_);
        if (qos > 0) {
            // Counted before the library call, so outstanding() and waitForPublished() see the
            // message from the moment it is handed over.
            ++outstanding_;
        }
    }
    const int rc =
        mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain, protocol_ == 5 ? props : nullptr);
    std::lock_guard lock(mutex_);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++stats_.published;
        if (qos > 0) {
            // Example: the PUBACK for id 7 came first and sits in early_; here 7 is removed and
            // outstanding_ decremented instead of adding 7 to pending_.
            if (auto it = std::find(early_.begin(), early_.end(), mid); it != early_.end()) {
                early_.erase(it);  // acknowledged already
                // Guarded because clearOutstandingLocked may have zeroed the count in between.
                outstanding_ -= outstanding_ > 0 ? 1 : 0;
            } else {
                pending_.insert(mid);
            }
        }
        if (midOut) {
            *midOut = mid;
        }
        return true;
    }
    // A failed hand-over undoes the increment made above.
    if (qos > 0 && outstanding_ > 0) {
        --outstanding_;
    }
    logDebug(settings_.name + ": publish to " + topic + " failed: " + mosqError(rc));
    return false;
}

bool MqttConnection::subscribe(const std::string& pattern, int qos, int options) {
    if (!mosq_) {
        return false;
    }
    // Subscription options exist only in MQTT 5; 3.1.1 gets none.
    return mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), qos,
                                  protocol_ == 5 ? options : 0, nullptr) == MOSQ_ERR_SUCCESS;
}

bool MqttConnection::waitForPublished(milliseconds limit) {
    std::unique_lock lock(mutex_);
    // True when no message is outstanding or the connection is down before the limit; false on
    // timeout.
    return wake_.wait_for(lock, limit, [this] { return outstanding_ == 0 || !connected_; });
}

}  // namespace fxgate
