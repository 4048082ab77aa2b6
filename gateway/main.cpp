// fxgate: publishes a plant's FX PLCs to MQTT and takes writes from it.
//
//   fxgate FILE          run until SIGTERM/SIGINT; SIGHUP reloads FILE
//   fxgate --check FILE  check the configuration, connect to nothing
//   fxgate --once FILE   read every PLC once, print JSON, exit
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/fd_budget.h"
#include "core/gateway.h"
#include "core/log.h"
#include "core/payload.h"
#include "homeassistant/config.h"
#include "homeassistant/frontend.h"
#include "http/http_frontend.h"
#include "modbus/config.h"
#include "modbus/core_backend.h"
#include "mqtt/mqtt_bridge.h"
#include "sparkplug/config.h"
#include "sparkplug/frontend.h"
#include "store/recorder.h"
#include "store/store.h"
#include "tags_command.h"

namespace {

using namespace fxgate;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;  // a PLC did not answer (--once), MQTT could not start
constexpr int kExitConfig = 2;   // the configuration is bad
constexpr int kExitUsage = 64;   // bad command line

// The keys that modules own are accepted through these hooks.
ConfigHooks configHooks() {
    ConfigHooks hooks = ConfigHooks::defaults();
    hooks.set(http::httpConfigHook());
    modbus::installConfigHooks(hooks);
    sparkplug::installConfigHooks(hooks);
    homeassistant::installConfigHooks(hooks);
    store::installConfigHooks(hooks);
    return hooks;
}

// Every front end the gateway serves, in start order.
std::vector<std::unique_ptr<FrontEnd>> makeFrontEnds() {
    std::vector<std::unique_ptr<FrontEnd>> f;
    f.push_back(std::make_unique<store::HistoryRecorder>());
    auto mqtt = std::make_unique<MqttBridge>();
    auto web = std::make_unique<http::HttpFrontEnd>();
    web->setMqttFigures([bridge = mqtt.get()] {
        const auto s = bridge->stats();
        return http::MqttFigures{s.connected, s.published,      s.attempts,
                                 s.connects,  s.writesAccepted, s.writesRefused};
    });
    f.push_back(std::move(mqtt));
    f.push_back(std::move(web));
    f.push_back(std::make_unique<modbus::ModbusFrontEnd>());
    f.push_back(std::make_unique<sparkplug::SparkplugFrontEnd>());
    f.push_back(std::make_unique<homeassistant::HomeAssistantFrontEnd>());
    return f;
}

// Problems go to the log; with `plain` (--check) to stderr as compilers print
// them, FILE:LINE first, for editors and CI problem matchers.
std::optional<Config> load(const std::string& path, const char* context, bool plain = false) {
    LoadResult r = loadConfig(path, configHooks());
    if (plain) {
        for (const auto& e : r.errors.empty() ? r.warnings : r.errors) {
            std::cerr << e.gccText() << "\n";
        }
    }
    if (!r.config) {
        if (!plain) {
            for (const auto& e : r.errors) {
                logError(std::string(context) + e.text());
            }
        }
        return std::nullopt;
    }
    if (!plain) {
        for (const auto& w : r.warnings) {
            logWarning(w.text());
        }
    }
    // [sparkplug] json_topics = false: the broker settings of [mqtt] serve
    // Sparkplug alone.
    if (const auto sp = sparkplug::settingsOf(*r.config); sp && !sp->jsonTopics) {
        r.config->mqtt.enabled = false;
    }
    return std::move(r.config);
}

size_t tagCount(const Config& c) {
    size_t n = 0;
    for (const auto& p : c.plcs) {
        n += p.tags.size();
    }
    return n;
}

// Reads every PLC once; the values go to stdout as JSON, one summary line to
// stderr naming each PLC that did not answer and why.
int runOnce(Config config) {
    Gateway gw(std::move(config));
    gw.scanOnce();
    std::cout << plantSnapshot(gw).dump(2) << std::endl;
    const auto& plcs = gw.config().plcs;
    std::string failed;
    size_t offline = 0;
    for (size_t p = 0; p < plcs.size(); ++p) {
        const PlcStatus s = gw.cache().status(p);
        if (!s.online) {
            ++offline;
            failed += (failed.empty() ? "" : "; ") + plcs[p].name + " on " + plcs[p].port +
                      (s.lastError.empty() ? "" : ": " + s.lastError);
        }
    }
    std::cerr << "fxgate: " << plcs.size() - offline << " of " << plcs.size() << " PLCs answered"
              << (failed.empty() ? "" : "; no answer from " + failed) << "\n";
    return offline == 0 ? kExitOk : kExitRuntime;
}

// glibc keeps what a burst freed (a broker's return, a drain) in each
// thread's arena; a gateway with a line worker per PLC has many. Fewer
// arenas and a periodic trim give it back, so the resident size follows
// what is in use.
void limitArenas() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 4);
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

