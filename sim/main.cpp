// fxsim: a simulated Mitsubishi FX PLC on a pseudo-terminal, or many of them.
//
// One thread runs an event loop (one epoll set) over every PLC's descriptors
// (its pty master, its TCP listener and client; with one PLC also the MC
// protocol 1E listener, its clients and UDP socket and the control FIFO), a
// signal pipe and one inotify instance watching the ptys' slave nodes.
// Replies that must wait (line pacing, turnaround, delay faults) are kept per
// connection with their due time; each PLC's next due time is kept in a
// queue, so that the loop wakes exactly when the earliest is due and touches
// only the PLCs that have something to do: a request costs the same with one
// PLC and with a thousand.
//
// This file reads the options and starts the loop (serve.h).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "serve.h"

namespace fxsim::serve {

// Both ends stay -1 until main creates the pipe, non-blocking and close-on-exec, and main installs
// the signal handlers only after that, so onSignal never writes to -1.
int gSignalPipe[2] = {-1, -1};

}  // namespace fxsim::serve

namespace {

using namespace fxsim::serve;

// Does only what a signal handler may: it writes one byte to the pipe and restores errno, so the
// interrupted code sees its own errno unchanged. The write's result is ignored because a full
// non-blocking pipe fails with EAGAIN only when bytes are already waiting to wake the loop.
void onSignal(int) {
    const int saved = errno;
    const char c = 's';
    [[maybe_unused]] const auto n = write(gSignalPipe[1], &c, 1);
    errno = saved;
}

// What an FX5 profile cannot have, or what SLMP needs, or "".
std::string refusedWithFx5(const Options& o) {
    // A port counts as given when it is 0 or more (0 asks for any free port), so -1 means absent.
    const bool slmp = o.slmpTcpPort >= 0 || o.slmpUdpPort >= 0;
    // Without an FX5 profile, every SLMP option is refused, even --slmp-ascii or --slmp-password
    // given without a port.
    if (!o.fx5) {
        return slmp || o.slmpAscii || !o.slmpPassword.empty()
                   ? "the --slmp options need an FX5 profile (fx5u, fx5uc, fx5uj, fx5s), not '" +
                         o.profile + "'"
                   : "";
    }
    // An FX5 has no programming-port side, so with no SLMP listener it would serve nothing.
    if (!slmp) {
        return "an FX5 profile serves SLMP only: give --slmp-tcp or --slmp-udp";
    }
    // Options served only by the line-side PLC, checked in this order, and only the first one
    // given is reported; e.g. --profile fx5u --tcp 5000 gives "--tcp is not served with the FX5
    // profile 'fx5u' (SLMP only)".
    const std::pair<bool, const char*> lineOnly[] = {
        {o.tcpPort >= 0, "--tcp"},
        {o.mc1eTcpPort >= 0 || o.mc1eUdpPort >= 0, "--mc1e-tcp/--mc1e-udp"},
        {o.protocol != "programming", "--protocol"},
        {!o.link.empty() || !o.linkPrefix.empty(), "--link"},
        {o.plcs != 1, "--plcs"},
        {!o.image.empty() || !o.save.empty(), "--image/--save"},
        {o.scan || o.stampMs > 0, "--scan/--stamp-ms"},
        {!o.control.empty(), "--control"},
    };
    for (const auto& [given, option] : lineOnly) {
        if (given) {
            return std::string(option) + " is not served with the FX5 profile '" + o.profile +
                   "' (SLMP only)";
        }
    }
    return "";
}

// What cannot be had with several PLCs, or "".
std::string refusedWithManyPlcs(const Options& o) {
    // A single PLC can take every option, so the checks below apply only when --plcs is above 1.
    if (o.plcs == 1) {
        return "";
    }
    // Options tied to one memory or one port, checked in order with the first one given reported;
    // --link gets a hint because --link-prefix is its several-PLC form.
    const std::pair<bool, const char*> oneOnly[] = {
        {!o.save.empty(), "--save"},
        {!o.control.empty(), "--control"},
        {o.protocol == "computer-link", "--protocol computer-link"},
        {o.mc1eTcpPort >= 0, "--mc1e-tcp"},
        {o.mc1eUdpPort >= 0, "--mc1e-udp"},
        {o.mc1eAscii, "--mc1e-ascii"},
        {!o.link.empty(), "--link (use --link-prefix)"},
    };
    for (const auto& [given, option] : oneOnly) {
        if (given) {
            return std::string(option) + " serves one PLC only, not --plcs " +
                   std::to_string(o.plcs);
        }
    }
    // With N > 1 the PLCs get pseudo-terminals only through --link-prefix, so without it or --tcp
    // none of them could be reached.
    if (o.tcpPort < 0 && o.linkPrefix.empty()) {
        return "--plcs " + std::to_string(o.plcs) + " needs --tcp or --link-prefix";
    }
    // PLC i serves PORT + i, so PORT + N - 1 must fit in 65535; the sum is taken in int64_t so it
    // cannot overflow. E.g. --tcp 65000 --plcs 600: 65000 + 599 = 65599 is too large, and the
    // message names PLC 536, the first whose port would be 65536. --tcp 0 skips this check, since
    // each PLC then takes a free port.
    if (o.tcpPort > 0 && int64_t{o.tcpPort} + o.plcs - 1 > 65535) {
        return "--tcp " + std::to_string(o.tcpPort) + " leaves no port for PLC " +
               std::to_string(65536 - o.tcpPort) + " of --plcs " + std::to_string(o.plcs);
    }
    return "";
}

}  // namespace

