// The configuration check: every problem with its file and line, unknown
// keys named, and module sections accepted through hooks.
#include "core/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/config_reference.h"

namespace {

using fxgate::parseConfig;

// A file that loads and exercises the defaults: tag "speed" sets its own poll_ms of 50, while tag
// "run" sets neither poll_ms nor type, so it inherits the PLC's 200 and gets bool because M10 is a
// bit device. [http] is not a core section and must pass through untouched.
constexpr const char* kGood = R"(
[mqtt]
host = "127.0.0.1"
prefix = "plant/hall2"

[[plc]]
name = "press1"
port = "tcp://127.0.0.1:5020"
family = "fx3u"
poll_ms = 200
unit_id = 3

  [[plc.tag]]
  name = "speed"
  device = "D7000"
  type = "float32"
  writable = true
  min = 0
  max = 100
  poll_ms = 50

  [[plc.tag]]
  name = "run"
  device = "M10"

[http]
listen = "127.0.0.1:8080"
)";

TEST(GatewayConfig, GoodFileGivesThePlant) {
    auto r = parseConfig(kGood, "plant.toml");
    // On a failed parse, the first error's text becomes the failure message.
    ASSERT_TRUE(r.config) << r.errors.front().text();
    const auto& c = *r.config;
    EXPECT_EQ(c.mqtt.prefix, "plant/hall2");
    ASSERT_EQ(c.plcs.size(), 1u);
    const auto& p = c.plcs[0];
    EXPECT_EQ(p.family, fxclient::Family::kFX3U);
    ASSERT_EQ(p.tags.size(), 2u);
    // The tag's own poll_ms of 50 wins over the PLC's 200.
    EXPECT_EQ(p.tags[0].poll.count(), 50);
    EXPECT_EQ(p.tags[1].poll.count(), 200);  // the PLC's default
    EXPECT_EQ(p.tags[1].typeText, "bool");   // a bit's default type
    EXPECT_TRUE(p.tags[0].writable);
    // section() returns null for an absent section, so the pointer is checked before the next line
    // dereferences it.
    ASSERT_NE(c.section("http"), nullptr);  // kept for the HTTP module
    EXPECT_EQ(c.section("http")->get("listen")->value<std::string>(), "127.0.0.1:8080");
}

std::string slmp(const std::string& plcExtra, const std::string& tag) {
    return "[[plc]]\nname = \"p\"\nprotocol = \"slmp\"\n" +
           (plcExtra.rfind("port", 0) == 0 ? plcExtra : "port = \"tcp://h:5000\"\n" + plcExtra) +
           "  [[plc.tag]]\n" + tag;
}

// One broken thing per case: the line it is on and what the message says.
struct Broken {
    // Labels the case in each failure message.
    const char* name;
    // The whole file text handed to the parser.
    std::string text;
    // The 1-based line the first error must name, counted across the whole concatenated text.
    uint32_t line;
    // A substring of the first error's text. The empty string of the syntax case is always found,
    // so that case checks only the line.
    const char* says;
};

std::string plc(const std::string& plcExtra, const std::string& tag) {
    return "[[plc]]\nname = \"p\"\nport = \"ttyUSB0\"\nfamily = \"fx3u\"\n" + plcExtra +
           "  [[plc.tag]]\n" + tag;
}

