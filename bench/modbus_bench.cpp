// Modbus read requests per second through fxgate: 10 holding registers that
// a polled tag covers (served from the tag cache) and 10 that no tag covers
// (read from the PLC on demand), against an unpaced fxsim and one paced at
// 9600 bit/s. The gateway core and the Modbus front end run in this
// process; one libmodbus client asks back to back over loopback TCP.
//
//   zelfx_modbus_bench [--seconds S] [--baud N]
#include <modbus/modbus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/gateway.h"
#include "core/log.h"
#include "fxsim_process.h"
#include "modbus/config.h"
#include "modbus/core_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
    uint64_t failed = 0;
    double fromCache = 0;  // share of the reads the cache answered
};

Figures measure(uint16_t port, int address, double seconds,
                const fxgate::modbus::CoreBackend& backend) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 5, 0);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "modbus_bench: cannot connect to port %u\n", port);
        std::exit(1);
    }
    modbus_set_slave(ctx, 1);
    uint16_t regs[10];
    // Warm up: the line is open and the poll has filled the cache.
    for (int i = 0; i < 5; ++i) {
        modbus_read_registers(ctx, address, 10, regs);
    }
    const uint64_t hits0 = backend.cacheHits();
    const uint64_t reads0 = backend.plcReads();
    std::vector<double> lat;
    Figures f;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (modbus_read_registers(ctx, address, 10, regs) != 10) {
            ++f.failed;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    modbus_close(ctx);
    modbus_free(ctx);
    std::sort(lat.begin(), lat.end());
    f.perSecond = static_cast<double>(lat.size()) / took;
    f.p50us = lat[lat.size() / 2];
    f.p99us = lat[lat.size() * 99 / 100];
    const auto hits = static_cast<double>(backend.cacheHits() - hits0);
    const auto reads = static_cast<double>(backend.plcReads() - reads0);
    f.fromCache = hits + reads > 0 ? hits / (hits + reads) : 0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    unsigned baud = 9600;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (a == "--baud") {
            baud = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else {
            std::fputs("usage: zelfx_modbus_bench [--seconds S] [--baud N]\n", stderr);
            return 2;
        }
    }
    fxgate::setLogLevel(fxgate::LogLevel::kWarning);
    std::printf("%-8s %-10s %10s %10s %10s %7s %6s\n", "fxsim", "registers", "req/s", "p50 us",
                "p99 us", "cache", "failed");
    for (const bool paced : {false, true}) {
        std::vector<std::string> args{"--profile", "fx3u", "--tcp", "0"};
        if (paced) {
            args.insert(args.end(), {"--pace", "--baud", std::to_string(baud)});
        }
        zeltest::FxsimProcess sim(FXSIM_PATH, args);
        const std::string simAddress = sim.nextLine();
        // Ten int16 tags over D0-D9, polled every second.
        std::string text =
            "[modbus]\nlisten = \"127.0.0.1:0\"\n\n[[plc]]\nname = \"p\"\n"
            "port = \"tcp://" +
            simAddress + "\"\nfamily = \"fx3u\"\n";
        for (int d = 0; d < 10; ++d) {
            const std::string n = std::to_string(d);
            text += "[[plc.tag]]\nname = \"d" + n + "\"\ndevice = \"D" + n +
                    "\"\ntype = \"int16\"\npoll_ms = 1000\n";
        }
        fxgate::ConfigHooks hooks = fxgate::ConfigHooks::defaults();
        fxgate::modbus::installConfigHooks(hooks);
        auto loaded = fxgate::parseConfig(text, "bench.toml", hooks);
        if (!loaded.config) {
            std::fprintf(stderr, "modbus_bench: %s\n", loaded.errors.front().text().c_str());
            return 1;
        }
        fxgate::Gateway gw(std::move(*loaded.config));
        gw.start();
        fxgate::modbus::ModbusFrontEnd fe;
        std::string why;
        if (!fe.attach(gw, why)) {
            std::fprintf(stderr, "modbus_bench: %s\n", why.c_str());
            return 1;
        }
        for (const bool cached : {true, false}) {
            const Figures f = measure(fe.port(), cached ? 0 : 1000, seconds, *fe.backend());
            std::printf("%-8s %-10s %10.0f %10.0f %10.0f %6.0f%% %6llu\n",
                        paced ? "paced" : "unpaced", cached ? "D0-D9" : "D1000-1009", f.perSecond,
                        f.p50us, f.p99us, f.fromCache * 100,
                        static_cast<unsigned long long>(f.failed));
        }
        fe.detach();
        gw.stop();
    }
    return 0;
}
