// The zelfx program run as a user runs it, on the real driver library, for
// everything that needs no PLC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_zelfx.h"

namespace zelfx::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Runs the zelfx program as a child process through zelfx() and checks its exit status, standard
// output, standard error and, with --json, the parsed JSON document, for commands that need no
// PLC. Info and parse results are compared field by field against fixed expected values. Each
// parse refusal is checked twice from the same arguments, once as JSON and once as human text.
// Usage mistakes and option clashes must exit 64 with empty standard output, while driver-load and
// port-open failures must exit 2. No test shares state with another; each starts its own zelfx
// runs.
TEST(Info, DrawsTheBannerInBoxDrawingCharacters) {
    Ran r = zelfx({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string border;
    // The frame is 65 box characters wide: the title text "  ZELFX : Mitsubishi FX driver (32
    // bit)" is 39 characters, and 26 spaces pad it to the same 65 between the side bars.
    for (int i = 0; i < 65; ++i) {
        border += "═";
    }
    EXPECT_THAT(r.out, HasSubstr("╔" + border + "╗\n║  ZELFX : Mitsubishi FX driver (32 bit)" +
                                 std::string(26, ' ') + "║\n╚" + border + "╝\n"));
    // bannerHex below starts with 08, so the raw banner holds that byte, and the human output must
    // leave it out rather than print it.
    EXPECT_THAT(r.out, Not(HasSubstr("\x08")));
    EXPECT_THAT(r.out, HasSubstr("Mitsubishi FX"));
    EXPECT_THAT(r.out, HasSubstr("Default line  9600 7E1"));
}

TEST(Info, JsonCarriesEveryMemberAndTheRawBanner) {
    Ran r = zelfx({"--json", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = r.json();
    EXPECT_EQ(doc["result"], 0);
    EXPECT_EQ(doc["driverCode"], 70);
    EXPECT_EQ(doc["name"], "Mitsubishi FX");
    // EXPECT_GE accepts any context size from 304 up, not only that exact value.
    EXPECT_GE(doc["contextSize"].get<int>(), 304);
    EXPECT_EQ(doc["infoValueA"], 4);
    EXPECT_EQ(doc["infoValueB"], 3);
    EXPECT_EQ(
        doc["defaultLine"],
        (nlohmann::json{{"baudRate", 9600}, {"dataBits", 7}, {"stopBits", 0}, {"parity", 2}}));
    std::string hex = doc["bannerHex"];
    // Two hex digits per byte, so the raw banner is 204 bytes; only its first three and last two
    // bytes are compared.
    EXPECT_EQ(hex.size(), 2u * 204);
    EXPECT_EQ(hex.substr(0, 6), "08C9CD");
    EXPECT_EQ(hex.substr(hex.size() - 4), "CDBC");
}

TEST(Parse, JsonReportsTheDescriptor) {
    struct Case {
        std::vector<std::string> args;
        nlohmann::json addr;
    };
    // Builds the expected addr object; plc is 0 in every case, and only the XP017 case expects a
    // bit other than -1.
    auto addr = [](int area, int address, int bit, int bits) {
        return nlohmann::json{
            {"plc", 0}, {"area", area}, {"address", address}, {"bit", bit}, {"elementBits", bits}};
    };
    // Lowercase dd0100 parses to the same area and address as DD0100, --type 4 changes only
    // elementBits to 32, and --block 64 is accepted where the refusal test below rejects 65.
    const Case cases[] = {
        {{"dd0100", "--type", "0"}, addr(10, 2148, -1, 16)},
        {{"DD0100", "--type", "4"}, addr(10, 2148, -1, 32)},
        {{"XP017"}, addr(1, 129, 7, 1)},     // DIGITAL by default
        {{"CL0200"}, addr(9, 768, -1, 32)},  // LONG by default
        {{"MB0127", "--block", "64"}, addr(4, 383, -1, 8)},
        {{"DD0500", "--block", "32"}, addr(10, 2548, -1, 16)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--json", "parse"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = zelfx(args);
        ASSERT_EQ(r.status, 0) << c.args[0] << r.err;
        EXPECT_EQ(r.json()["result"], 0);
        EXPECT_EQ(r.json()["addr"], c.addr) << c.args[0];
        // A successful parse leaves the driver's log empty.
        EXPECT_EQ(r.json()["log"], nlohmann::json::array());
    }
}

TEST(Parse, RefusalsExitOneWithTheDriversMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each message echoes the address in upper case, so dd0101 is reported as 'DD0101'.
    const Case cases[] = {
        {{"QD0100"}, "ZELFX> Parse() Illegal character 1 in 'QD0100'"},
        {{"dd0101", "--type", "4"}, "ZELFX> Parse() Address must be even in 'DD0101'"},
        {{"MB0010", "--type", "6"}, "ZELFX> SingleParse() gate 'MB0010' should be analog"},
        {{"MB0127", "--block", "65"}, "ZELFX> Parse() block size out of range block 'MB0127'"},
        {{"XP000", "--block", "1"},
         "ZELFX> Parse() no spec. dig. gates allowed for blocks 'XP000'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--json", "parse"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran json = zelfx(args);
        EXPECT_EQ(json.status, 1) << c.args[0];
        EXPECT_EQ(json.json()["result"], 1);
        EXPECT_TRUE(json.json()["addr"].is_null());
        // A refusal yields exactly one log entry, at level 8, whose text is also checked in the
        // human form below.
        EXPECT_EQ(json.json()["log"], (nlohmann::json{{{"level", 8}, {"text", c.message}}}));

        // Dropping --json reruns the same arguments in human form, which prints nothing on
        // standard output and puts the message on standard error after "refused: ".
        args.erase(args.begin());
        Ran human = zelfx(args);
        EXPECT_EQ(human.status, 1);
        EXPECT_EQ(human.out, "");
        EXPECT_THAT(human.err, HasSubstr("refused: " + c.message + "\n"));
    }
}

TEST(Parse, HumanOutputNamesEveryField) {
    Ran r = zelfx({"parse", "DD0100", "--type", "0"});
    EXPECT_EQ(r.status, 0);
    // The address is printed in decimal and in hex, 2148 and 0x864, and a bit of -1 is shown as it
    // is.
    EXPECT_EQ(r.out, "DD0100 (gate type 0): area 10, address 2148 (0x864), bit -1, 16 bits\n");
}

TEST(Trace, PrintsEachDriverMessageToStandardError) {
    Ran r = zelfx({"--trace", "--json", "parse", "QD0100"});
    EXPECT_EQ(r.status, 1);
    // With --trace each driver message goes to standard error as "[level] text", and here that
    // line is all standard error holds.
    EXPECT_EQ(r.err, "[8] ZELFX> Parse() Illegal character 1 in 'QD0100'\n");
}

TEST(Usage, MistakesExitWith64BeforeAnythingIsSent) {
    // Each case is caught while the command line is read, before anything is sent: no command, an
    // unknown one, an out-of-range option, a missing or malformed value, or a write value that
    // cannot fit its target.
    const std::vector<std::vector<std::string>> cases{
        {},
        {"bogus"},
        {"info", "--baud", "5000000"},
        {"--parity", "sometimes", "info"},
        {"--stop-bits", "3", "info"},
        {"read", "DD0100"},  // no --port
        {"--port", "/dev/serial/by-id/usb-FTDI", "ping"},
        {"--port", "COM1", "read", "DD0100", "--count", "0"},
        {"--port", "COM1", "write", "DD0100", "12x"},
        {"--port", "COM1", "write", "DD0100"},
        // Values that cannot travel; the port is never opened for them.
        {"--port", "COM1", "write", "DD0100", "70000"},
        {"--port", "COM1", "write", "MP0010", "2"},
        {"--port", "COM1", "write", "MB0000", "1", "256"},
        {"--port", "COM1", "write", "CL0200", "0x100000000"},
        {"--port", "COM1", "poll", "DD0100:x"},
    };
    for (const auto& args : cases) {
        Ran r = zelfx(args);
        std::string shown;
        // Joins the arguments into one line so a failing case names itself in the assertion
        // message.
        for (const auto& a : args) {
            shown += a + " ";
        }
        EXPECT_EQ(r.status, 64) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err, "") << shown;
    }
}

TEST(Usage, ImpossibleCombinationsSayWhichOptionsClash) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // Each reason is the text after "zelfx: " on standard error and names the options that clash.
    const Case cases[] = {
        {{"--port", "ttyUSB0", "--protocol", "mc1e", "read", "D0"},
         "--protocol mc1e reaches an Ethernet adapter: --port tcp://HOST:PORT or udp://HOST:PORT, "
         "not ttyUSB0"},
        {{"--port", "udp://127.0.0.1:5000", "read", "D0"}, "udp:// ports are for --protocol mc1e"},
        {{"--port", "ttyUSB0", "--station", "3", "read", "D0"},
         "--station is an option of --protocol computer-link, not programming"},
        {{"--port", "tcp://127.0.0.1:1", "--protocol", "mc1e", "--no-sum", "ping"},
         "--no-sum is an option of --protocol computer-link, not mc1e"},
        {{"--port", "ttyUSB0", "--ascii", "read", "D0"}, "--ascii is an option of --protocol mc1e"},
        {{"--port", "ttyUSB0", "--protocol", "computer-link", "--enq", "ping"},
         "--enq checks the programming port"},
        {{"--port", "tcp://127.0.0.1:1", "--protocol", "mc1e", "--family", "fx2n", "read", "D0"},
         "mc1e reaches FX3 PLCs only"},
        {{"--json", "--port", "ttyUSB0", "read", "D0", "--count", "2", "--csv"},
         "--csv and --json exclude each other"},
        {{"--port", "ttyUSB0", "read", "D0", "--count", "2", "--type", "string:4"},
         "--count takes numbers or bits"},
    };
    for (const Case& c : cases) {
        Ran r = zelfx(c.args);
        EXPECT_EQ(r.status, 64) << c.reason << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr("zelfx: " + c.reason)) << c.reason;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Help, DescribesTheWholeJobInDeviceNames) {
    Ran r = zelfx({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* words : {"by device name", "computer link", "Ethernet adapter", "Exit status",
                              "--no-sum ", "sum check on (the default)"}) {
        EXPECT_THAT(r.out, HasSubstr(words));
    }
    // A negated flag would print its stored value ({false}) as if it were
    // the default.
    EXPECT_THAT(r.out, testing::Not(HasSubstr("{false}")));
}

TEST(Driver, LoadFailuresExitTwoAndSayWhy) {
    // A path that does not exist and a library without the ZelMain export both exit 2, each with
    // its own reason.
    Ran missing = zelfx({"--driver", "/nonexistent/libzelfx.so", "info"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("cannot load the driver /nonexistent/libzelfx.so"));

    Ran notADriver = zelfx({"--driver", TORVEK_LIB, "info"});
    EXPECT_EQ(notADriver.status, 2);
    EXPECT_THAT(notADriver.err, HasSubstr("does not export ZelMain"));
}

TEST(Port, ThatCannotBeOpenedFailsAndStillEndsTheDriver) {
    // Opening the port fails inside ColdStart, yet the log must still end with EndZel, so the
    // driver is shut down on this failure path too.
    Ran json = zelfx({"--json", "--port", "/x/none", "read", "DD0100"});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.json()["result"], 2);
    EXPECT_EQ(json.json()["values"], nlohmann::json::array());
    auto log = json.json()["log"];
    bool alert = false;
    // The level-32 alert may sit anywhere in the log, since other entries surround it.
    for (const auto& entry : log) {
        alert = alert || (entry["level"] == 32 &&
                          entry["text"] == "ZELFX> ColdStart() error opening COM port");
    }
    EXPECT_TRUE(alert) << log.dump();
    EXPECT_EQ(json.logTexts().back(), "ZELFX> EndZel() exited, 0");

    Ran human = zelfx({"--port", "/x/none", "ping"});
    EXPECT_EQ(human.status, 2);
    // The human form quotes the driver's ColdStart message and goes on with further log lines
    // indented by two spaces.
    EXPECT_THAT(human.err, HasSubstr("zelfx: ColdStart /x/none failed: ZELFX> ColdStart() error "
                                     "opening COM port\n  ZELFX> version compiled on"));
}

}  // namespace
}  // namespace zelfx::test
