#include "sparkplug/frontend.h"

#include "core/log.h"

namespace fxgate::sparkplug {
namespace {

// Messages of QoS 1 in flight at most; beyond it changes wait in the outbox.
constexpr uint64_t kWindow = 100;

}  // namespace

SparkplugFrontEnd::SparkplugFrontEnd()
    : node_(Transport{
          [this](const std::string& topic, const std::string& payload, int qos, bool retain) {
              return connection_.publish(topic, payload, qos, retain);
          },
          [this] { restart(); },
          [this](const std::string& topic, const std::string& payload) -> std::optional<int> {
              int mid = 0;
              if (!connection_.publish(topic, payload, 1, false, nullptr, &mid)) {
                  return std::nullopt;
              }
              return mid;
          },
          [this](store::Entry e) {
              // Before the first session nothing is missed (the births carry
              // every value), unless an outage goes on from a run before.
              if (sessions_ > 0 || pump_.heldAtStart()) {
                  std::vector<store::Entry> one;
                  one.push_back(std::move(e));
                  pump_.append(std::move(one));
              }
          },
          [this] { return pump_.backlog() || connection_.outstanding() >= kWindow; }}) {}

SparkplugFrontEnd::~SparkplugFrontEnd() {
    detach();
    stop();
    pump_.stop();
}

bool SparkplugFrontEnd::attach(Gateway& gateway, std::string& why) {
    finishRestart();
    const Config& config = gateway.config();
    const auto settings = settingsOf(config);
    if (!settings) {
        stop();
        return true;
    }
    if (connection_.running() && (settings_ != settings || !(broker_ == config.mqtt))) {
        logNotice("sparkplug: settings changed, starting a new session");
        stop();
    }
    settings_ = settings;
    if (auto st = store::shared(store::settingsOf(config)); st != pump_.store()) {
        pump_.start(
            std::move(st), kWindow / 2, [this](const store::Entry& e) { return node_.replay(e); },
            [this] { return connection_.connected() && node_.mayReplay(); });
    }
    node_.attach(gateway, *settings);
    if (!connection_.running()) {
        return start(config.mqtt, why);
    }
    return true;
}

bool SparkplugFrontEnd::start(const MqttConfig& broker, std::string& why) {
    broker_ = broker;
    MqttConnection::Settings s;
    s.broker = broker;
    s.clientId = settings_->clientId;
    s.name = "Sparkplug";
    MqttConnection::Callbacks cb;
    cb.beforeConnect = [this] {
        connection_.setWill({node_.willTopic(), node_.willPayload(), 1, false});
    };
    cb.connected = [this] {
        // Retain as published: a command sent retained is refused even
        // when it arrives live (the broker would hand it over again at
        // every subscription).
        for (const auto& filter : node_.subscriptions()) {
            connection_.subscribe(filter, 1, MqttConnection::kRetainAsPublished);
        }
        ++sessions_;
        node_.connected();
        pump_.wake();
    };
    cb.disconnected = [this] {
        pump_.connectionLost();
        node_.disconnected();
    };
    cb.acknowledged = [this](int mid) { pump_.acknowledged(mid); };
    cb.message = [this](const MqttConnection::Message& m) {
        node_.message(m.topic, m.payload, m.retain);
    };
    return connection_.start(s, std::move(cb), why);
}

void SparkplugFrontEnd::finishRestart() {
    // Joined outside the lock: a restart in progress stops the network
    // thread, which may be waiting for the lock in restart().
    std::thread pending;
    {
        std::lock_guard lock(restartMutex_);
        pending = std::move(restartThread_);
    }
    if (pending.joinable()) {
        pending.join();
    }
}

void SparkplugFrontEnd::stop() {
    finishRestart();
    if (connection_.running()) {
        node_.sayGoodbye();
        connection_.stop();
        node_.disconnected();
    }
}

void SparkplugFrontEnd::restart() {
    std::lock_guard lock(restartMutex_);
    if (restartThread_.joinable()) {
        restartThread_.join();
    }
    restartThread_ = std::thread([this] {
        connection_.stop();
        node_.disconnected();
        std::string why;
        if (!start(broker_, why)) {
            logError("sparkplug: cannot start a new session: " + why);
        }
    });
}

void SparkplugFrontEnd::detach() {
    node_.detach();
}

void SparkplugFrontEnd::shutdown() {
    stop();
    pump_.release();
}

}  // namespace fxgate::sparkplug