// Runs in a fixed order: parse, refuse bad option combinations with status 2, build the PLCs and
// the optional FX5 or link line, load the image, install the signals, run the loop until a signal,
// then save and print stats.
int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "fxsim - a simulated Mitsubishi FX PLC (or many) to try zelfx, fxgate and programs on "
        "fxclient without hardware.\n"
        "\n"
        "It plays the PLC that --profile names: fx1s, fx1n, fx2n, fx3g or fx3u with the "
        "family's whole device set (D, R, M, S, X, Y, T, C, special M8000/D8000), classic (the "
        "zelfx driver's memory map), or an FX5 (fx5u, fx5uc, fx5uj, fx5s) on SLMP alone. "
        "It serves that PLC on each side its options ask for.\n"
        "  programming port   a pseudo-terminal (always, but for an FX5); --link PATH names it; "
        "--tcp PORT serves the same on TCP, one client at a time\n"
        "  computer link      --protocol computer-link: an RS-485 line of stations on the "
        "pseudo-terminal (--stations 0,3), format 1 or 4, sum check or --no-sum\n"
        "  MC protocol 1E     an FX3 Ethernet adapter (FX3U-ENET-ADP): --mc1e-tcp PORT and "
        "--mc1e-udp PORT, binary or --mc1e-ascii\n"
        "  SLMP               an FX5's Ethernet port: 3E and 4E frames on --slmp-tcp PORT and "
        "--slmp-udp PORT, binary or --slmp-ascii, --slmp-password for a remote password\n"
        "  control FIFO       --control PATH: 'off N', 'on N' (station N's power) and "
        "'remote off|on' lines\n"
        "Every side reads and writes the one memory: D100 written over 1E reads back on the "
        "pseudo-terminal. On a computer link each station has a memory of its own, and the 1E "
        "port reaches the lowest station.\n"
        "\n"
        "It runs a demo program (--scan) or the stamp program (--stamp-ms), loads and saves "
        "memory images (--image, --save), paces replies as a real line (--pace, --baud, "
        "--format), injects faults in replies (--faults, --fault-rate: NAK, silence, bad sum, "
        "short, extra, garbage, delay, duplicate), logs every request and reply to stderr "
        "(--trace) and counts them (--stats). --plcs N plays N PLCs in one process.\n"
        "\n"
        "Output: the pseudo-terminal's path first, then a line per network side "
        "(127.0.0.1:PORT, mc1e tcp://127.0.0.1:PORT, slmp udp://127.0.0.1:PORT, ...); with "
        "--plcs N > 1 one line 'plc I PTY ADDRESS' per PLC. It runs until SIGTERM, SIGINT or "
        "SIGHUP.",
        "fxsim"};
    app.footer(
        "Examples:\n"
        "  fxsim --profile fx3u --scan --link /tmp/plc\n"
        "  fxsim --profile fx3u --protocol computer-link --stations 0,3 --control /tmp/line\n"
        "  fxsim --profile fx3u --mc1e-tcp 5551 --mc1e-udp 5552 --trace\n"
        "  fxsim --profile fx5u --slmp-tcp 5562 --slmp-ascii --slmp-password secret\n"
        "  fxsim --profile fx2n --pace --faults ok,silent,nak --fault-rate 0.05\n"
        "\n"
        "Exit status: 0 stopped by SIGTERM, SIGINT or SIGHUP; 1 a port, link or memory image "
        "that cannot be opened, loaded or saved; 2 an option that cannot be used.");
    app.add_option("--profile", o.profile,
                   "The PLC to play: classic (the driver's memory map, classic commands) or a "
                   "family with its whole device set and the extended commands: " +
                       fxsim::profileNames() + "; or an FX5 (SLMP only): fx5u, fx5uc, fx5uj, fx5s")
        ->type_name("NAME")
        ->capture_default_str();
    // The option is kept so --link-prefix can exclude it.
    auto* link =
        app.add_option("--link", o.link, "Also make a symbolic link PATH to the pseudo-terminal")
            ->type_name("PATH");
    app.add_option("--plcs", o.plcs,
                   "Play N PLCs in one process, each with its own memory, program, faults and "
                   "counters; with N > 1 it prints one line 'plc I PTY ADDRESS' for each (- for "
                   "what it has not) and needs --tcp or --link-prefix")
        ->check(CLI::Range(1u, 1024u))
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--link-prefix", o.linkPrefix,
                   "A pseudo-terminal for each PLC, linked from PREFIX0, PREFIX1, ... (with "
                   "--plcs N > 1 the PLCs have pseudo-terminals only with this)")
        ->type_name("PREFIX")
        ->excludes(link);
    app.add_option("--stamp-ms", o.stampMs,
                   "Run the stamp program: every MS ms each PLC (PLC i at i/N of the period) "
                   "gives D0-D99 new values, toggles M0-M19 and puts the wall clock in ms "
                   "modulo 2^32 into D100 (low word) and D101")
        ->check(CLI::Range(1u, 3600000u))
        ->type_name("MS");
    app.add_option("--tcp", o.tcpPort,
                   "Also serve on 127.0.0.1:PORT, one client at a time (0: any free port); "
                   "prints 127.0.0.1:PORT as the second line. With --plcs N, PLC i serves "
                   "PORT + i (0: each a free port)")
        ->check(CLI::Range(0, 65535))
        ->type_name("PORT");
    app.add_option("--mc1e-tcp", o.mc1eTcpPort,
                   "Also serve MC protocol 1E frames on TCP 127.0.0.1:PORT, several clients at "
                   "once (FX3 profiles; 0: any free port); prints mc1e tcp://127.0.0.1:PORT")
        ->check(CLI::Range(0, 65535))
        ->type_name("PORT");
    app.add_option("--mc1e-udp", o.mc1eUdpPort,
                   "Also serve MC protocol 1E frames on UDP 127.0.0.1:PORT (FX3 profiles); "
                   "prints mc1e udp://127.0.0.1:PORT")
        ->check(CLI::Range(0, 65535))
        ->type_name("PORT");
    app.add_flag("--mc1e-ascii", o.mc1eAscii,
                 "1E frames in ASCII code (binary without it), as the adapter's setting");
    app.add_option("--slmp-tcp", o.slmpTcpPort,
                   "Serve SLMP (MC protocol 3E and 4E frames) on TCP 127.0.0.1:PORT, several "
                   "clients at once (FX5 profiles; 0: any free port); prints slmp "
                   "tcp://127.0.0.1:PORT")
        ->check(CLI::Range(0, 65535))
        ->type_name("PORT");
    app.add_option("--slmp-udp", o.slmpUdpPort,
                   "Serve SLMP on UDP 127.0.0.1:PORT (FX5 profiles); prints slmp "
                   "udp://127.0.0.1:PORT")
        ->check(CLI::Range(0, 65535))
        ->type_name("PORT");
    app.add_flag("--slmp-ascii", o.slmpAscii,
                 "SLMP frames in ASCII code (binary without it), as the PLC's setting");
    app.add_option("--slmp-password", o.slmpPassword,
                   "A remote password: every SLMP connection must unlock (1630) before "
                   "anything else, and is locked again when it closes")
        ->type_name("TEXT");
    app.add_option("--image", o.image, "Load the memory from a JSON image")->type_name("FILE");
    app.add_option("--save", o.save, "Save the memory as a JSON image at exit")->type_name("FILE");
    app.add_option("--baud", o.baud, "Line speed for --pace, any rate")
        ->check(CLI::Range(50u, 4000000u))
        ->capture_default_str();
    app.add_option("--format", o.format,
                   "Character format for --pace: data bits, parity (N, E, O), stop bits")
        ->type_name("7E1|8N1|...")
        ->capture_default_str();
    app.add_flag("--pace", o.pace,
                 "Delay each reply by the line time of the request and the reply");
    app.add_option("--turnaround-ms", o.turnaroundMs, "Delay every reply by this much")
        ->check(CLI::Range(0u, 600000u))
        ->capture_default_str();
    app.add_option("--faults", o.faults,
                   "Faults for successive requests: ok,nak,silent,badsum,short,extra,garbage,"
                   "delay=MS,dup")
        ->type_name("LIST");
    app.add_option("--fault-rate", o.faultRate,
                   "After the --faults list, each request draws a fault with this probability")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("P");
    app.add_option("--fault-kinds", o.faultKinds,
                   "The faults --fault-rate draws from (default: every kind, delay=300)")
        ->type_name("LIST");
    app.add_option("--seed", o.seed, "Seed of the fault and garbage generator")
        ->capture_default_str();
    app.add_option("--char-timeout-ms", o.charTimeoutMs,
                   "Drop a partial frame after this long without a character")
        ->check(CLI::Range(1u, 600000u))
        ->capture_default_str();
    app.add_flag("--scan", o.scan,
                 "Run the demo program: D0 counts every 100 ms, Y0 blinks (family profiles: "
                 "also M101-M107 count and D7000 holds a float wave)");
    app.add_flag("--stats", o.stats, "Print request, reply and fault counts at exit");
    app.add_flag("--trace", o.trace, "Log every request and reply to stderr");
    app.add_option("--protocol", o.protocol,
                   "programming (the programming port, one PLC) or computer-link (the dedicated "
                   "protocol: a line of stations, each a PLC of the profile)")
        ->check(CLI::IsMember({"programming", "computer-link"}))
        ->capture_default_str();
    app.add_option("--stations", o.stations,
                   "computer-link: the stations on the line, 0-15, comma-separated")
        ->type_name("LIST")
        ->capture_default_str();
    app.add_option("--link-format", o.linkFormat,
                   "computer-link: format 1, or 4 (CR LF after every block)")
        ->check(CLI::IsMember({1u, 4u}))
        ->capture_default_str();
    app.add_flag("--no-sum", o.noSum, "computer-link: no sum check in the blocks");
    app.add_option("--control", o.control,
                   "computer-link: make a FIFO at PATH that takes 'off N', 'on N' (station N's "
                   "power) and 'remote off|on' lines")
        ->type_name("PATH");
    // --help also arrives as a ParseError; app.exit prints it and returns 0, which is passed on,
    // while anything else becomes 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Every usage error exits 2, as the options fxsim checks itself.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // Both lists are parsed before anything is opened. The message names --faults when it is bad
    // and --fault-kinds otherwise.
    const auto script = fxsim::parseFaultList(o.faults);
    const auto pool = fxsim::parseFaultList(o.faultKinds);
    if (!script || !pool) {
        std::fprintf(stderr, "fxsim: bad fault list '%s'\n",
                     (!script ? o.faults : o.faultKinds).c_str());
        return 2;
    }
    // o.fx5 must be set here, before refusedWithFx5 reads it.
    const fxclient::slmp::FamilyProfile* fx5 = fxclient::slmp::familyByName(o.profile);
    o.fx5 = fx5 != nullptr;
    if (const std::string refused = refusedWithFx5(o); !refused.empty()) {
        std::fprintf(stderr, "fxsim: %s\n", refused.c_str());
        return 2;
    }
    // An FX5 has no programming port: its Plc is an idle placeholder.
    const fxsim::Profile* profile = fx5 ? &fxsim::classicProfile() : fxsim::findProfile(o.profile);
    // Only a non-FX5 name can reach this point unresolved, because an FX5 always takes the classic
    // profile.
    if (!profile) {
        std::fprintf(stderr, "fxsim: unknown profile '%s' (one of %s)\n", o.profile.c_str(),
                     fxsim::profileNames().c_str());
        return 2;
    }
    // The bits per character are kept in the options for the line-pacing arithmetic; an unparsable
    // format is refused before any port is opened.
    const auto bits = fxsim::bitsPerChar(o.format);
    if (!bits) {
        std::fprintf(stderr, "fxsim: bad character format '%s' (e.g. 7E1, 8N1, 7E2)\n",
                     o.format.c_str());
        return 2;
    }
    o.bitsPerChar = *bits;
    // The 1E side reports a model code for the family, so a family without one cannot be served
    // over 1E.
    if ((o.mc1eTcpPort >= 0 || o.mc1eUdpPort >= 0) &&
        !fxclient::mc1e::modelOfFamily(profile->family)) {
        std::fprintf(
            stderr, "fxsim: --mc1e-tcp and --mc1e-udp need an FX3 profile (fx3g, fx3u), not '%s'\n",
            o.profile.c_str());
        return 2;
    }
    // Runs after the FX5 check, so an FX5 with --plcs reports the FX5 message instead.
    if (const std::string refused = refusedWithManyPlcs(o); !refused.empty()) {
        std::fprintf(stderr, "fxsim: %s\n", refused.c_str());
        return 2;
    }
    // PLC i's faults come from seed + i.
    std::vector<std::unique_ptr<Plc>> plcs;
    // Each PLC gets its own fault plan seeded with seed + i, e.g. --seed 7 --plcs 3 seeds 7, 8 and
    // 9. The FX5 and the link line below use the plain seed, as PLC 0 does.
    for (uint32_t i = 0; i < o.plcs; ++i) {
        plcs.push_back(std::make_unique<Plc>(
            *profile, fxsim::FaultPlan(*script, o.faultRate, o.seed + i, *pool)));
    }
    // PLC 0 is the one that --image loads into and --save writes from.
    Plc& plc = *plcs[0];
    std::unique_ptr<fxsim::Fx5Plc> fx5Plc;
    if (fx5) {
        fx5Plc = std::make_unique<fxsim::Fx5Plc>(
            *fx5, o.slmpAscii ? fxclient::slmp::Code::kAscii : fxclient::slmp::Code::kBinary,
            o.slmpPassword, fxsim::FaultPlan(*script, o.faultRate, o.seed, *pool));
    }
    std::unique_ptr<fxsim::LinkLine> line;
    // Splits --stations on commas. The bound at <= size lets a trailing comma yield one more,
    // empty item, which is refused; an empty list is refused the same way. E.g. "0,3": item "0"
    // (comma 1), then "3" (find misses, so the comma is the size, 3), then at = 4 ends the loop.
    if (o.protocol == "computer-link") {
        std::vector<uint32_t> numbers;
        for (size_t at = 0; at <= o.stations.size();) {
            const size_t comma = std::min(o.stations.find(',', at), o.stations.size());
            const std::string item = o.stations.substr(at, comma - at);
            char* end = nullptr;
            // Each item must be wholly decimal (*end is the terminator), within 0 to kLastStation,
            // and not already listed.
            const unsigned long n = std::strtoul(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || n > fxclient::link::kLastStation ||
                std::find(numbers.begin(), numbers.end(), n) != numbers.end()) {
                std::fprintf(stderr, "fxsim: bad station '%s' in --stations (0-15, each once)\n",
                             item.c_str());
                return 2;
            }
            numbers.push_back(static_cast<uint32_t>(n));
            at = comma + 1;
        }
        // A profile whose family is kAuto is refused, because each station is built from the
        // profile's family.
        if (profile->family == fxsim::Family::kAuto) {
            std::fprintf(stderr, "fxsim: the computer link needs a family profile (%s)\n",
                         fxsim::profileNames().c_str());
            return 2;
        }
        // --save writes PLC 0's memory, which the link stations do not use, so it is refused with
        // the computer link.
        if (!o.save.empty()) {
            std::fprintf(stderr, "fxsim: --save serves the programming port only\n");
            return 2;
        }
        // The line's framing follows --link-format and --no-sum, and it draws faults from its own
        // plan with the plain seed.
        line = std::make_unique<fxsim::LinkLine>(
            numbers, *profile, fxclient::link::Framing{o.linkFormat, !o.noSum},
            fxsim::FaultPlan(*script, o.faultRate, o.seed, *pool), o.charTimeoutMs);
    }
    // The image is read once into PLC 0 and assigned to the other PLCs. Each link station has a
    // memory of its own, so the file is loaded again for each station, and its model codes are set
    // again as well.
    if (!o.image.empty()) {
        try {
            fxsim::loadImage(plc.memory(), o.image);
        } catch (const std::exception& e) {
            fail(e.what());
        }
        plc.memory().setModelCodes();  // the profile names the model, not the image
        // This runs after setModelCodes, so the other PLCs get the profile's codes along with the
        // image.
        for (uint32_t i = 1; i < o.plcs; ++i) {
            plcs[i]->memory() = plc.memory();
        }
        if (line) {
            for (const uint32_t n : line->stations()) {
                try {
                    fxsim::loadImage(line->station(n)->memory(), o.image);
                } catch (const std::exception& e) {
                    fail(e.what());
                }
                line->station(n)->memory().setModelCodes();
            }
        }
    }

    // The pipe must exist before sigaction below, since the handler writes to its write end.
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        failErrno("pipe");
    }
    // Zero-initialised, so sa_flags is 0 and every other field is cleared before the handler is
    // set.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
    // With SIGPIPE ignored, a write to a client that has gone away returns EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The soft limit on open files is raised to the hard limit; if that fails, the process runs
    // with the limit it has.
    if (o.plcs > 1) {
        // Every PLC takes a descriptor or more for its port, client and pty.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    // One start time is given to every Sim and to the Plant, so time measured from it is the same
    // for all PLCs.
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Sim>> sims;
    for (uint32_t i = 0; i < o.plcs; ++i) {
        // Every Sim gets the same link line (null without the computer link) and the same Fx5Plc
        // (null without an FX5), plus its own index i.
        sims.push_back(std::make_unique<Sim>(o, *plcs[i], line.get(), i, start));
        sims.back()->setFx5(fx5Plc.get());
    }
    // open must come before run, and run returns only after SIGTERM, SIGINT or SIGHUP; finish then
    // runs before the image is saved.
    Plant plant(o, sims, start);
    plant.open();
    plant.run();
    plant.finish();

    // The status is 0 unless saving the image fails, which sets 1 but still prints the stats.
    int rc = 0;
    if (!o.save.empty()) {
        try {
            fxsim::saveImage(plc.memory(), o.save);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fxsim: %s\n", e.what());
            rc = 1;
        }
    }
    if (o.stats) {
        // With an FX5, the requests are counted by the Fx5Plc, not by the Plants' PLCs.
        const fxsim::Stats total = fx5Plc ? fx5Plc->stats() : plant.stats();
        std::fputs(fxsim::formatStats(total).c_str(), stderr);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto us = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
        };
        // User plus system CPU time of the whole process, start-up included, divided by the
        // requests; e.g. 2 s over 1,000,000 requests prints 2.0. With no requests it prints 0
        // instead of dividing by zero.
        const double cpuUs = us(usage.ru_utime) + us(usage.ru_stime);
        std::fprintf(stderr, "fxsim stats: plcs=%u cpu_us_per_request=%.1f\n", o.plcs,
                     total.requests > 0 ? cpuUs / static_cast<double>(total.requests) : 0.0);
    }
    return rc;
}