TEST(GatewayConfig, EveryProblemNamesFileLineAndWhat) {
    const std::string tag = "  name = \"t\"\n  device = \"D0\"\n";
    const Broken cases[] = {
        {"syntax", "[mqtt\n", 1, ""},
        {"unknown top key", "[mqtx]\n" + plc("", tag), 1, "unknown key 'mqtx'"},
        {"unknown mqtt key", "[mqtt]\nhost = \"h\"\npolll = 3\n" + plc("", tag), 3,
         "unknown key 'polll' in [mqtt]"},
        {"port range", "[mqtt]\nport = 70000\n" + plc("", tag), 2, "from 1 to 65535"},
        {"wrong kind", "[mqtt]\nport = \"1883\"\n" + plc("", tag), 2, "must be an integer"},
        {"password without user", "[mqtt]\npassword = \"x\"\n" + plc("", tag), 2,
         "needs a 'username'"},
        {"wildcard prefix", "[mqtt]\nprefix = \"a/#\"\n" + plc("", tag), 2, "'prefix'"},
        {"missing port", "[[plc]]\nname = \"p\"\n", 1, "missing key 'port'"},
        {"bad tcp port", "[[plc]]\nname = \"p\"\nport = \"tcp://h:0\"\n", 3, "tcp://HOST:PORT"},
        {"parity", plc("baud = 9600\nparity = \"mark\"\n", tag), 6, "parity 'mark'"},
        {"baud", plc("baud = 12345\n", tag), 5, "not a standard rate"},
        {"unknown plc key", plc("pol_ms = 5\n", tag), 5, "unknown key 'pol_ms' in [[plc]]"},
        {"unknown tag key", plc("", tag + "  writeable = true\n"), 8,
         "unknown key 'writeable' in [[plc.tag]]"},
        {"bad device", plc("", "  name = \"t\"\n  device = \"Q7\"\n"), 7, "device 'Q7'"},
        {"outside family", plc("", "  name = \"t\"\n  device = \"D8600\"\n"), 7, "D8600"},
        {"bool on a word", plc("", tag + "  type = \"bool\"\n"), 8, "needs a bit device"},
        {"word type on a bit", plc("", "  name = \"t\"\n  device = \"M1\"\n  type = \"int16\"\n"),
         8, "is a bit"},
        {"writable input", plc("", "  name = \"t\"\n  device = \"X1\"\n  writable = true\n"), 8,
         "input"},
        {"min above max", plc("", tag + "  min = 5\n  max = 1\n"), 8, "'min' is above 'max'"},
        {"scale on bool", plc("", "  name = \"t\"\n  device = \"M1\"\n  scale = 2.0\n"), 8,
         "applies to numbers"},
        {"reserved tag name", plc("", "  name = \"status\"\n  device = \"D0\"\n"), 6, "'status'"},
        {"topic-unsafe name", plc("", "  name = \"a/b\"\n  device = \"D0\"\n"), 6,
         "must use letters"},
        {"duplicate tag", plc("", tag) + "  [[plc.tag]]\n" + tag, 8, "appears twice"},
        {"bad unit_id", plc("unit_id = 300\n", tag), 5, "unit_id"},
        {"slmp on an FX3U", slmp("family = \"fx3u\"\n", tag), 5, "slmp reaches FX5 PLCs only"},
        {"slmp on a serial port", slmp("port = \"ttyUSB0\"\n", tag), 4,
         "takes port = \"tcp://HOST:PORT\""},
        {"FX5 X numbers are octal", slmp("", "  name = \"t\"\n  device = \"X18\"\n"), 7,
         "X numbers are octal"},
        {"FX5 has SD, not D8000", slmp("", "  name = \"t\"\n  device = \"D8000\"\n"), 7,
         "outside FX5U's D0-D7999"},
        {"FX5 hex W beyond its points", slmp("", "  name = \"t\"\n  device = \"W8000\"\n"), 7,
         "outside FX5U's W0-W7FFF"},
        {"a device FX5 refuses", slmp("", "  name = \"t\"\n  device = \"ZR0\"\n"), 7,
         "ZR is refused"},
        {"an FX5 device over 1E",
         "[[plc]]\nname = \"p\"\nport = \"tcp://h:5000\"\nprotocol = \"mc1e\"\n"
         "  [[plc.tag]]\n  name = \"t\"\n  device = \"W0\"\n",
         7, "reached over protocol = \"slmp\" only"},
        {"frame on 1E",
         "[[plc]]\nname = \"p\"\nport = \"tcp://h:5000\"\nprotocol = \"mc1e\"\nframe = \"4e\"\n"
         "  [[plc.tag]]\n" +
             tag,
         5, "frame is a key of protocol = \"slmp\""},
        {"bad frame", slmp("frame = \"2e\"\n", tag), 5, "frame '2e' must be 3e or 4e"},
        {"password file missing", slmp("password_file = \"no-such.pw\"\n", tag), 5,
         "password_file 'no-such.pw' cannot be read"},
        {"float on a 32-bit counter",
         plc("", "  name = \"t\"\n  device = \"CN200\"\n  type = \"float32\"\n"), 8,
         "32-bit counter"},
        {"string on a 32-bit counter",
         plc("", "  name = \"t\"\n  device = \"CN200\"\n  type = \"string:2\"\n"), 8,
         "32-bit counter"},
        {"string beyond a frame",
         plc("frame_bytes = 16\n", "  name = \"t\"\n  device = \"D0\"\n  type = \"string:9\"\n"), 9,
         "more than one frame"},
        {"bad response prefix", "[mqtt]\nresponse_prefix = \"a/#\"\n", 2, "response_prefix"},
        {"1E time-out under its monitoring timer",
         "[[plc]]\nname = \"p\"\nport = \"tcp://h:5000\"\nprotocol = \"mc1e\"\n"
         "timeout_ms = 300\n  [[plc.tag]]\n" +
             tag,
         5, "at least 500 ms"},
        {"wait_ms on a programming port", plc("wait_ms = 70\n", tag), 5,
         "wait_ms is a key of protocol = \"computer-link\""},
        {"wait_ms too long", plc("protocol = \"computer-link\"\nwait_ms = 200\n", tag), 6,
         "wait_ms"},
        {"local_port over TCP",
         "[[plc]]\nname = \"p\"\nport = \"tcp://h:5000\"\nprotocol = \"mc1e\"\n"
         "local_port = 5001\n  [[plc.tag]]\n" +
             tag,
         5, "local_port is a key of protocol = \"mc1e\" or \"slmp\" with port = \"udp://"},
    };
    for (const auto& c : cases) {
        auto r = parseConfig(c.text, "plant.toml");
        // A single broken line must be enough to withhold the whole config.
        ASSERT_FALSE(r.config) << c.name;
        ASSERT_FALSE(r.errors.empty()) << c.name;
        // Only the first error is checked, so the PLC the helpers append must add none ahead of
        // the intended one.
        const auto& e = r.errors.front();
        EXPECT_EQ(e.file, "plant.toml") << c.name;
        EXPECT_EQ(e.line, c.line) << c.name << ": " << e.text();
        // e.text() holds the full message, so `says` may match either the message or the prefix.
        EXPECT_NE(e.text().find(c.says), std::string::npos) << c.name << ": " << e.text();
        // rfind from position 0 is a prefix test: the text must start with "plant.toml:<line>".
        EXPECT_EQ(e.text().rfind("plant.toml:" + std::to_string(c.line), 0), 0u) << e.text();
    }
}

