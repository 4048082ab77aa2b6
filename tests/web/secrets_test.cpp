// Secrets from files and systemd credentials, named write users, and no
// secret anywhere a user can see: the log, error answers, /metrics,
// --check's output, the page and the API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "child_process.h"
#include "fxsim_process.h"
#include "http/http_config.h"
#include "mosquitto_process.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using zeltest::Child;

// Distinct, searchable values: the second test fails if any of them turns up in anything a user
// can see.
constexpr const char* kAlice = "alice-secret-7f3a9c";
constexpr const char* kBob = "bob-secret-41d2e8";
constexpr const char* kCarol = "carol-secret-c0ffee";
constexpr const char* kShared = "shared-secret-9b1d";
constexpr const char* kMqtt = "mqtt-pass-5e6f70";

// Each test gets its own temporary directory with a creds subdirectory to use as
// CREDENTIALS_DIRECTORY; TearDown unsets that variable so one test's setting does not leak into
// the next.
class Secrets : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelfx-secrets-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/creds");
    }
    void TearDown() override {
        unsetenv("CREDENTIALS_DIRECTORY");
        std::filesystem::remove_all(dir_);
    }
    // The mode is set after writing, default 0600, so the loader's permission check sees exactly
    // what the test chose; the full path is returned.
    std::string put(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    // Only the top sections vary between calls; press1 always has the two writable tags speed
    // (D100) and limit (D101), and each call overwrites plant.toml.
    std::string plant(const std::string& top, const std::string& port = "tcp://127.0.0.1:1") {
        return put("plant.toml", top + "\n[[plc]]\nname = \"press1\"\nport = \"" + port +
                                     "\"\ntimeout_ms = 100\nattempts = 1\n"
                                     "[[plc.tag]]\nname = \"speed\"\ndevice = \"D100\"\n"
                                     "writable = true\n"
                                     "[[plc.tag]]\nname = \"limit\"\ndevice = \"D101\"\n"
                                     "writable = true\n");
    }
    std::string dir_;
};

// Joins each message's text, one per line, taken from the warnings when asked, for failure output
// and substring matches.
std::string allErrors(const fxgate::LoadResult& r, bool warnings = false) {
    std::string s;
    for (const auto& e : warnings ? r.warnings : r.errors) {
        s += e.text() + "\n";
    }
    return s;
}

// The default hooks plus the HTTP one, so loadConfig parses [http] and httpConfigOf can read it
// back.
fxgate::ConfigHooks hooks() {
    auto h = fxgate::ConfigHooks::defaults();
    h.set(fxgate::http::httpConfigHook());
    return h;
}