bool attachAll(std::vector<std::unique_ptr<FrontEnd>>& frontEnds, Gateway& gw) {
    for (auto& f : frontEnds) {
        std::string why;
        if (!f->attach(gw, why)) {
            logError(std::string(f->name()) + ": " + why);
            return false;
        }
    }
    return true;
}

int run(const std::string& path, Config config, const sigset_t& signals) {
    logNotice("starting: " + path + ", " + std::to_string(config.plcs.size()) + " PLCs, " +
              std::to_string(tagCount(config)) + " tags");
    auto gw = std::make_unique<Gateway>(std::move(config));
    gw->start();
    auto frontEnds = makeFrontEnds();
    int code = kExitOk;
    if (!attachAll(frontEnds, *gw)) {
        code = kExitRuntime;
    }
    int quiet = 0;
    while (code == kExitOk) {
        timespec wait{1, 0};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (++quiet % 30 == 0) {
            releaseFreedMemory();
        }
        if (sig == SIGTERM || sig == SIGINT) {
            logNotice(std::string("stopping (") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
            break;
        }
        if (sig != SIGHUP) {
            continue;
        }
        logNotice("SIGHUP: reloading " + path);
        auto next = load(path, "reload refused, the running configuration stays: ");
        if (!next) {
            continue;
        }
        for (auto& f : frontEnds) {
            f->detach();
        }
        gw->stop();
        gw = std::make_unique<Gateway>(std::move(*next));
        gw->start();
        if (!attachAll(frontEnds, *gw)) {
            code = kExitRuntime;
            break;
        }
        logNotice("reloaded: " + std::to_string(gw->config().plcs.size()) + " PLCs, " +
                  std::to_string(tagCount(gw->config())) + " tags");
    }
    // Last values turn stale and every PLC offline for the front ends, then
    // they say goodbye (the gateway's offline status) and close.
    gw->stop(true);
    for (auto& f : frontEnds) {
        f->shutdown();
    }
    logNotice("stopped");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    limitArenas();
    if (argc > 1 && std::string_view(argv[1]) == "tags") {
        return fxgate::runTagsCommand(argc - 1, argv + 1, configHooks());
    }
    CLI::App app{
        "fxgate: polls Mitsubishi FX PLCs (programming port, computer link, MC protocol 1E, "
        "SLMP on FX5) "
        "as the configuration FILE names them and serves their tags to MQTT (with Sparkplug B "
        "and Home Assistant discovery), a web page and REST API, Prometheus metrics and "
        "Modbus TCP; takes writes back from each. SIGHUP reloads FILE. `fxgate tags export|"
        "comments` writes tags as CSV (see fxgate(8)).",
        "fxgate"};
    app.footer(
        "Examples:\n"
        "  fxgate --check /etc/fxgate/plant.toml\n"
        "  fxgate --once /etc/fxgate/plant.toml\n"
        "  fxgate /etc/fxgate/plant.toml\n"
        "\n"
        "Exit status: 0 stopped cleanly (--check: the configuration is good), 1 a PLC did not "
        "answer (--once) or a front end could not start, 2 the configuration is bad, 64 a "
        "usage error.\nSee fxgate(8) and fxgate.toml(5).");
    std::string file;
    bool check = false;
    bool once = false;
    std::string level = "info";
    app.add_option("FILE", file, "the configuration (TOML)")->required();
    app.add_flag("--check", check, "check the configuration and exit; connects to nothing");
    app.add_flag("--once", once, "read every PLC once, print the values as JSON and exit");
    app.add_option("--log-level", level, "error, warning, notice, info or debug")
        ->check(CLI::IsMember({"error", "warning", "notice", "info", "debug"}));
    app.set_version_flag("--version", "fxgate 1.0.0");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    if (check && once) {
        std::cerr << "fxgate: --check and --once exclude each other\n";
        return kExitUsage;
    }
    for (auto l : {LogLevel::kError, LogLevel::kWarning, LogLevel::kNotice, LogLevel::kInfo,
                   LogLevel::kDebug}) {
        if (logLevelName(l) == level) {
            setLogLevel(l);
        }
    }
    // Signals are taken by the main thread alone: block them before any
    // thread starts, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto config = load(file, "", check);
    if (!config) {
        return kExitConfig;
    }
    if (check) {
        std::cout << file << ": ok, " << config->plcs.size() << " PLCs, " << tagCount(*config)
                  << " tags\n";
        return kExitOk;
    }
    if (once) {
        return runOnce(std::move(*config));
    }
    // Client sockets may use all but a reserve of the descriptors; the
    // reserve keeps the PLC links and the broker connected.
    const size_t limit = raiseDescriptorLimit();
    if (limit != 0 && limit <= 2 * kDescriptorReserve) {
        logWarning("only " + std::to_string(limit) +
                   " descriptors (ulimit -n): " + std::to_string(kDescriptorReserve) +
                   " stay reserved for PLC links and the broker, few are left for clients");
    } else if (limit != 0) {
        logInfo("descriptors: " + std::to_string(limit) + ", of them " +
                std::to_string(kDescriptorReserve) + " kept for PLC links and the broker");
    }
    return run(file, std::move(*config), signals);
}