TEST(GatewayConfig, ReportsEveryProblemNotJustTheFirst) {
    auto r = parseConfig("[mqtt]\nport = 0\nqos = 3\n[[plc]]\nname = \"p\"\nport = \"tcp://h:0\"\n",
                         "f.toml");
    ASSERT_EQ(r.errors.size(), 3u);
    // Errors come back in file order.
    EXPECT_EQ(r.errors[0].line, 2u);
    EXPECT_EQ(r.errors[1].line, 3u);
    EXPECT_EQ(r.errors[2].line, 6u);
}

TEST(GatewayConfig, TwoPlcsOnOnePortAreRefused) {
    const std::string a = "[[plc]]\nname = \"a\"\nport = \"COM1\"\n";
    const std::string b = "[[plc]]\nname = \"b\"\nport = \"/dev/ttyS0\"\n";
    // The two port strings differ as text, yet the parser must treat them as one port.
    auto r = parseConfig(a + b, "f.toml");
    ASSERT_FALSE(r.config);
    EXPECT_EQ(r.errors[0].line, 4u);
    // `what` is the bare message without the file:line prefix that text() adds.
    EXPECT_NE(r.errors[0].what.find("already PLC 'a'"), std::string::npos) << r.errors[0].what;
}

// What --check prints: each problem as a compiler would, the PLC named by its
// line while its name is broken, and warnings for what loads but serves nothing.
TEST(GatewayConfig, CheckLinesNameFileLineAndSeverity) {
    struct Case {
        const char* name;
        std::string text;
        // Only one of the two lists is compared: the errors when there are any, otherwise the
        // warnings, so a case cannot check both at once.
        std::vector<std::string> lines;  // gccText() of the errors, else the warnings
    };
    const std::string tag = "  [[plc.tag]]\n  name = \"t\"\n  device = \"D0\"\n";
    const Case cases[] = {
        {"bad name, then its port taken",
         "[[plc]]\nname = \"bad name\"\nport = \"COM1\"\n" + tag +
             "[[plc]]\nname = \"b\"\nport = \"COM1\"\n" + tag,
         {"f.toml:2: error: PLC name 'bad name' must use letters, digits, '_', '-' and '.' (at "
          "most 64)",
          "f.toml:7: error: PLC 'b': port 'COM1' is already the [[plc]] at line 1's (a "
          "programming port serves one PLC; stations of a computer link share a line)"}},
        {"1E on an FX2N",
         "[[plc]]\nname = \"a\"\nport = \"tcp://h:5551\"\nprotocol = \"mc1e\"\n"
         "family = \"fx2n\"\n" +
             tag,
         {"f.toml:5: error: mc1e reaches FX3 PLCs only (FX3U-ENET-ADP, FX3U-ENET, FX3GE), not "
          "FX2N; use fx3u, fx3g or auto"}},
        {"a PLC without tags",
         "[[plc]]\nname = \"a\"\nport = \"COM1\"\n" + tag +
             "[[plc]]\nname = \"b\"\nport = \"COM2\"\n",
         {"f.toml:7: warning: PLC 'b' has no [[plc.tag]]: only its status is published"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseConfig(c.text, "f.toml");
        std::vector<std::string> got;
        // A file that has errors is compared on its errors; a file that loads is compared on its
        // warnings.
        for (const auto& e : r.errors.empty() ? r.warnings : r.errors) {
            // gccText() adds the severity word after file:line, as in "f.toml:7: warning: ...".
            got.push_back(e.gccText());
        }
        EXPECT_EQ(got, c.lines);
    }
}

TEST(GatewayConfig, ModuleHooksCheckTheirOwnSections) {
    // Starts from the default hooks and adds one for the top-level [http] section. The parser then
    // hands that section to this function instead of accepting it silently.
    auto hooks = fxgate::ConfigHooks::defaults();
    hooks.set({fxgate::ConfigHook::Scope::kTop, "http",
               [](const toml::node& n, fxgate::ConfigDiagnostics& d) {
                   // as_table() is null when "http" is not a table, and that case fails the hook
                   // too.
                   if (!n.as_table() || !n.as_table()->get("listen")) {
                       d.error(n, "[http] needs 'listen'");
                   }
               }});
    auto r = parseConfig(std::string("[[plc]]\nname = \"a\"\nport = \"COM1\"\n[http]\nport = 1\n"),
                         "f.toml", hooks);
    ASSERT_FALSE(r.config);
    // text() gives file:line and the hook's message with no severity word.
    EXPECT_EQ(r.errors[0].text(), "f.toml:4: [http] needs 'listen'");
}

// The computer link's message wait and 1E's fixed UDP port reach the client.
TEST(GatewayConfig, LinkWaitAndUdpLocalPortReachTheClient) {
    const std::string tag = "  [[plc.tag]]\n  name = \"t\"\n  device = \"D0\"\n";
    auto r = parseConfig(
        "[[plc]]\nname = \"st1\"\nport = \"ttyUSB0\"\nprotocol = \"computer-link\"\n"
        "station = 1\nwait_ms = 70\n" +
            tag +
            "[[plc]]\nname = \"eth\"\nport = \"udp://10.0.0.5:5001\"\nprotocol = \"mc1e\"\n"
            "local_port = 5002\n" +
            tag,
        "plant.toml");
    ASSERT_TRUE(r.config) << (r.errors.empty() ? "" : r.errors.front().text());
    // clientOptions() is where the parsed wait reaches the client, as link.waitMs.
    EXPECT_EQ(r.config->plcs[0].clientOptions().link.waitMs, 70u);
    // The UDP local port reaches the client as transport.localPort.
    EXPECT_EQ(r.config->plcs[1].clientOptions().transport.localPort, 5002);
}

}  // namespace

// fxgate.toml(5) is made from configKeys(), and the parser reads its keys
// through the same rows: every row is on the page under its section, and
// every row of the core parser is a key it takes (not "unknown").
namespace reference {

using fxgate::ConfigKey;
using fxgate::configKeys;

// Maps a config row's section to the .SH heading text on the page. The empty section is the top
// level, and any section other than "", mqtt and plc falls to "[[plc.tag]]".
std::string heading(std::string_view section) {
    return section.empty()     ? "TOP LEVEL"
           : section == "mqtt" ? "[mqtt]"
           : section == "plc"  ? "[[plc]]"
                               : "[[plc.tag]]";
}

// The value of a row's type that parses, if not always checks.
std::string sample(const ConfigKey& k) {
    // k.min is the lowest value the row allows, so it parses as an integer even where other rules
    // reject it.
    if (k.type == "integer") {
        return std::to_string(k.min);
    }
    // Any type not named here, table and array included, gets the string "x". The parser test
    // skips table and array rows before calling this.
    return k.type == "number" ? "1.5" : k.type == "boolean" ? "true" : "\"x\"";
}

TEST(ConfigReference, ThePageNamesEveryKeyUnderItsSection) {
    // FXGATE_TOML_PAGE is the path of the roff page; without it every key below would fail.
    std::ifstream in(FXGATE_TOML_PAGE);
    ASSERT_TRUE(in) << FXGATE_TOML_PAGE;
    std::map<std::string, std::set<std::string>> keysUnder;  // heading -> ".B key"
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        // A ".SH " line starts a heading; ".B " lines until the next heading are keys under it. A
        // ".B " line before any heading lands under "".
        if (line.rfind(".SH ", 0) == 0) {
            section = line.substr(4);
        } else if (line.rfind(".B ", 0) == 0) {
            keysUnder[section].insert(line.substr(3));
        }
    }
    for (const ConfigKey& k : configKeys()) {
        std::string key(k.key);
        // operator[] inserts an empty set for a heading the page lacks, so a missing heading fails
        // like a missing key.
        EXPECT_TRUE(keysUnder[heading(k.section)].count(key))
            << k.key << " is not under " << heading(k.section);
    }
}

TEST(ConfigReference, TheParserTakesEveryKeyOfTheTable) {
    // Top-level text starts with an empty include array and must precede every table.
    std::string top = "include = []\n";
    std::string mqtt = "[mqtt]\n";
    std::string plc = "[[plc]]\n";
    std::string tag = "[[plc.tag]]\n";
    for (const ConfigKey& k : configKeys()) {
        // Rows marked frontEnd, and table or array rows that a scalar sample cannot stand for, get
        // no line.
        if (k.frontEnd || k.type == "table" || k.type == "array") {
            continue;
        }
        // mqtt rows go to [mqtt] and plc rows to [[plc]]; every other row falls to [[plc.tag]].
        std::string& into = k.section == "mqtt" ? mqtt : k.section == "plc" ? plc : tag;
        // Example: an integer row with min 1 adds "key = 1" to its section's text.
        into += std::string(k.key) + " = " + sample(k) + "\n";
    }
    // The order top, mqtt, plc, tag keeps [[plc.tag]] after the [[plc]] it belongs to.
    const auto r = fxgate::parseConfig(top + mqtt + plc + tag, "all.toml");
    for (const auto& e : r.errors) {
        EXPECT_EQ(e.what.find("unknown key"), std::string::npos) << e.text();
    }
    // The samples break rules (only their names matter here), and the file
    // was read: the rules are the parser's, not TOML's.
    const bool read = std::any_of(r.errors.begin(), r.errors.end(), [](const auto& e) {
        // tls_ca gets the string sample "x". Only the parser's own check, reading that file,
        // reports it as unreadable, so this message proves the text got past TOML syntax.
        return e.what.find("'tls_ca' in [mqtt]: cannot read") != std::string::npos;
    });
    EXPECT_TRUE(read);
}

// The defaults the page gives are those a file without the keys gets.
TEST(ConfigReference, ThePagesDefaultsAreTheParsersDefaults) {
    // The file names only what a PLC and a tag require, so every value compared below is the
    // parser's default.
    const auto r = fxgate::parseConfig(R"(
[mqtt]
[[plc]]
name = "p"
port = "ttyUSB0"
  [[plc.tag]]
  name = "t"
  device = "D0"
)",
                                       "defaults.toml");
    ASSERT_TRUE(r.config) << r.errors.front().text();
    const auto& m = r.config->mqtt;
    const auto& p = r.config->plcs.at(0);
    const auto& t = p.tags.at(0);
    // Default stream formatting: 9600 gives "9600" and 1.0 gives "1", the spelling compared with
    // the page's default text.
    const auto text = [](double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    };
    // Each name is "section.key" and is paired with the parsed value rendered as text.
    const std::pair<const char*, std::string> cases[] = {
        {"mqtt.host", m.host},
        {"mqtt.port", text(m.port)},
        {"mqtt.prefix", m.prefix},
        {"mqtt.qos", text(m.qos)},
        {"mqtt.keepalive_s", text(m.keepaliveS)},
        {"plc.protocol", "programming"},
        {"plc.family", p.family == fxclient::Family::kAuto ? "auto" : "?"},
        {"plc.baud", text(p.line.baud)},
        {"plc.data_bits", text(p.line.dataBits)},
        {"plc.parity", p.line.parity == 'E' ? "even" : "?"},
        {"plc.stop_bits", text(p.line.stopBits)},
        {"plc.timeout_ms", text(static_cast<double>(p.timeout.count()))},
        {"plc.attempts", text(p.attempts)},
        {"plc.poll_ms", text(static_cast<double>(p.poll.count()))},
        {"plc.station", text(p.link.station)},
        {"plc.format", text(p.link.format)},
        {"plc.sum", p.link.sum ? "true" : "false"},
        {"plc.wait_ms", text(p.link.waitMs)},
        {"plc.code", p.mc.ascii ? "ascii" : "binary"},
        {"plc.tag.writable", t.writable ? "true" : "false"},
        {"plc.tag.deadband", text(t.deadband)},
        {"plc.tag.scale", text(t.scale)},
        {"plc.tag.offset", text(t.offset)},
    };
    for (const auto& [name, parsed] : cases) {
        const std::string_view full(name);
        // Splits at the last dot: "plc.tag.writable" gives section "plc.tag" and key "writable";
        // "mqtt.port" gives "mqtt" and "port".
        const size_t dot = full.rfind('.');
        const ConfigKey* k = fxgate::findConfigKey(full.substr(0, dot), full.substr(dot + 1));
        // Null means the reference table has no row for the name.
        ASSERT_NE(k, nullptr) << name;
        EXPECT_EQ(k->defaultValue, parsed) << name;
    }
    // Confirms the enum behind the hard-coded "programming" text.
    EXPECT_EQ(p.protocol, fxclient::Protocol::kProgramming);
}

}  // namespace reference
