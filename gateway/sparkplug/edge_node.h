// fxgate as a Sparkplug B edge node, apart from the broker connection: the
// births, deaths and data of the node and of each PLC (a device), bdSeq and
// seq, aliases, the primary host's STATE, and commands (NCMD rebirth, DCMD
// writes through the gateway's one write path).
//
// Topics (namespace spBv1.0):
//   spBv1.0/<group>/NBIRTH|NDEATH|NCMD/<edge node>
//   spBv1.0/<group>/DBIRTH|DDEATH|DDATA|DCMD/<edge node>/<plc>
//   spBv1.0/STATE/<primary host>           the host's {"online": ..., "timestamp": ...}
//
// The node's metrics are bdSeq and "Node Control/Rebirth" (alias 0); every
// tag is a metric of its PLC's device, aliases 1, 2, ... across the plant.
// The connection calls willPayload() before each attempt (the NDEATH with the
// bdSeq that the following NBIRTH carries), connected() and disconnected(),
// and message() for what arrives on subscriptions().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway.h"
#include "sparkplug/codec.h"
#include "sparkplug/command.h"
#include "sparkplug/config.h"
#include "store/store.h"

namespace fxgate::sparkplug {

// What the edge node needs from its broker connection.
struct Transport {
    // Queues a message; false when it cannot (not connected).
    std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain)>
        publish;
    // Ends the session (the broker keeps no will: the edge node has said its
    // NDEATH) and connects again, with a new will.
    std::function<void()> restart;
    // Optional, the outbox: publishes a message of QoS 1 and gives its
    // message id (nullopt when it cannot); keeps a change the node cannot
    // publish now; says whether the outbox still holds changes (or the
    // broker is behind), so that a live value never overtakes history.
    std::function<std::optional<int>(const std::string& topic, const std::string& payload)>
        publishAcked;
    std::function<void(store::Entry)> keep;
    std::function<bool()> behind;
};

class EdgeNode {
  public:
    struct Stats {
        bool online = false;  // NBIRTH sent in this session
        uint64_t bdSeq = 0;
        uint64_t births = 0;           // NBIRTH and DBIRTH
        uint64_t dataMessages = 0;     // DDATA
        uint64_t dataBytes = 0;        // DDATA topic and payload bytes
        uint64_t values = 0;           // metrics in DDATA
        uint64_t commandsApplied = 0;  // DCMD metrics the PLC took
        uint64_t commandsRefused = 0;  // DCMD payloads refused, or metrics the PLC did not take
    };

    explicit EdgeNode(Transport transport);
    ~EdgeNode();
    EdgeNode(const EdgeNode&) = delete;
    EdgeNode& operator=(const EdgeNode&) = delete;

    // Serves `gateway` with `settings` (a new plant: born again when online).
    void attach(Gateway& gateway, const Settings& settings);
    void detach();

    std::string topic(std::string_view type, std::string_view device = {}) const;
    // Filters to subscribe to (QoS 1): NCMD, DCMD of every device, the
    // primary host's STATE.
    std::vector<std::string> subscriptions() const;
    // The will of the next connection attempt: NDEATH with the next bdSeq.
    std::string willTopic() const { return topic("NDEATH"); }
    std::string willPayload();

    void connected();
    void disconnected();
    void message(const std::string& topic, std::string_view payload, bool retained);
    // Last words before a clean disconnect (which sends no will): DDEATH of
    // every device and NDEATH, published now.
    void sayGoodbye();

    Stats stats() const;

    // The outbox's side: whether history may go out now (born, and the
    // primary host online when there is one), and one kept change sent as
    // DDATA with is_historical and its own time stamp: its message id, 0
    // when it is left out (its device is not born in this session).
    bool mayReplay() const;
    std::optional<int> replay(const store::Entry& e);

  private:
    void onCacheEvent(const CacheEvent& e);
    void birthAllLocked();
    bool deviceReadyLocked(size_t plc) const;
    void deviceBirthLocked(size_t plc);
    void deviceDeathLocked(size_t plc);
    bool publishLocked(const std::string& topic, const pb::Payload& p, int qos = 0);
    std::string nodeDeathLocked() const;
    uint64_t nextSeqLocked();
    void flushLocked();
    // Hands a PLC's gathered changes to the outbox (when there is one).
    void keepPendingLocked(size_t plc);
    void flusher();
    void command(size_t plc, std::string_view payload);
    void nodeCommand(std::string_view payload);
    void hostState(std::string_view payload);
    bool mayBirthLocked() const;

    Transport transport_;
    std::mutex writeMutex_;  // taken before mutex_, never while holding it
    mutable std::mutex mutex_;
    Gateway* gateway_ = nullptr;
    std::optional<Settings> settings_;
    std::optional<AliasMap> aliases_;
    TagCache::Subscription subscription_;
    bool connected_ = false;
    bool born_ = false;
    bool hostOnline_ = false;
    uint64_t hostStateTs_ = 0;
    int64_t bdSeq_ = -1;
    uint64_t seq_ = 0;
    std::vector<std::string> devices_;  // PLC names of the plant last attached
    std::vector<bool> deviceBorn_;
    std::vector<std::optional<uint64_t>> scansAtOnline_;  // per PLC, since it came online
    std::vector<std::map<size_t, TagState>> pending_;     // per PLC, by tag
    bool anyPending_ = false;
    Stats stats_;

    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread flushThread_;
};

}  // namespace fxgate::sparkplug