TEST_F(Secrets, EachSourceGivesTheSecretAndLooseFilesAreNamed) {
    // The trailing "\n" and "\r\n" must be stripped: the loaded values are compared with the bare
    // constants.
    put("mqtt.pass", std::string(kMqtt) + "\n");
    put("creds/alice", std::string(kAlice) + "\r\n");
    put("bob.token", kBob, 0644);  // others may read it
    // token_file's ${CREDENTIALS_DIRECTORY} is expanded from this variable.
    setenv("CREDENTIALS_DIRECTORY", (dir_ + "/creds").c_str(), 1);
    plant(R"(
[mqtt]
username = "fxgate"
password_file = "mqtt.pass"
[http]
token_file = "${CREDENTIALS_DIRECTORY}/alice"
[[http.user]]
name = "bob"
token_file = "bob.token"
)");
    const auto r = fxgate::loadConfig(dir_ + "/plant.toml", hooks());
    ASSERT_TRUE(r.config) << allErrors(r);
    EXPECT_EQ(r.config->mqtt.password, kMqtt);
    const auto http = fxgate::http::httpConfigOf(*r.config);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->token, kAlice);
    ASSERT_EQ(http->users.size(), 1u);
    EXPECT_EQ(http->users[0].token, kBob);
    const std::string warned = allErrors(r, true);
    EXPECT_THAT(warned,
                HasSubstr("plant.toml:9: 'token_file': others may read " + dir_ + "/bob.token"));
    // mqtt.pass has put's default mode 0600, so it must not be warned about.
    EXPECT_THAT(warned, Not(HasSubstr("mqtt.pass")));

    struct Case {
        std::string top;
        std::string says;
    };
    // Unset before the cases, so the first one finds the variable missing.
    unsetenv("CREDENTIALS_DIRECTORY");
    // Holds only a line end, so it is empty once that is stripped.
    put("empty", "\n");
    const Case bad[] = {
        {"[http]\ntoken_file = \"${CREDENTIALS_DIRECTORY}/alice\"",
         "CREDENTIALS_DIRECTORY is not set"},
        {"[http]\ntoken_file = \"none\"", "cannot read " + dir_ + "/none"},
        {"[http]\ntoken_file = \"empty\"", "is empty"},
        {"[mqtt]\nusername = \"u\"\npassword = \"p\"\npassword_file = \"mqtt.pass\"",
         "password and password_file"},
        {"[http]\n[[http.user]]\nname = \"a\"\ntoken = \"x1\"\n[[http.user]]\nname = \"b\"\ntoken "
         "= "
         "\"x1\"",
         "has the token of another user"},
        {"[http]\n[[http.user]]\nname = \"a\"", "needs token or token_file"},
        {"[http]\n[[http.user]]\nname = \"a\"\ntoken = \"x\"\nrole = \"admin\"", "role must be"},
    };
    // Each case rewrites plant.toml, and every one must fail to load with its message among the
    // errors.
    for (const Case& c : bad) {
        plant(c.top);
        const auto e = fxgate::loadConfig(dir_ + "/plant.toml", hooks());
        EXPECT_FALSE(e.config) << c.top;
        EXPECT_THAT(allErrors(e), HasSubstr(c.says)) << c.top;
    }
    // A secret written into a file others may read is named too.
    plant("[http]\ntoken = \"inline-token\"");
    // put gave plant.toml mode 0600; loosening it to 0644 turns the inline token into a warning.
    chmod((dir_ + "/plant.toml").c_str(), 0644);
    EXPECT_THAT(allErrors(fxgate::loadConfig(dir_ + "/plant.toml", hooks()), true),
                HasSubstr("'[http] token' is in a file others may read"));
}

