// fxgate's web front end: the exposition format and the [http] section on
// their own, then the REST API, the event stream and the metrics of the real
// fxgate program (with fxsim PLCs and a mosquitto broker) through a real HTTP
// client, and the page in a real headless Chromium.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "core/cache.h"
#include "core/config.h"
#include "core/history.h"
#include "exposition.h"
#include "http_config.h"
#include "plant.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using webtest::Plant;

// ---------------------------------------------------------------------------
// The exposition format

TEST(Exposition, FamiliesSamplesEscapingAndHistograms) {
    // Each family() writes a HELP and a TYPE line, and the samples that follow belong to it. Label
    // values escape a quote, a backslash and a newline, as the expected text shows for
    // "a\"b\\c\nd". HELP text escapes only the backslash and the newline.
    fxgate::http::Exposition x;
    x.family("fxgate_demo_total", fxgate::http::MetricType::kCounter, "Line one\nback\\slash");
    x.sample({{"plc", "a\"b\\c\nd"}, {"kind", "x"}}, 3);
    // An empty label set prints the bare family name with no braces, as "fxgate_demo_total 0.25".
    x.sample({}, 0.25);
    const double bounds[] = {0.01, 0.1, 1};
    const uint64_t counts[] = {2, 0, 5};
    x.family("fxgate_demo_seconds", fxgate::http::MetricType::kHistogram, "A histogram.");
    // The counts are per bucket and the next field is the count above the last bound. Worked:
    // counts 2, 0, 5 become the cumulative buckets 2, 2 and 7. The +Inf bucket adds the 1 above
    // the bound, giving 8, which is also _count; _sum is copied as 4.5.
    x.histogram({{"plc", "p"}}, {bounds, counts, 1, 4.5});
    EXPECT_EQ(x.text(),
              "# HELP fxgate_demo_total Line one\\nback\\\\slash\n"
              "# TYPE fxgate_demo_total counter\n"
              "fxgate_demo_total{plc=\"a\\\"b\\\\c\\nd\",kind=\"x\"} 3\n"
              "fxgate_demo_total 0.25\n"
              "# HELP fxgate_demo_seconds A histogram.\n"
              "# TYPE fxgate_demo_seconds histogram\n"
              "fxgate_demo_seconds_bucket{plc=\"p\",le=\"0.01\"} 2\n"
              "fxgate_demo_seconds_bucket{plc=\"p\",le=\"0.1\"} 2\n"
              "fxgate_demo_seconds_bucket{plc=\"p\",le=\"1\"} 7\n"
              "fxgate_demo_seconds_bucket{plc=\"p\",le=\"+Inf\"} 8\n"
              "fxgate_demo_seconds_sum{plc=\"p\"} 4.5\n"
              "fxgate_demo_seconds_count{plc=\"p\"} 8\n");
    // Non-finite values take the exposition spellings +Inf, -Inf and NaN. A large finite value
    // such as 1e21 comes out in exponent form, not as 22 digits.
    EXPECT_EQ(fxgate::http::formatSampleValue(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(fxgate::http::formatSampleValue(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(fxgate::http::formatSampleValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(fxgate::http::formatSampleValue(1e21), "1e+21");
}

// ---------------------------------------------------------------------------
// The [http] section

fxgate::LoadResult loadWithHttp(const std::string& http) {
    // The defaults do not know the [http] section, so the http hook is added before parsing. The
    // section text goes first, so its line numbers start at 1. The minimal PLC with one tag after
    // it keeps the rest of the file valid, so any error comes from the section alone.
    fxgate::ConfigHooks hooks = fxgate::ConfigHooks::defaults();
    hooks.set(fxgate::http::httpConfigHook());
    const std::string text = http +
                             "\n[[plc]]\nname = \"p\"\nport = \"ttyUSB0\"\n"
                             "  [[plc.tag]]\n  name = \"t\"\n  device = \"D0\"\n";
    return fxgate::parseConfig(text, "plant.toml", hooks);
}

TEST(HttpSection, ReadsListenAndToken) {
    struct Case {
        std::string section;
        std::string host;
        uint16_t port;
        std::string token;
    };
    const Case cases[] = {
        {"[http]\n", "127.0.0.1", 8080, ""},
        {"[http]\nlisten = \"0.0.0.0:80\"\ntoken = \"abc\"\n", "0.0.0.0", 80, "abc"},
        {"[http]\nlisten = \"[::1]:9000\"\n", "::1", 9000, ""},
        {"[http]\nlisten = \"localhost:0\"\n", "localhost", 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = loadWithHttp(c.section);
        ASSERT_TRUE(r.config) << c.section << (r.errors.empty() ? "" : r.errors[0].text());
        const auto h = fxgate::http::httpConfigOf(*r.config);
        ASSERT_TRUE(h) << c.section;
        EXPECT_EQ(h->host, c.host) << c.section;
        EXPECT_EQ(h->port, c.port) << c.section;
        EXPECT_EQ(h->token, c.token) << c.section;
    }
    // With no [http] section, httpConfigOf returns an empty result, which the message reads as "no
    // web server".
    const auto none = loadWithHttp("");
    ASSERT_TRUE(none.config);
    EXPECT_FALSE(fxgate::http::httpConfigOf(*none.config)) << "no [http]: no web server";
}

TEST(HttpSection, MistakesNameTheLine) {
    struct Case {
        std::string section;
        uint32_t line;
        std::string what;
    };
    const Case cases[] = {
        {"[http]\nlisten = \"8080\"\n", 2, "HOST:PORT"},
        {"[http]\nlisten = \"127.0.0.1:65536\"\n", 2, "0 to 65535"},
        {"[http]\nlisten = \"127.0.0.1:80x\"\n", 2, "0 to 65535"},
        {"[http]\nlisten = \"::1:8080\"\n", 2, "brackets"},
        {"[http]\nlisten = 8080\n", 2, "must be a string"},
        {"[http]\ntoken = \"\"\n", 2, "non-empty"},
        {"[http]\ntoken = \"a b\"\n", 2, "spaces"},
        {"[http]\n\nlisen = \"127.0.0.1:1\"\n", 3, "unknown key 'lisen'"},
        {"http = 1\n", 1, "must be a table"},
        {"[http]\nexport_values = 1\n", 2, "true or false"},
        {"[http]\nhistory_minutes = -1\n", 2, "0 to 1440"},
        {"[http]\nhistory_points = 1\n", 2, "2 to 100000"},
        {"[http]\nhistory_memory_mb = 0\n", 2, "1 to 65536"},
    };
    for (const auto& c : cases) {
        const auto r = loadWithHttp(c.section);
        ASSERT_FALSE(r.config) << c.section;
        ASSERT_EQ(r.errors.size(), 1u) << c.section;
        EXPECT_EQ(r.errors[0].line, c.line) << r.errors[0].text();
        EXPECT_NE(r.errors[0].text().find(c.what), std::string::npos) << r.errors[0].text();
        // rfind(prefix, 0) == 0 checks that the error text starts with the file name given to
        // parseConfig, followed by a colon.
        EXPECT_EQ(r.errors[0].text().rfind("plant.toml:", 0), 0u) << r.errors[0].text();
    }
}

// ---------------------------------------------------------------------------
// The history and the display keys of a tag

TEST(TagHistory, KeepsItsWindowAndBudgetAndSaysWhatHeldWhen) {
    const auto loaded = loadWithHttp("[http]\n");
    ASSERT_TRUE(loaded.config);
    const fxgate::TagCache cache(*loaded.config);
    // The window is 10 s and the cap is 5 points per tag. t0 lies 60 s in the past, so every at(s)
    // used below (up to 42 s) is still before now.
    fxgate::TagHistory h(*loaded.config, cache, std::chrono::seconds(10), 5);
    const auto t0 = std::chrono::system_clock::now() - std::chrono::seconds(60);
    auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    // Each call feeds a known TagState for PLC index 0 and tag index 0, the single tag of the
    // loaded plant, stamped at t0 + s seconds.
    auto change = [&](int s, nlohmann::json v, fxgate::Quality q = fxgate::Quality::kGood) {
        fxgate::TagState st;
        st.value = std::move(v);
        st.quality = q;
        st.ts = at(s);
        st.known = true;
        h.add(fxgate::TagChange{0, 0, st});
    };
    // More points than the budget: the oldest go.
    for (int s = 0; s < 8; ++s) {
        // Eight values, 0 through 7, against a cap of 5 leave 5 points, which are the values 3 to
        // 7.
        change(s, s);
    }
    EXPECT_EQ(h.size(), 5u);
    // A quality that goes keeps the last value up to then, then a gap (NaN).
    change(9, 8, fxgate::Quality::kBad);
    // A 30 s window ending at(9) starts before every stored point. The second-to-last point
    // repeats 7, the last good value, and the point for the bad reading is NaN.
    auto p = h.points(0, 0, std::chrono::seconds(30), at(9));
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[p.size() - 2].value, 7);
    EXPECT_TRUE(std::isnan(p.back().value));
    // Points older than the window go, but one says what held at its start.
    change(30, true);
    // The window 5 s ending at(40) starts at(35). The true stored at 30 is older than that, so it
    // reappears as a point stamped exactly at(35) with the value 1. The points list then holds
    // exactly two entries.
    p = h.points(0, 0, std::chrono::seconds(5), at(40));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(
        p[0].ms,
        std::chrono::duration_cast<std::chrono::milliseconds>(at(35).time_since_epoch()).count());
    EXPECT_EQ(p[0].value, 1);  // a bool as 1
    EXPECT_EQ(p[1].value, 1);
    // Strings have no history.
    change(41, "text");
    // After the string at 41, the last point up to at(42) still reads 1, the bool from 30.
    EXPECT_EQ(h.points(0, 0, std::chrono::seconds(5), at(42)).back().value, 1);

    // A memory bound over every tag keeps fewer points per tag.
    size_t tags = 0;
    // Counts the tags over all PLCs (one here) so the memory bound can be sized per tag.
    for (const auto& plc : loaded.config->plcs) {
        tags += plc.tags.size();
    }
    // A bound of tags * 3 * kPointBytes allows 3 points per tag. This is below the count cap of
    // 1000, so maxPoints is 3: the tighter of the two limits wins.
    const fxgate::TagHistory small(*loaded.config, cache, std::chrono::seconds(10), 1000,
                                   tags * 3 * fxgate::TagHistory::kPointBytes);
    EXPECT_EQ(small.maxPoints(), 3u);
    // Without a memory argument the count cap alone decides, so maxPoints equals the 4 passed in.
    EXPECT_EQ(fxgate::TagHistory(*loaded.config, cache, std::chrono::seconds(10), 4).maxPoints(),
              4u)
        << "the default bound cuts nothing here";
}

TEST(TagDisplay, DecimalsAndFormatAreCheckedWithTheLine) {
    struct Case {
        std::string keys;
        std::string error;  // empty: accepted
    };
    // Decimals of 10 are refused. A hex or binary format needs an unscaled integer word, so it is
    // refused with a scale or on float32, and decimals are refused on a string tag.
    const Case cases[] = {
        {"decimals = 2\n", ""},
        {"format = \"hex\"\n", ""},
        {"format = \"binary\"\n", ""},
        {"decimals = 10\n", "decimals"},
        {"format = \"octal\"\n", "decimal, hex or binary"},
        {"scale = 0.1\nformat = \"hex\"\n", "with a scale"},
        {"type = \"float32\"\nformat = \"hex\"\n", "unscaled integer words"},
        {"type = \"string:4\"\ndecimals = 1\n", "applies to numbers"},
    };
    // Only the default hooks are set; these texts have no [http] section.
    fxgate::ConfigHooks hooks = fxgate::ConfigHooks::defaults();
    for (const auto& c : cases) {
        const std::string text =
            "[[plc]]\nname = \"p\"\nport = \"ttyUSB0\"\n  [[plc.tag]]\n  name = \"t\"\n"
            "  device = \"D0\"\n" +
            c.keys;
        const auto r = fxgate::parseConfig(text, "plant.toml", hooks);
        if (c.error.empty()) {
            EXPECT_TRUE(r.config) << c.keys << (r.errors.empty() ? "" : r.errors[0].text());
        } else {
            ASSERT_EQ(r.errors.size(), 1u) << c.keys;
            EXPECT_NE(r.errors[0].text().find(c.error), std::string::npos) << r.errors[0].text();
            EXPECT_GE(r.errors[0].line, 6u) << r.errors[0].text();
        }
    }
}

// ---------------------------------------------------------------------------
// The running gateway

int connectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// MSG_NOSIGNAL makes a send to a peer that has closed return an error instead of raising SIGPIPE
// in the test process. The "(void)!" discards the result on purpose.
void sendText(int fd, const std::string& s) {
    (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Sends raw bytes, returns what comes back until the server closes (or 5 s).
std::string rawExchange(uint16_t port, const std::string& request) {
    const int fd = connectLoopback(port);
    sendText(fd, request);
    // The 5 s receive timeout ends the loop on a server that never closes. recv then fails with
    // -1, just as it returns 0 on an orderly close.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// One Plant serves every test of the suite. Values written, the write journal and the counters
// therefore carry over from test to test, so each test checks what it wrote itself.
class WebApi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { plant_ = new Plant(); }
    static void TearDownTestSuite() {
        delete plant_;
        plant_ = nullptr;
    }
    // On any failure, the gateway's log is printed to stderr, because the HTTP answers alone
    // seldom show why the gateway misbehaved.
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "fxgate's log:\n" << plant_->gatewayLog();
        }
    }

    // Each call builds a new client with 3 s to connect, 10 s to read and 3 s to write, so a hung
    // server fails the test instead of blocking it.
    static httplib::Client client() {
        httplib::Client c("127.0.0.1", plant_->port());
        c.set_connection_timeout(3s);
        c.set_read_timeout(10s);
        c.set_write_timeout(3s);
        return c;
    }
    // A transport error adds a failure and returns a null JSON value. A reply is checked for
    // status 200, a JSON content type and the absence of a CORS header. It is parsed with
    // exceptions off, so a bad body gives a discarded value rather than a throw.
    static Json getJson(const std::string& path) {
        auto c = client();
        auto r = c.Get(path);
        if (!r) {
            ADD_FAILURE() << "GET " << path << ": " << httplib::to_string(r.error());
            return nullptr;
        }
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << "no CORS headers";
        return Json::parse(r->body, nullptr, false);
    }
    // The bearer header is sent only for a non-empty token, so passing "" exercises the
    // unauthenticated path.
    static httplib::Result put(const std::string& path, const std::string& body,
                               const std::string& token) {
        auto c = client();
        httplib::Headers h;
        if (!token.empty()) {
            h.emplace("Authorization", "Bearer " + token);
        }
        return c.Put(path, h, body, "application/json");
    }
    // Waits until `pred` holds for the tag's JSON.
    template <class Pred>
    static Json waitTag(const std::string& path, Pred pred, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        Json j;
        do {
            j = getJson(path);
            if (pred(j)) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < until);
        return j;
    }

    static Plant* plant_;
};
// The static member is defined here; it is null outside the suite's lifetime.
Plant* WebApi::plant_ = nullptr;

TEST_F(WebApi, ReadsPlcsAndTagsLive) {
    const Json plcs = getJson("/api/plcs");
    ASSERT_TRUE(plcs.is_array());
    // The list keeps the configured order, press1 then mixer, and leaves the tags out; the per-PLC
    // answer includes them.
    ASSERT_EQ(plcs.size(), 2u);
    EXPECT_EQ(plcs[0]["name"], "press1");
    EXPECT_EQ(plcs[1]["name"], "mixer");
    EXPECT_FALSE(plcs[0].contains("tags"));

    // Right after the plant starts, press1 may not have been polled yet, so the test waits for
    // online instead of reading once.
    const Json press1 =
        waitTag("/api/plcs/press1", [](const Json& j) { return j.value("online", false); });
    EXPECT_EQ(press1["online"], true);
    EXPECT_EQ(press1["family"], "FX3U");
    EXPECT_EQ(press1["poll_ms"], 100);
    // The test relies on a fixed tag order, with setpoint at index 2. A key with no configured
    // value, such as the counter's description, is left out, not set to null.
    ASSERT_EQ(press1["tags"].size(), 4u);
    EXPECT_EQ(press1["tags"][2]["name"], "setpoint");
    EXPECT_EQ(press1["tags"][2]["writable"], true);
    EXPECT_EQ(press1["tags"][2]["unit"], "rpm");
    EXPECT_EQ(press1["tags"][2]["max"], 1500);
    EXPECT_EQ(press1["tags"][2]["description"], "Spindle speed set point");
    EXPECT_FALSE(press1["tags"][0].contains("description"));
    EXPECT_EQ(getJson("/api/plcs/mixer/tags").size(), 2u);

    // fxsim's scan program counts D0 up every 100 ms.
    const Json first = waitTag("/api/plcs/press1/tags/counter", [](const Json& j) {
        return j["quality"] == "good" && j["value"].is_number();
    });
    ASSERT_TRUE(first["value"].is_number()) << first;
    EXPECT_EQ(first["device"], "D0");
    EXPECT_EQ(first["type"], "uint16");
    // With a 100 ms poll, a live tag's age stays well under 2 s.
    EXPECT_LT(first["age_ms"].get<int64_t>(), 2000);
    // A second, different reading proves the value is refreshed, not read once.
    const Json later = waitTag("/api/plcs/press1/tags/counter",
                               [&](const Json& j) { return j["value"] != first["value"]; });
    EXPECT_NE(later["value"], first["value"]);

    // Per-minute figures appear after the first seconds.
    const Json rates = waitTag("/api/plcs/press1",
                               [](const Json& j) { return j["transactions_per_min"].is_number(); });
    EXPECT_GT(rates["transactions_per_min"].get<double>(), 0);
    EXPECT_EQ(rates["errors_per_min"], 0.0);
}

TEST_F(WebApi, WriteIsAnsweredOnceThePlcAcknowledged) {
    // The reply arrives after the PLC has acknowledged, and it carries the value back: 777 for
    // 777.
    auto r = put("/api/plcs/press1/tags/setpoint", R"({"value": 777})", Plant::kToken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const Json j = Json::parse(r->body);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["value"], 777);
    // The gateway reads the tag back after the write.
    EXPECT_EQ(waitTag("/api/plcs/press1/tags/setpoint",
                      [](const Json& t) { return t["value"] == 777; })["value"],
              777);

    // The answer carries the value the PLC holds, read back: a scaled tag
    // stores whole tenths.
    r = put("/api/plcs/mixer/tags/temperature", R"({"value": 21.37})", Plant::kToken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_DOUBLE_EQ(Json::parse(r->body)["value"].get<double>(), 21.4) << r->body;

    r = put("/api/plcs/press1/tags/pump", R"({"value": true})", Plant::kToken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(waitTag("/api/plcs/press1/tags/pump",
                      [](const Json& t) { return t["value"] == true; })["value"],
              true);
}

TEST_F(WebApi, BadRequestsAreRefusedWithAReasonAndChangeNothing) {
    // The setpoint is first set to 321, so the check at the end can show that no refused request
    // changed it.
    ASSERT_EQ(put("/api/plcs/press1/tags/setpoint", R"({"value": 321})", Plant::kToken)->status,
              200);
    // The body holds a 10000-character string, which is expected to be refused with 413 as too
    // large.
    const std::string big = R"({"value": ")" + std::string(10000, 'x') + R"("})";
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::string body;
        std::string token;
        int status;
        std::string error;
    };
    const std::string sp = "/api/plcs/press1/tags/setpoint";
    // Each case gives a method, a path, a body, a token, the expected status and the expected
    // "error" text. Every refusal must also carry a non-empty "reason".
    const Case cases[] = {
        {"no token", "PUT", sp, R"({"value": 5})", "", 401, "unauthorized"},
        {"wrong token", "PUT", sp, R"({"value": 5})", "not-the-token", 401, "unauthorized"},
        {"read-only tag", "PUT", "/api/plcs/press1/tags/counter", R"({"value": 5})", Plant::kToken,
         403, "not writable"},
        {"wrong type", "PUT", sp, R"({"value": "five"})", Plant::kToken, 400, "bad value"},
        {"fraction for an integer", "PUT", sp, R"({"value": 5.5})", Plant::kToken, 400,
         "bad value"},
        {"above max", "PUT", sp, R"({"value": 1501})", Plant::kToken, 400, "bad value"},
        {"below min", "PUT", sp, R"({"value": -1})", Plant::kToken, 400, "bad value"},
        {"malformed JSON", "PUT", sp, R"({"value": )", Plant::kToken, 400, "bad request"},
        {"no value", "PUT", sp, R"({"valu": 5})", Plant::kToken, 400, "bad request"},
        {"bare value", "PUT", sp, "5", Plant::kToken, 400, "bad request"},
        {"oversized body", "PUT", sp, big, Plant::kToken, 413, "too large"},
        {"unknown PLC", "PUT", "/api/plcs/press9/tags/setpoint", R"({"value": 5})", Plant::kToken,
         404, "not found"},
        {"unknown tag", "PUT", "/api/plcs/press1/tags/nope", R"({"value": 5})", Plant::kToken, 404,
         "not found"},
        {"unknown PLC (GET)", "GET", "/api/plcs/press9", "", "", 404, "not found"},
        {"unknown tag (GET)", "GET", "/api/plcs/press1/tags/nope", "", "", 404, "not found"},
        {"unknown path", "GET", "/api/nothing", "", "", 404, "not found"},
        {"URL too long", "GET", "/api/plcs/" + std::string(9000, 'a'), "", "", 414, "too large"},
        {"other method", "DELETE", sp, "", Plant::kToken, 405, "method not allowed"},
    };
    for (const auto& c : cases) {
        auto cl = client();
        httplib::Headers h;
        if (!c.token.empty()) {
            h.emplace("Authorization", "Bearer " + c.token);
        }
        // A DELETE stands for any method the tag path does not serve; anything other than PUT and
        // DELETE is sent as a GET.
        httplib::Result r = c.method == "PUT"      ? cl.Put(c.path, h, c.body, "application/json")
                            : c.method == "DELETE" ? cl.Delete(c.path, h)
                                                   : cl.Get(c.path, h);
        ASSERT_TRUE(r) << c.what << ": " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        const Json j = Json::parse(r->body, nullptr, false);
        EXPECT_EQ(j.value("error", ""), c.error) << c.what << ": " << r->body;
        EXPECT_FALSE(j.value("reason", "").empty()) << c.what << ": " << r->body;
        // A 401 reply also names the Bearer scheme in WWW-Authenticate.
        if (c.status == 401) {
            EXPECT_NE(r->get_header_value("WWW-Authenticate").find("Bearer"), std::string::npos)
                << c.what;
        }
    }
    // A loopback gateway serves only loopback names (no DNS rebinding).
    for (const auto& [host, status] :
         std::vector<std::pair<std::string, std::string>>{{"evil.example:80", "403"},
                                                          {"localhost:1", "200"},
                                                          {"127.0.0.1", "200"},
                                                          {"[::1]:8080", "200"}}) {
        // Raw requests let the test set any Host header. The first 12 characters, "HTTP/1.1 " plus
        // the three status digits, are compared with the expected status. Loopback names pass with
        // or without a port, including a bracketed IPv6 address; another name gets 403.
        const std::string answer =
            rawExchange(plant_->port(), "GET /api/plcs HTTP/1.1\r\nHost: " + host +
                                            "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + status)
            << host << ": " << answer.substr(0, 300);
    }
    // Requests that are not HTTP at all.
    for (const char* raw : {"GARBAGE\r\n\r\n", "GET /api/plcs HTTP/9.9\r\n\r\n"}) {
        const std::string answer = rawExchange(plant_->port(), raw);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << raw << ": " << answer;
        EXPECT_NE(answer.find(R"({"error":"bad request")"), std::string::npos)
            << raw << ": " << answer;
    }
    // None of them reached the PLC.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(getJson(sp)["value"], 321);
}

// The history of a tag, the journal of writes and the value as text.
TEST_F(WebApi, HistoryWritesJournalAndFormattedText) {
    // press1's counter rises by one every 100 ms: its history rises too and
    // ends now.
    std::this_thread::sleep_for(1500ms);
    // The history is two parallel arrays, t in epoch milliseconds and v, and it covers the default
    // 15 minutes.
    const Json h = getJson("/api/plcs/press1/tags/counter/history");
    ASSERT_GE(h["t"].size(), 5u) << h;
    ASSERT_EQ(h["t"].size(), h["v"].size());
    EXPECT_EQ(h["minutes"], 15);
    // The counter only rises, so both the times and the values must be non-decreasing.
    for (size_t i = 1; i < h["v"].size(); ++i) {
        EXPECT_GE(h["t"][i].get<int64_t>(), h["t"][i - 1].get<int64_t>()) << h;
        EXPECT_GE(h["v"][i].get<double>(), h["v"][i - 1].get<double>()) << h;
    }
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The last point must lie within 5 s of now, which shows the history runs up to the present.
    EXPECT_NEAR(static_cast<double>(h["t"].back().get<int64_t>()), static_cast<double>(nowMs),
                5000);
    // minutes must be a number from 1 to 15. Zero, 16, a non-number and an empty value are all
    // refused with 400.
    for (const char* bad : {"?minutes=0", "?minutes=16", "?minutes=x", "?minutes="}) {
        auto c = client();
        auto r = c.Get(std::string("/api/plcs/press1/tags/counter/history") + bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad << ": " << r->body;
    }
    EXPECT_EQ(getJson("/api/plcs/press1/tags/counter/history?minutes=1")["minutes"], 1);

    // Writes from here land in the journal with old value, new value and
    // what the PLC holds; so do refusals.
    ASSERT_EQ(put("/api/plcs/mixer/tags/temperature", R"({"value": 21.57})", Plant::kToken)->status,
              200);
    ASSERT_EQ(put("/api/plcs/mixer/tags/temperature", R"({"value": 1e9})", Plant::kToken)->status,
              400);
    const Json writes = getJson("/api/writes");
    ASSERT_GE(writes.size(), 2u);
    const Json& ok = writes[writes.size() - 2];
    EXPECT_EQ(ok["source"], "http");
    EXPECT_EQ(ok["tag"], "mixer/temperature");
    EXPECT_EQ(ok["new"], 21.57);
    // The journal keeps both the requested 21.57 and the value the PLC holds, 21.6, which is 216
    // tenths.
    EXPECT_NEAR(ok["value"].get<double>(), 21.6, 1e-9);
    EXPECT_EQ(ok["outcome"], "ok");
    // Only the start of client is checked, because the address may be followed by more text, such
    // as a port.
    EXPECT_EQ(ok["client"].get<std::string>().rfind("127.0.0.1", 0), 0u) << ok;
    EXPECT_TRUE(ok.contains("old"));
    EXPECT_EQ(writes.back()["outcome"], "bad value");
    EXPECT_FALSE(writes.back()["reason"].get<std::string>().empty());

    // A 0.1-scaled tag shows one decimal, always.
    const Json t = waitTag("/api/plcs/mixer/tags/temperature",
                           [](const Json& j) { return j["text"] == "21.6"; });
    EXPECT_EQ(t["text"], "21.6") << t;
    EXPECT_EQ(t["scale"], 0.1);
}

// Prometheus text format: every sample belongs to a family announced by
// HELP and TYPE, counters end in _total.
TEST_F(WebApi, MetricsFollowTheExpositionFormat) {
    // The content type must start with the exposition format's version 0.0.4.
    auto scrape = [&] {
        auto c = client();
        auto r = c.Get("/metrics");
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
        return r->body;
    };
    // One accepted write and one refused write make sure both "accepted" and "refused" series of
    // fxgate_writes_total exist.
    ASSERT_EQ(put("/api/plcs/press1/tags/setpoint", R"({"value": 10})", Plant::kToken)->status,
              200);
    ASSERT_EQ(put("/api/plcs/press1/tags/setpoint", R"({"value": 1e6})", Plant::kToken)->status,
              400);
    // The first scrape is kept, so the transaction counter can be compared with a later scrape.
    const std::string first = scrape();
    // The busy ratio of a line needs two of the front end's one-second samples.
    std::string text;
    // Up to 50 tries, 100 ms apart, give the busy ratio about 5 s to appear.
    for (int i = 0; i < 50 && text.find("fxgate_line_busy_ratio{") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        text = scrape();
    }

    const std::regex help(R"(# HELP (fxgate_[a-z_]+) .+)");
    const std::regex type(R"(# TYPE (fxgate_[a-z_]+) (counter|gauge|histogram))");
    // A sample line is a name, an optional label set whose quoted values may hold backslash
    // escapes, then a decimal or exponent number, +Inf, -Inf or NaN.
    const std::regex sample(
        R"((fxgate_[a-z_]+)(\{([a-z_]+="([^"\\]|\\.)*",?)*\})? (-?[0-9.]+([eE][+-]?[0-9]+)?|[+-]Inf|NaN))");
    std::map<std::string, std::string> types;
    std::map<std::string, double> values;
    std::istringstream lines(text);
    std::string line;
    std::string current;
    // A HELP line opens the current family, and its TYPE must follow for the same name. A sample
    // must start with the current family name, which lets _bucket, _sum and _count lines through.
    // Any other line, blank ones too, is a failure.
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            current = m[1];
        } else if (std::regex_match(line, m, type)) {
            EXPECT_EQ(m[1], current) << "TYPE right after its HELP: " << line;
            types[m[1]] = m[2];
        } else if (std::regex_match(line, m, sample)) {
            const std::string name = m[1];
            EXPECT_EQ(name.rfind(current, 0), 0u) << "sample outside its family: " << line;
            // Everything before the last space (name plus labels) is the key, and the rest is
            // parsed as the value.
            values[line.substr(0, line.rfind(' '))] = std::stod(line.substr(line.rfind(' ') + 1));
        } else {
            ADD_FAILURE() << "not in the exposition format: '" << line << "'";
        }
    }
    for (const auto& [name, t] : types) {
        // A family is a counter exactly when its name ends in _total, so a gauge or histogram must
        // not use that suffix.
        EXPECT_EQ(t == "counter", name.ends_with("_total")) << name << " is a " << t;
    }
    for (const char* family :
         {"fxgate_plc_transactions_total", "fxgate_plc_retries_total", "fxgate_plc_naks_total",
          "fxgate_plc_timeouts_total", "fxgate_plc_checksum_errors_total",
          "fxgate_plc_scan_duration_seconds", "fxgate_line_busy_ratio", "fxgate_plc_online",
          "fxgate_mqtt_connected", "fxgate_mqtt_messages_published_total", "fxgate_writes_total",
          "fxgate_build_info"}) {
        EXPECT_TRUE(types.count(family)) << family << " missing from\n" << text;
    }
    EXPECT_EQ(types["fxgate_plc_scan_duration_seconds"], "histogram");
    EXPECT_EQ(values[R"(fxgate_plc_online{plc="press1"})"], 1);
    EXPECT_EQ(values["fxgate_mqtt_connected"], 1);
    EXPECT_GT(values["fxgate_mqtt_messages_published_total"], 0);
    EXPECT_GE(values[R"(fxgate_writes_total{source="http",outcome="accepted"})"], 1);
    EXPECT_GE(values[R"(fxgate_writes_total{source="http",outcome="refused"})"], 1);
    // The modbus series must be present even if nothing wrote through modbus, so presence is
    // checked, not a value.
    EXPECT_TRUE(values.count(R"(fxgate_writes_total{source="modbus",outcome="accepted"})"));
    EXPECT_EQ(types.count("fxgate_tag_value"), 0u) << "values are exported only when asked";
    EXPECT_GT(values[R"(fxgate_plc_scan_duration_seconds_count{plc="press1"})"], 0);
    // The busy ratio is labelled by line, which is the mixer's serial port as the API reports it.
    const std::string mixerLine = getJson("/api/plcs/mixer")["port"];
    EXPECT_GT(values["fxgate_line_busy_ratio{line=\"" + mixerLine + "\"}"], 0) << text;
    // Counters move between scrapes.
    const std::string key = R"(fxgate_plc_transactions_total{plc="press1"} )";
    const auto at = [&](const std::string& t) {
        return std::stod(t.substr(t.find(key) + key.size()));
    };
    // The loop above waited at least 100 ms after the first scrape, so press1's transaction count
    // must have grown.
    EXPECT_GT(at(text), at(first));
}

// The stream the page uses: a snapshot of the whole plant, then changes.
TEST_F(WebApi, EventStreamStartsWithASnapshotThenSendsChanges) {
    auto c = client();
    std::string received;
    // The content receiver sees each chunk as it arrives. Returning false cancels the request, so
    // the client reports Canceled instead of waiting for a stream that never ends.
    auto r = c.Get("/api/events", [&](const char* data, size_t n) {
        received.append(data, n);
        // Enough once a snapshot, a tag change and a PLC event came in.
        return !(received.find("event: tag\n") != std::string::npos &&
                 received.find("event: plc\n") != std::string::npos);
    });
    // The receiver ended the stream itself.
    EXPECT_EQ(r.error(), httplib::Error::Canceled);
    // The stream opens with a retry field, then the snapshot event, whose data runs to the blank
    // line ("\n\n") that ends an event.
    ASSERT_EQ(received.find("retry: "), 0u) << received.substr(0, 200);
    const size_t snap = received.find("event: snapshot\ndata: ");
    ASSERT_NE(snap, std::string::npos);
    const size_t start = snap + std::string("event: snapshot\ndata: ").size();
    const Json s =
        Json::parse(received.substr(start, received.find("\n\n", start) - start), nullptr, false);
    ASSERT_EQ(s["plcs"].size(), 2u);
    EXPECT_EQ(s["plcs"][0]["tags"].size(), 4u);
    EXPECT_EQ(s["gateway"]["client_id"], "fxgate-webtest");
    // The snapshot precedes the first tag change, so the page can apply changes on top of a
    // complete picture.
    EXPECT_LT(snap, received.find("event: tag\n"));
}

// Connections that send nothing, half a request or garbage, and event
// streams that are never read, do not keep others from being served.
TEST_F(WebApi, KeepsServingUnderSlowAndBrokenClients) {
    // 60 silent, 30 half-finished, 20 garbage and 8 unread event-stream connections are opened,
    // 118 in all, and held open during the rounds below.
    auto connectRaw = [&] { return connectLoopback(plant_->port()); };
    std::vector<int> fds;
    for (int i = 0; i < 60; ++i) {
        fds.push_back(connectRaw());  // silent
    }
    for (int i = 0; i < 30; ++i) {
        fds.push_back(connectRaw());
        sendText(fds.back(), "GET /api/plcs HTTP/1.1\r\nHost: x\r\nX-Slow: ");  // never finished
    }
    for (int i = 0; i < 20; ++i) {
        fds.push_back(connectRaw());
        // The length 24 is given because the bytes include a NUL, which would cut a plain C string
        // short.
        sendText(fds.back(),
                 std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n", 24));
    }
    for (int i = 0; i < 8; ++i) {
        fds.push_back(connectRaw());  // an event stream nobody reads
        sendText(fds.back(), "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // The pause lets the server accept and start handling all of the connections before the timed
    // requests.
    std::this_thread::sleep_for(200ms);
    // A starved server would answer only once the bad connections time out
    // (5 s each); a served request takes milliseconds.
    for (int round = 0; round < 3; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        auto c = client();
        c.set_read_timeout(4s);
        auto r = c.Get("/api/plcs");
        ASSERT_TRUE(r) << "round " << round << ": " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "round " << round;
    }
    for (int fd : fds) {
        close(fd);
    }
    // After the bad connections close, the API still answers with both PLCs.
    EXPECT_EQ(getJson("/api/plcs").size(), 2u);
}

TEST_F(WebApi, ServesThePageAndTheApiDescription) {
    auto c = client();
    // Each static file must be non-empty, with a content type that starts with the expected media
    // type; a charset may follow.
    for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
             {"/", "text/html"}, {"/app.js", "text/javascript"}, {"/app.css", "text/css"}}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->get_header_value("Content-Type").rfind(type, 0), 0u) << path;
        EXPECT_FALSE(r->body.empty()) << path;
    }
    const Json api = getJson("/api/openapi.json");
    EXPECT_EQ(api["openapi"], "3.0.3");
    // The API description must list every public path, and the tag path must also offer put.
    for (const char* p : {"/api/plcs", "/api/plcs/{plc}", "/api/plcs/{plc}/tags",
                          "/api/plcs/{plc}/tags/{tag}", "/api/events", "/metrics"}) {
        EXPECT_TRUE(api["paths"].contains(p)) << p;
    }
    EXPECT_TRUE(api["paths"]["/api/plcs/{plc}/tags/{tag}"].contains("put"));
}

// A reload (SIGHUP) brings the new plant and token to the API and a fresh
// snapshot to every open event stream, without a restart of the server.
TEST(WebReload, ApiAndStreamsFollowTheNewConfiguration) {
    // A private plant is used, because the reload replaces its PLCs and token and would break the
    // suite's shared plant.
    Plant plant;
    httplib::Client c("127.0.0.1", plant.port());
    c.set_read_timeout(10s);
    std::mutex m;
    std::string events;
    std::atomic<bool> done{false};
    // The stream thread appends under the mutex, and its receiver keeps going until done is set;
    // the thread then ends with the next chunk.
    std::thread stream([&] {
        httplib::Client sc("127.0.0.1", plant.port());
        sc.Get("/api/events", [&](const char* data, size_t n) {
            std::lock_guard lock(m);
            events.append(data, n);
            return !done.load();
        });
    });
    auto snapshots = [&] {
        std::lock_guard lock(m);
        size_t count = 0;
        for (size_t at = events.find("event: snapshot"); at != std::string::npos;
             at = events.find("event: snapshot", at + 1)) {
            ++count;
        }
        return count;
    };
    // Up to 100 checks, 50 ms apart, give the first snapshot 5 s to arrive.
    for (int i = 0; i < 100 && snapshots() < 1; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(snapshots(), 1u);

    // The reloaded plant keeps press1 only, without the mixer, and takes second-token. The open
    // stream must then see a second snapshot.
    plant.reload("second-token", false);
    for (int i = 0; i < 100 && snapshots() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(snapshots(), 2u) << plant.gatewayLog();
    auto r = c.Get("/api/plcs");
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(r->body).size(), 1u) << r->body;
    EXPECT_EQ(c.Get("/api/plcs/mixer")->status, 404);
    const std::string body = R"({"value": 42})";
    // The old token is refused with 401 and the new one accepted, so the token follows the reload
    // without a server restart.
    EXPECT_EQ(
        c.Put("/api/plcs/press1/tags/setpoint",
              {{"Authorization", std::string("Bearer ") + Plant::kToken}}, body, "application/json")
            ->status,
        401);
    r = c.Put("/api/plcs/press1/tags/setpoint", {{"Authorization", "Bearer second-token"}}, body,
              "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    done = true;
    stream.join();
}

// ---------------------------------------------------------------------------
// The page in a real browser

TEST(WebPage, ShowsThePlantLiveAndWritesReachThePlc) {
    // The page check needs the axe-core script, so without it the test is skipped rather than
    // failed.
    if (!std::filesystem::exists(AXE_JS)) {
        GTEST_SKIP() << "axe-core is not installed (web_npm_setup was skipped: offline, and "
                        "not in npm's cache)";
    }
    Plant plant;
    const char* shots = std::getenv("FXGATE_SCREENSHOTS");
    const std::string outDir = shots != nullptr ? shots : ARTEFACTS_DIR;
    std::filesystem::create_directories(outDir);
    // The node script drives the page against this plant. It kills the mixer's process by its pid,
    // and 2>&1 folds the script's errors into the output read here.
    const std::string cmd = std::string("node ") + PAGE_CHECK + " --url " + plant.url() +
                            " --token " + Plant::kToken + " --out " + outDir + " --kill " +
                            std::to_string(plant.mixerPid()) + " --axe " + AXE_JS + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    // pclose returns the script's exit status, which must be 0. The full output is printed either
    // way.
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << out << "\nfxgate's log:\n" << plant.gatewayLog();
    std::cout << out;
    // The value written through the page is in the PLC's memory.
    const Json image = Json::parse(plant.stopPress1(), nullptr, false);
    EXPECT_EQ(image.value("D100", -1), 1234) << image;
}

// The big plant (3 PLCs x 400 tags) in the browser: first render and CPU
// (printed as figures), trends, problems only, a PLC offline, the gateway
// killed and started again. FXGATE_SCREENSHOTS=DIR puts the screenshots
// there; FXGATE_OLD_PAGE=DIR (the page's files of an earlier version) adds
// a "before" screenshot (scripts/web-screenshots.sh).
TEST(WebPage, BigPlantAtAGlance) {
    webtest::BigPlant plant;
    const char* shots = std::getenv("FXGATE_SCREENSHOTS");
    const char* old = std::getenv("FXGATE_OLD_PAGE");
    const std::string out = shots != nullptr ? shots : ARTEFACTS_DIR;
    std::filesystem::create_directories(out);
    // The script is told the total tag count, kPlcs times kTagsPerPlc, a second PLC to kill, and,
    // when set, the older page files for a "before" view.
    const std::string cmd =
        std::string("node ") + PAGE_CHECK + " --big 1 --tags " +
        std::to_string(webtest::BigPlant::kPlcs * webtest::BigPlant::kTagsPerPlc) + " --url " +
        plant.url() + " --token " + webtest::BigPlant::kToken + " --out " + out + " --kill " +
        std::to_string(plant.plcPid(1)) +
        (old != nullptr ? std::string(" --old-assets ") + old : "") + " --timeout-ms 120000 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string log;
    char buf[1024];
    // Each line is echoed at once. The lines @kill-gateway and @start-gateway are requests from
    // the script, so the test kills or restarts the gateway exactly when the script asks. fgets
    // keeps the newline, so the comparison includes it.
    while (fgets(buf, sizeof buf, p) != nullptr) {
        const std::string line = buf;
        log += line;
        std::cout << line << std::flush;
        if (line == "@kill-gateway\n") {
            plant.killGateway();
        } else if (line == "@start-gateway\n") {
            plant.startGateway();
        }
    }
    EXPECT_EQ(pclose(p), 0) << log << "\nfxgate's log:\n" << plant.gatewayLog();

    // The gateway's memory with history on for 1,200 tags.
    const std::string status =
        zeltest::slurp("/proc/" + std::to_string(plant.gatewayPid()) + "/status");
    const auto at = status.find("VmRSS:");
    if (at != std::string::npos) {
        std::cout << "     figure: fxgate " << status.substr(at, status.find('\n', at) - at)
                  << " (1,200 tags, history on)\n";
    }

    // The Grafana dashboard imports (its inputs and panels are complete)
    // and every metric it queries is one this gateway serves.
    std::ifstream f(GRAFANA_DASHBOARD);
    // The dashboard file must parse and have a uid, a title, a schemaVersion of at least 36, and a
    // prometheus data source as its first input.
    const Json dash = Json::parse(f, nullptr, false);
    ASSERT_FALSE(dash.is_discarded()) << GRAFANA_DASHBOARD;
    EXPECT_FALSE(dash.value("uid", "").empty());
    EXPECT_FALSE(dash.value("title", "").empty());
    EXPECT_GE(dash.value("schemaVersion", 0), 36);
    ASSERT_EQ(dash["__inputs"][0]["pluginId"], "prometheus");
    httplib::Client c("127.0.0.1", plant.port());
    const auto scrape = c.Get("/metrics");
    ASSERT_TRUE(scrape);
    // This plant exports tag values, so a tag_value sample with plc, tag and unit labels must be
    // present.
    EXPECT_NE(scrape->body.find(R"(fxgate_tag_value{plc="line1",tag="level",unit="%"})"),
              std::string::npos);
    std::set<int> ids;
    const std::regex metric(R"(fxgate_[a-z_]+)");
    size_t queries = 0;
    // Panel ids must be unique, and every panel needs gridPos and type. Every fxgate_ name in a
    // query must be a served family. Worked: fxgate_plc_scan_duration_seconds_bucket loses
    // "_bucket" to become fxgate_plc_scan_duration_seconds, whose TYPE line is then looked up.
    for (const auto& panel : dash["panels"]) {
        EXPECT_TRUE(ids.insert(panel["id"].get<int>()).second) << "panel ids are unique";
        EXPECT_TRUE(panel.contains("gridPos") && panel.contains("type")) << panel.dump();
        for (const auto& target : panel.value("targets", Json::array())) {
            const std::string expr = target["expr"];
            ++queries;
            for (std::sregex_iterator m(expr.begin(), expr.end(), metric), end; m != end; ++m) {
                std::string name = m->str();
                for (const char* suffix : {"_bucket", "_count", "_sum"}) {
                    if (name.ends_with(suffix) && name.find("duration") != std::string::npos) {
                        name.resize(name.size() - std::string(suffix).size());
                    }
                }
                EXPECT_NE(scrape->body.find("# TYPE " + name + " "), std::string::npos)
                    << name << " (panel '" << panel.value("title", "") << "') is not served";
            }
        }
    }
    // At least 5 queries must have been checked, so an empty or truncated dashboard cannot pass.
    EXPECT_GE(queries, 5u);
}

}  // namespace
