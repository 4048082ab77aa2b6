// One line of advice beside an error, for the causes that are usual on each
// link. The texts name both the zelfx option and the fxgate.toml key where
// they differ, so that every front end can show them as they are.
#include <string>

#include "zelfx/fxclient.hpp"

namespace fxclient {

std::string errorHint(const Options& o, const Error& e) {
    const bool link = o.protocol == Protocol::kComputerLink;
    const bool mc = o.protocol == Protocol::kMc1e;
    const bool slmp = o.protocol == Protocol::kSlmp;
    // A network link is recognised only by these two prefixes; any other port text counts as a
    // serial line, so the fallback texts talk about the cable and line settings.
    const bool network = o.port.starts_with("tcp://") || o.port.starts_with("udp://");
    switch (e.code) {
        case ErrorCode::kTimeout:
            if (slmp) {
                return std::string(
                           "check the FX5's IP address, the port number and TCP or UDP of "
                           "its SLMP connection (GX Works3: Ethernet port, external "
                           "device configuration)") +
                       (o.slmp.ascii ? "; an FX5 set to binary codes does not answer ASCII: "
                                       "leave out --ascii (code = \"binary\")"
                                     : "; an FX5 set to ASCII codes does not answer binary: "
                                       "try --ascii (code = \"ascii\")");
            }
            // With --ascii already set, the appended part is empty and only the address advice
            // remains; the switch to ASCII is suggested only when binary is in use.
            if (mc) {
                return std::string(
                           "check the adapter's IP address, its MC protocol port number "
                           "and TCP or UDP (the adapter's settings)") +
                       (o.mc.ascii ? ""
                                   : "; an adapter set to ASCII codes does not answer: try "
                                     "--ascii (code = \"ascii\")");
            }
            if (link) {
                return "check the station number (D8121; --station, station), the line settings "
                       "(D8120; default 9600 7E1) and the RS-485 wiring (SDA/SDB to RDA/RDB)";
            }
            // Reached only for the programming protocol. A network port here means a serial line
            // reached through a device server, so the 9600 7E1 line settings still apply.
            return network ? "check that the device server passes the line through at 9600 7E1 "
                             "and that the PLC is powered"
                           : "check the cable and the line (9600 7E1); a port set for the "
                             "computer link (D8120) does not answer the programming protocol";
        case ErrorCode::kInvalidReply:
            if (slmp) {
                return o.slmp.ascii ? "the FX5 may be set to binary codes: leave out --ascii "
                                      "(code = \"binary\")"
                                    : "the FX5 may be set to ASCII codes: add --ascii "
                                      "(code = \"ascii\")";
            }
            if (mc) {
                return o.mc.ascii ? "the adapter may be set to binary codes: leave out --ascii "
                                    "(code = \"binary\")"
                                  : "the adapter may be set to ASCII codes: add --ascii "
                                    "(code = \"ascii\")";
            }
            if (link) {
                return "check the format (D8120; --format 1 or 4) and that no other station "
                       "has the same number";
            }
            return "check the line settings: 7 data bits, even parity, 1 stop bit (7E1)";
        case ErrorCode::kChecksum:
            if (slmp) {
                return {};  // no sum on this link
            }
            // The computer link gets the sum-check advice. Every other protocol that reaches this
            // line gets the parity and cable text.
            return link ? "the sum check must match the PLC's D8120 bit 13 (--sum/--no-sum, sum)"
                        : "noise on the line, or the wrong parity: check 7E1 and the cable";
        case ErrorCode::kTransportDown:
            // The network test comes first in each branch, so a transport failure on a serial port
            // gets no hint on any protocol (the empty return below).
            if (network && slmp) {
                return "check the FX5's IP address and the port number and TCP or UDP of its SLMP "
                       "connection (GX Works3: Ethernet port, external device configuration)";
            }
            if (network && mc) {
                return "check the adapter's IP address and MC protocol port, and TCP or UDP";
            }
            if (network) {
                return "check the device server's address and port, that it is on, and that "
                       "it serves one client at a time in raw TCP mode";
            }
            return {};
        // Any other error code gets no hint; callers receive an empty string.
        default:
            return {};
    }
}

}  // namespace fxclient