TEST_F(Secrets, UsersAreNamedInTheAuditAndNoSecretShowsAnywhere) {
    // With "--tcp 0" fxsim chooses its own port, and its next output line is taken as host:port.
    zeltest::FxsimProcess plc(FXSIM_PATH, {"--profile", "fx3u", "--tcp", "0"});
    const std::string plcPort = "tcp://" + plc.nextLine();
    const uint16_t mqttPort = zeltest::freeLoopbackPort();  // nobody listens: errors get logged
    put("alice.token", kAlice);
    put("bob.token", kBob);
    put("carol.token", kCarol);
    put("mqtt.pass", kMqtt);
    // The tags from a spreadsheet and a Shift-JIS device-comment export.
    put("tags.csv",
        "name;device;writable;description\nspeed;D100;yes;Spindle speed\nlimit;D101;yes;\n");
    put("comments.csv",
        "Device,Comment\nD101,Speed limit\nD102,\x83\x7C\x83\x93\x83\x76\n"
        "D103,Oil temp\n");
    // bob has the read role and carol may write only tags matching press1/lim*; shared.token is
    // named by absolute path and only has to exist before fxgate reads the configuration.
    plant("[mqtt]\nport = " + std::to_string(mqttPort) +
              "\nusername = \"fxgate\"\npassword_file = \"mqtt.pass\"\n"
              "[http]\nlisten = \"127.0.0.1:0\"\ntoken_file = \"" +
              dir_ +
              "/shared.token\"\n"
              "[[http.user]]\nname = \"alice\"\ntoken_file = \"alice.token\"\n"
              "[[http.user]]\nname = \"bob\"\ntoken_file = \"bob.token\"\nrole = \"read\"\n"
              "[[http.user]]\nname = \"carol\"\ntoken_file = \"carol.token\"\n"
              "tags = [\"press1/lim*\"]\n",
          plcPort);
    put("shared.token", kShared);

    {
        // plant() wrote the tags as TOML: take them from the files instead.
        std::string text = zeltest::slurp(dir_ + "/plant.toml");
        // Cutting at the first [[plc.tag]] keeps press1's name, port and time-outs and swaps the
        // inline tags for the two files.
        text = text.substr(0, text.find("[[plc.tag]]")) +
               "tags_csv = \"tags.csv\"\ndevice_comments = \"comments.csv\"\n";
        put("plant.toml", text);
    }
    // --check must pass before fxgate runs; its output is also searched for secrets at the end.
    Child check({FXGATE_PATH, "--check", dir_ + "/plant.toml"}, dir_ + "/check");
    ASSERT_EQ(check.wait(), 0) << check.err();
    Child gate({FXGATE_PATH, "--log-level", "debug", dir_ + "/plant.toml"}, dir_ + "/fxgate");
    std::string url;
    const std::regex serving(R"(serving the plant page on http://127\.0\.0\.1:(\d+)/)");
    // The HTTP port is known only from the log, so this polls every 10 ms, up to 500 times.
    for (int i = 0; i < 500 && url.empty(); ++i) {
        std::smatch m;
        const std::string err = gate.err();
        if (std::regex_search(err, m, serving)) {
            url = m[1];
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(url.empty()) << gate.err();
    httplib::Client http("127.0.0.1", std::stoi(url));
    auto write = [&](const std::string& tag, const std::string& token, int value) {
        return http.Put("/api/plcs/press1/tags/" + tag, {{"Authorization", "Bearer " + token}},
                        "{\"value\": " + std::to_string(value) + "}", "application/json");
    };
    std::string seen;  // everything a user can see
    // Collects the body of every answer, refusals included, and gives −1 when no answer came.
    auto keep = [&](const httplib::Result& r) {
        if (r) {
            seen += r->body;
        }
        return r ? r->status : -1;
    };
    const auto alice = write("speed", kAlice, 7);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->status, 200) << alice->body;
    EXPECT_EQ(nlohmann::json::parse(alice->body)["user"], "alice");
    seen += alice->body;
    EXPECT_EQ(keep(write("speed", kBob, 8)), 403);    // read only
    EXPECT_EQ(keep(write("speed", kCarol, 9)), 403);  // not her tag
    EXPECT_EQ(keep(write("limit", kCarol, 10)), 200);
    EXPECT_EQ(keep(write("limit", kShared, 11)), 200);
    // A valid token with one character added must be refused: only an exact match may pass.
    EXPECT_EQ(keep(write("limit", std::string(kAlice) + "x", 12)), 401);
    const auto writes = http.Get("/api/writes");
    ASSERT_TRUE(writes);
    seen += writes->body;
    std::vector<std::string> users;
    for (const auto& w : nlohmann::json::parse(writes->body)) {
        users.push_back(w.value("user", "?") + "@" + w.value("client", "").substr(0, 9));
    }
    EXPECT_THAT(users, testing::ElementsAre("alice@127.0.0.1", "carol@127.0.0.1",
                                            "[http] token@127.0.0.1"));
    for (const char* path : {"/metrics", "/", "/app.js", "/api/plcs", "/api/openapi.json"}) {
        keep(http.Get(path));
    }
    // Every tag, once the first scan has read them.
    std::vector<std::string> tags;
    // Up to 100 × 50 ms for the first scan; D102 and D103 come only from the comment export, so
    // D102 keeps its device as its name, "Oil temp" becomes Oil_temp, and the Shift-JIS comment
    // arrives as UTF-8.
    for (int i = 0; i < 100 && tags.size() < 4; ++i) {
        tags.clear();
        const auto press1 = http.Get("/api/plcs/press1");
        ASSERT_TRUE(press1);
        seen += press1->body;
        const auto doc = nlohmann::json::parse(press1->body);
        for (const auto& t : doc.value("tags", nlohmann::json::array())) {
            tags.push_back(t.value("name", "") + "=" + t.value("device", "") + ":" +
                           t.value("description", ""));
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_THAT(tags, testing::ElementsAre("speed=D100:Spindle speed", "limit=D101:Speed limit",
                                           "D102=D102:\xE3\x83\x9D\xE3\x83\xB3\xE3\x83\x97",
                                           "Oil_temp=D103:Oil temp"));
    // Stopping only after this pause lets the failing MQTT connection reach the log that is
    // searched below.
    std::this_thread::sleep_for(300ms);  // the MQTT connection fails and says so
    gate.stop();
    EXPECT_THAT(gate.err(), HasSubstr("write from http (alice, 127.0.0.1"));
    seen += gate.err() + gate.out() + check.out() + check.err();
    // Bodies, fxgate's whole log and output, and --check's output are searched for all five
    // secrets.
    for (const char* secret : {kAlice, kBob, kCarol, kShared, kMqtt}) {
        EXPECT_THAT(seen, Not(HasSubstr(secret))) << secret;
    }
}

}  // namespace
