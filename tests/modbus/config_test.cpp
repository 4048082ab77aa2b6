// The [modbus] section and the Modbus keys of [[plc]], through the
// gateway's configuration loader: what a good file gives, and the line and
// reason of each mistake.
#include "core/config.h"

#include <gtest/gtest.h>

#include <regex>

#include "modbus/config.h"

namespace fxgate::modbus {
namespace {

// Builds the default hooks, installs them and parses the text under the file name plant.toml, so
// each test reads either the resulting config or the first error.
LoadResult load(const std::string& text) {
    ConfigHooks hooks = ConfigHooks::defaults();
    installConfigHooks(hooks);
    return parseConfig(text, "plant.toml", hooks);
}

const char* kPlcs = R"(
[[plc]]
name = "a"
port = "tcp://127.0.0.1:5020"
family = "fx3u"
  [[plc.tag]]
  name = "t"
  device = "D20"
  type = "float32"

[[plc]]
name = "b"
port = "tcp://127.0.0.1:5021"
family = "fx1s"
unit_id = 7
)";

TEST(ModbusConfig, GoodFileGivesSettingsAndUnits) {
    const auto r = load(std::string(R"([modbus]
listen = "0.0.0.0:1503"
max_connections = 3
idle_timeout_s = 5
)") + kPlcs + R"(  [plc.modbus]
  word_order = "high_first"
  writable = ["D0-D9", "Y0"]
  [[plc.modbus.map]]
  table = "input_registers"
  address = 3000
  device = "CN235"
  count = 2
)");
    // gtest builds the streamed text only when the assertion fails, so errors.front() is read only
    // when there is no config.
    ASSERT_TRUE(r.config) << r.errors.front().text();
    const auto s = settingsOf(*r.config);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->host, "0.0.0.0");
    EXPECT_EQ(s->port, 1503);
    EXPECT_EQ(s->maxConnections, 3u);
    EXPECT_EQ(s->idle, std::chrono::seconds(5));
    ConfigDiagnostics d("plant.toml");
    const auto units = unitsOf(*r.config, d);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].id, 1);  // its place in the file
    EXPECT_EQ(units[1].id, 7);
    EXPECT_EQ(units[1].writable.size(), 2u);
    // CN235 is a 32-bit counter. With word_order high_first, the first mapped register, 3000,
    // carries its word 1, the high word.
    const auto cn = units[1].mapping.locate(Table::kInputRegisters, 3000);
    ASSERT_TRUE(cn);
    EXPECT_EQ(cn->device, 235u);
    EXPECT_EQ(cn->word, 1u) << "high word first";
    EXPECT_FALSE(units[1].mapping.locate(Table::kHoldingRegisters, 256)) << "FX1S: D0-D255";
}

// Without a [modbus] section the file still loads, and settingsOf gives nothing, so no server is
// configured.
TEST(ModbusConfig, NoSectionNoServer) {
    const auto r = load(kPlcs);
    ASSERT_TRUE(r.config);
    EXPECT_FALSE(settingsOf(*r.config));
}

TEST(ModbusConfig, MistakesNameTheirLine) {
    struct Case {
        std::string text;
        uint32_t line;
        const char* says;
    };
    const std::string plcB = std::string(kPlcs);
    const Case cases[] = {
        {"[modbus]\nlisten = \"localhost\"\n" + plcB, 2, "HOST:PORT"},
        {"[modbus]\nlisten = \"127.0.0.1:70000\"\n" + plcB, 2, "HOST:PORT"},
        {"[modbus]\nlisen = \"127.0.0.1:1502\"\n" + plcB, 2, "unknown key 'lisen' in [modbus]"},
        {"[modbus]\nmax_connections = 0\n" + plcB, 2, "max_connections"},
        {"[modbus]\n" + plcB + "  [plc.modbus]\n  writable = [\"X0-X7\"]\n", 18,
         "inputs (X) cannot be written"},
        {"[modbus]\n" + plcB + "  [plc.modbus]\n  writable = [\"D9-D0\"]\n", 18, "first <= last"},
        {"[modbus]\n" + plcB + "  [plc.modbus]\n  word_order = \"big\"\n", 18, "word_order"},
        {"[modbus]\n" + plcB +
             "  [plc.modbus]\n  [[plc.modbus.map]]\n  table = \"holding\"\n"
             "  address = 0\n  device = \"D0\"\n  count = 1\n",
         18, "table in [[plc.modbus.map]]"},
        {"[modbus]\n" + plcB +
             "  [plc.modbus]\n  [[plc.modbus.map]]\n  table = \"holding_registers\"\n"
             "  address = 100\n  device = \"D300\"\n  count = 1\n",
         18, "D300: outside FX1S"},
        {"[modbus]\n" + std::regex_replace(plcB, std::regex("unit_id = 7"), "unit_id = 1"), 12,
         "unit_id 1 is another PLC's"},
    };
    for (const Case& c : cases) {
        const auto r = load(c.text);
        ASSERT_FALSE(r.config) << c.says;
        const ConfigError& e = r.errors.front();
        EXPECT_NE(e.text().find(c.says), std::string::npos) << e.text();
        if (c.line != 0) {
            EXPECT_EQ(e.line, c.line) << e.text();
        }
    }
}

}  // namespace
}  // namespace fxgate::modbus
