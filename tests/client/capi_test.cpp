// The C interface of libfxclient.so against fxsim over TCP: values as text
// and numbers, forced bits, errors with their text, plans.
#include <gtest/gtest.h>

#include <string>

#include "fxsim_process.h"
#include "zelfx/fxclient.h"

// fxc_header_is_c is defined in the file compiled as C11; declaring it extern "C" here and linking
// it proves the header builds as C and the symbol keeps C linkage. It returns the zeroed
// transactions counter plus FXC_OK, so the test's expected 0 holds only while FXC_OK is 0.
extern "C" int fxc_header_is_c(void);

namespace {

// Owns one fxc_client for the length of a test. A failed create is recorded with EXPECT, because a
// constructor cannot end the test, and leaves c null, so each test checks h.c with ASSERT_NE
// before using it. The destructor calls fxc_destroy even when c is null, which
// BadArgumentsNeverCrash shows is accepted.
struct Handle {
    explicit Handle(const std::string& port, const char* options) {
        char error[256];
        EXPECT_EQ(fxc_create(port.c_str(), options, &c, error, sizeof error), FXC_OK) << error;
    }
    ~Handle() { fxc_destroy(c); }
    fxc_client* c = nullptr;
};

TEST(CApi, ReadsWritesBitsAndErrors) {
    EXPECT_EQ(fxc_header_is_c(), 0);
    zeltest::FxsimProcess sim(FXSIM_PATH, {"--profile", "fx3u", "--tcp", "0"});
    // Options are space-separated key=value pairs; serial framing and baud are accepted alongside
    // a TCP port.
    Handle h("tcp://" + sim.nextLine(), "timeout_ms=500 attempts=2 framing=7E1 baud=9600");
    ASSERT_NE(h.c, nullptr);

    const char* family = nullptr;
    ASSERT_EQ(fxc_family(h.c, &family), FXC_OK) << fxc_last_error(h.c);
    EXPECT_STREQ(family, "FX3U");

    ASSERT_EQ(fxc_write_double(h.c, "D7100", "float32", 2.5), FXC_OK) << fxc_last_error(h.c);
    char text[64];
    // The device is written as "D7100" and read back as "d7100", so device names are matched
    // without regard to case; the float prints as its shortest text, "2.5".
    ASSERT_EQ(fxc_read_text(h.c, "d7100", "float32", text, sizeof text), FXC_OK);
    EXPECT_STREQ(text, "2.5");
    ASSERT_EQ(fxc_write_int64(h.c, "D100", "int32", -70000), FXC_OK);
    int64_t i = 0;
    ASSERT_EQ(fxc_read_int64(h.c, "D100", "int32", &i), FXC_OK);
    EXPECT_EQ(i, -70000);
    ASSERT_EQ(fxc_write_text(h.c, "D200", "string:4", "ABCD"), FXC_OK);
    ASSERT_EQ(fxc_read_text(h.c, "D200", "string:4", text, sizeof text), FXC_OK);
    // Strings come back quoted in text form.
    EXPECT_STREQ(text, "\"ABCD\"");
    ASSERT_EQ(fxc_write_text(h.c, "D300", "int16[3]", "1,2,3"), FXC_OK);
    double d[4] = {};
    size_t n = 0;
    // The buffer has room for 4 doubles, the type holds 3; n reports the 3 actually stored.
    ASSERT_EQ(fxc_read_doubles(h.c, "D300", "int16[3]", d, 4, &n), FXC_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(d[2], 3.0);

    ASSERT_EQ(fxc_set_bit(h.c, "M100", 1), FXC_OK);
    // A null type takes the device's own type, a bit for M, which prints as "1".
    ASSERT_EQ(fxc_read_text(h.c, "M100", nullptr, text, sizeof text), FXC_OK);
    EXPECT_STREQ(text, "1");

    // X inputs are refused before anything is sent, and the reason is kept for fxc_last_error.
    EXPECT_EQ(fxc_set_bit(h.c, "X0", 1), FXC_READ_ONLY);
    EXPECT_NE(std::string(fxc_last_error(h.c)).find("inputs cannot be written"), std::string::npos);
    EXPECT_EQ(fxc_read_text(h.c, "D9000", nullptr, text, sizeof text), FXC_OUT_OF_RANGE);
    // The out-of-range message lists every D range of the family, here the two FX3U ranges.
    EXPECT_STREQ(fxc_last_error(h.c), "D9000: outside FX3U's D0-D7999, D8000-D8511");
    // A 2-byte buffer cannot hold "2.5" plus its terminator, so the read is refused as a bad
    // argument, not cut short.
    EXPECT_EQ(fxc_read_text(h.c, "D7100", "float32", text, 2), FXC_BAD_ARGUMENT);
    EXPECT_STREQ(fxc_status_name(FXC_TIMEOUT), "time-out");

    // Tags are "device" or "device:type"; Q5 is not a device name and D8600 lies outside FX3U's D
    // ranges, so two of the five tags fail while the rest still get planned.
    const char* tags[] = {"D7100:float32", "D100:int32", "Q5", "M100", "D8600"};
    fxc_plan* plan = nullptr;
    ASSERT_EQ(fxc_plan_create(h.c, tags, 5, &plan), FXC_OK) << fxc_last_error(h.c);
    EXPECT_EQ(fxc_plan_tags(plan), 5u);
    EXPECT_EQ(fxc_plan_transactions(plan), 3u);  // D100, D7100-D7101 (far apart) and M100
    EXPECT_GT(fxc_plan_line_time_us(plan), 0u);
    EXPECT_EQ(fxc_plan_execute(h.c, plan), FXC_BAD_NAME);  // the first tag that failed
    // Per-tag results are indexed in the order the tags were given to fxc_plan_create.
    EXPECT_EQ(fxc_plan_status(plan, 0), FXC_OK);
    EXPECT_STREQ(fxc_plan_text(plan, 0), "2.5");
    double v = 0;
    EXPECT_EQ(fxc_plan_double(plan, 1, &v), FXC_OK);
    EXPECT_EQ(v, -70000.0);
    EXPECT_EQ(fxc_plan_status(plan, 2), FXC_BAD_NAME);
    EXPECT_NE(std::string(fxc_plan_error(plan, 2)).find("'Q5'"), std::string::npos);
    EXPECT_EQ(fxc_plan_status(plan, 3), FXC_OK);
    EXPECT_EQ(fxc_plan_status(plan, 4), FXC_OUT_OF_RANGE);
    fxc_plan_destroy(plan);

    fxc_counters counters;
    ASSERT_EQ(fxc_get_counters(h.c, &counters), FXC_OK);
    // The counters add up every transaction made on this handle since it was created, more than
    // ten by this point.
    EXPECT_GT(counters.transactions, 10u);
}

TEST(CApi, NumbersThatDoNotFitAreErrors) {
    zeltest::FxsimProcess sim(FXSIM_PATH, {"--profile", "fx3u", "--tcp", "0"});
    Handle h("tcp://" + sim.nextLine(), "family=fx3u");
    ASSERT_NE(h.c, nullptr);

    // More elements than places: nothing stored, the count needed told.
    ASSERT_EQ(fxc_write_text(h.c, "D300", "int16[5]", "1,2,3,4,5"), FXC_OK);
    // Prefilled with -1 so the test can see that nothing was stored when the array does not fit.
    double d[3] = {-1, -1, -1};
    size_t n = 0;
    EXPECT_EQ(fxc_read_doubles(h.c, "D300", "int16[5]", d, 3, &n), FXC_BAD_ARGUMENT);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(d[0], -1);
    EXPECT_NE(std::string(fxc_last_error(h.c)).find("5 elements"), std::string::npos)
        << fxc_last_error(h.c);
    // A null array with capacity 0 still fails, but n tells the caller how many places are needed.
    EXPECT_EQ(fxc_read_doubles(h.c, "D300", "int16[5]", nullptr, 0, &n), FXC_BAD_ARGUMENT);
    EXPECT_EQ(n, 5u);

    // Bits take 0 and 1 as doubles, nothing else.
    ASSERT_EQ(fxc_write_double(h.c, "M100", nullptr, 1.0), FXC_OK) << fxc_last_error(h.c);
    int64_t i = 0;
    ASSERT_EQ(fxc_read_int64(h.c, "M100", nullptr, &i), FXC_OK);
    EXPECT_EQ(i, 1);
    // D20.3 names bit 3 of a register, which also takes 1.0 as a bit value.
    ASSERT_EQ(fxc_write_double(h.c, "D20.3", nullptr, 1.0), FXC_OK) << fxc_last_error(h.c);
    EXPECT_EQ(fxc_write_double(h.c, "M100", nullptr, 0.5), FXC_BAD_VALUE);
    EXPECT_EQ(fxc_write_double(h.c, "M100", nullptr, 2.0), FXC_BAD_VALUE);

    // A float beyond int64 (or NaN) has no int64 value: an error, not a cast.
    ASSERT_EQ(fxc_write_double(h.c, "D7100", "float32", 1e30), FXC_OK);
    // 1e30 fits a float32 but not an int64, so only the int64 read fails.
    EXPECT_EQ(fxc_read_int64(h.c, "D7100", "float32", &i), FXC_BAD_VALUE);
    EXPECT_NE(std::string(fxc_last_error(h.c)).find("no int64 value"), std::string::npos)
        << fxc_last_error(h.c);
    ASSERT_EQ(fxc_write_double(h.c, "D7100", "float32", -2.75), FXC_OK);
    ASSERT_EQ(fxc_read_int64(h.c, "D7100", "float32", &i), FXC_OK);
    // The conversion truncates toward zero: -2.75 gives -2, not -3.
    EXPECT_EQ(i, -2);
    // raw[2] writes words low word first, so 0x7FC0 lands in D7101, the high half of the float32
    // read back below.
    ASSERT_EQ(fxc_write_text(h.c, "D7100", "raw[2]", "0,0x7FC0"), FXC_OK);  // a NaN
    EXPECT_EQ(fxc_read_int64(h.c, "D7100", "float32", &i), FXC_BAD_VALUE);
    // A float32 that would be stored as 0 is refused.
    EXPECT_EQ(fxc_write_double(h.c, "D7100", "float32", 1e-50), FXC_BAD_VALUE);
    EXPECT_STREQ(fxc_status_name(FXC_OUTCOME_UNKNOWN), "outcome unknown");
}

// The computer link and MC protocol 1E are reached through the options.
TEST(CApi, OtherProtocolsAreNamedInTheOptions) {
    zeltest::FxsimProcess mc(FXSIM_PATH, {"--profile", "fx3u", "--mc1e-udp", "0"});
    const std::string udp = mc.nextLine().substr(5);  // "mc1e udp://127.0.0.1:PORT"
    Handle h(udp, "protocol=mc1e code=binary timeout_ms=500");
    ASSERT_EQ(fxc_write_text(h.c, "R2000", "int16", "-7"), FXC_OK) << fxc_last_error(h.c);
    char text[64];
    ASSERT_EQ(fxc_read_text(h.c, "R2000", "int16", text, sizeof text), FXC_OK);
    EXPECT_STREQ(text, "-7");

    zeltest::FxsimProcess line(FXSIM_PATH, {"--profile", "fx3u", "--protocol", "computer-link",
                                            "--stations", "3", "--link-format", "4"});
    // Station and format match the simulator's --stations and --link-format; sum=1 asks for the
    // sum check.
    Handle station(line.portName(), "protocol=computer-link station=3 format=4 sum=1");
    ASSERT_EQ(fxc_write_text(station.c, "D10", "int16", "42"), FXC_OK) << fxc_last_error(station.c);
    ASSERT_EQ(fxc_read_text(station.c, "D10", "int16", text, sizeof text), FXC_OK);
    EXPECT_STREQ(text, "42");

    // Each option alone must be refused with BAD_VALUE; the last pairs the mc1e protocol with a
    // time-out it refuses, and only its first key, "protocol", is checked in the message.
    for (const char* bad : {"protocol=modbus", "code=hex", "station=16", "format=2", "sum=2",
                            "wait_ms=151", "station=x", "local_port=70000",
                            "protocol=mc1e timeout_ms=300"}) {
        fxc_client* c = nullptr;
        char error[128] = "";
        // The port is valid, so only the options cause the refusal, and the handle stays null.
        EXPECT_EQ(fxc_create(udp.c_str(), bad, &c, error, sizeof error), FXC_BAD_VALUE) << bad;
        EXPECT_EQ(c, nullptr);
        // The key is the text before the first '=', which the error message must name.
        const std::string name(bad, std::string_view(bad).find('='));
        EXPECT_NE(std::string(error).find(name), std::string::npos) << error;
    }
}

TEST(CApi, BadArgumentsNeverCrash) {
    fxc_client* c = nullptr;
    char error[128];
    // An unknown family is refused when the client is created, before any connection to port 1 is
    // tried.
    EXPECT_EQ(fxc_create("tcp://127.0.0.1:1", "family=fx9", &c, error, sizeof error),
              FXC_BAD_VALUE);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(std::string(error).find("fx9"), std::string::npos);
    EXPECT_EQ(fxc_create("tcp://127.0.0.1:1", "speed=3", &c, error, sizeof error), FXC_BAD_VALUE);
    // An empty port name is a bad name; null options are accepted as none.
    EXPECT_EQ(fxc_create("", nullptr, &c, error, sizeof error), FXC_BAD_NAME);
    // Every call takes a null handle without crashing and returns BAD_ARGUMENT;
    // fxc_last_error(nullptr) returns a fixed text.
    EXPECT_EQ(fxc_ping(nullptr), FXC_BAD_ARGUMENT);
    EXPECT_EQ(fxc_read_text(nullptr, "D0", nullptr, error, sizeof error), FXC_BAD_ARGUMENT);
    EXPECT_STREQ(fxc_last_error(nullptr), "no client (null handle)");
    // Creation succeeds although nothing listens on port 1: the connection is made only by the
    // first request, which fails at the read below; connect_timeout_ms bounds that attempt.
    ASSERT_EQ(fxc_create("tcp://127.0.0.1:1", "family=fx3u connect_timeout_ms=200", &c, error,
                         sizeof error),
              FXC_OK);
    // A null device is refused before any connection, and it leaves no hint behind.
    EXPECT_EQ(fxc_read_text(c, nullptr, nullptr, error, sizeof error), FXC_BAD_ARGUMENT);
    EXPECT_STREQ(fxc_last_hint(c), "");
    EXPECT_EQ(fxc_read_text(c, "D0", nullptr, error, sizeof error), FXC_TRANSPORT_DOWN);
    EXPECT_NE(std::string(fxc_last_error(c)).find("tcp://127.0.0.1:1"), std::string::npos);
    // The advice beside the error, as the command line prints it.
    EXPECT_NE(std::string(fxc_last_hint(c)).find("device server's address"), std::string::npos);
    // Hints for a null handle or plan are empty strings, never null pointers.
    EXPECT_STREQ(fxc_last_hint(nullptr), "");
    EXPECT_STREQ(fxc_plan_hint(nullptr, 0), "");
    fxc_destroy(c);
    fxc_destroy(nullptr);
}

}  // namespace
