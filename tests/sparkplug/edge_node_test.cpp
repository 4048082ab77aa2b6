// The edge node against a transport in memory: what becomes of changes that
// were gathered for a DDATA when the connection goes.
#include "sparkplug/edge_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/gateway.h"
#include "sparkplug/config.h"
#include "store/store.h"

namespace {

namespace spb = fxgate::sparkplug;

struct FakeBroker {
    std::mutex mutex;
    bool up = true;
    std::vector<std::string> topics;         // published, in order
    std::vector<fxgate::store::Entry> kept;  // handed to the outbox

    spb::Transport transport() {
        spb::Transport t;
        t.publish = [this](const std::string& topic, const std::string&, int, bool) {
            std::lock_guard lock(mutex);
            if (up) {
                topics.push_back(topic);
            }
            return up;
        };
        t.restart = [] {};
        t.publishAcked = [](const std::string&, const std::string&) -> std::optional<int> {
            return std::nullopt;
        };
        t.keep = [this](fxgate::store::Entry e) {
            std::lock_guard lock(mutex);
            kept.push_back(std::move(e));
        };
        t.behind = [] { return false; };
        return t;
    }
    size_t count(const std::string& suffix) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(
            std::count_if(topics.begin(), topics.end(), [&](const std::string& t) {
                return t.size() >= suffix.size() &&
                       t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
            }));
    }
};

struct Plant {
    fxgate::Config config;
    std::unique_ptr<fxgate::Gateway> gateway;

    explicit Plant(int batchMs) {
        auto hooks = fxgate::ConfigHooks::defaults();
        spb::installConfigHooks(hooks);
        fxgate::store::installConfigHooks(hooks);
        auto loaded = fxgate::parseConfig(
            "[mqtt]\nport = 1\n[store]\npath = \"\"\n"
            "[sparkplug]\ngroup_id = \"plant\"\nedge_node_id = \"line1\"\nbatch_ms = " +
                std::to_string(batchMs) +
                "\n[[plc]]\nname = \"press\"\nport = \"tcp://127.0.0.1:1\"\nfamily = \"fx3u\"\n"
                "  [[plc.tag]]\n  name = \"speed\"\n  device = \"D100\"\n",
            "plant.toml", hooks);
        if (!loaded.config) {
            ADD_FAILURE() << loaded.errors.front().text();
            return;
        }
        config = *loaded.config;
        gateway = std::make_unique<fxgate::Gateway>(config);
    }
    // The PLC online with its first value: its DBIRTH goes out.
    void value(int v) {
        const auto& tag = config.plcs[0].tags[0];
        gateway->cache().setValue(0, 0, tag, *fxclient::parseValue(tag.type, std::to_string(v)));
    }
    void online() {
        fxgate::PlcStatus s;
        s.online = true;
        s.scans = 1;
        gateway->cache().setStatus(0, s, true);
    }
};

// A change gathered for the next DDATA when the connection drops, or when
// the DDATA cannot be handed over, goes to the outbox as history, not away.
TEST(EdgeNode, GatheredChangesOutliveALostConnection) {
    for (const bool dropFirst : {true, false}) {
        SCOPED_TRACE(dropFirst ? "connection lost before the batch went"
                               : "the batch's publish refused");
        // A batch long enough never to go out by itself (dropFirst), or none.
        Plant plant(dropFirst ? 10000 : 0);
        ASSERT_TRUE(plant.gateway);
        FakeBroker broker;
        spb::EdgeNode node(broker.transport());
        node.attach(*plant.gateway, *spb::settingsOf(plant.config));
        node.connected();
        plant.online();
        plant.value(1);
        ASSERT_EQ(broker.count("DBIRTH/line1/press"), 1u);
        if (dropFirst) {
            plant.value(2);  // gathered
            broker.up = false;
            node.disconnected();
        } else {
            broker.up = false;  // gone; the node has not heard yet
            plant.value(2);
            node.disconnected();
        }
        EXPECT_EQ(broker.count("DDATA/line1/press"), 0u);
        ASSERT_EQ(broker.kept.size(), 1u);
        EXPECT_EQ(broker.kept[0].key, "press/speed");
        EXPECT_EQ(broker.kept[0].value, "2");
        node.detach();
    }
}

}  // namespace
