// makeTransport(): the transport a port name asks for.
#include "internal.h"
#include "transports/transports.h"

namespace fxclient {
namespace {

constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kUdpScheme = "udp://";

}  // namespace

Result<std::unique_ptr<Transport>> makeTransport(std::string_view port,
                                                 const TransportOptions& options) {
    const std::string_view p = detail::trim(port);
    if (detail::lowerCase(p.substr(0, kTcpScheme.size())) == kTcpScheme) {
        return detail::makeTcpTransport(p.substr(kTcpScheme.size()), options);
    }
    if (detail::lowerCase(p.substr(0, kUdpScheme.size())) == kUdpScheme) {
        return detail::makeUdpTransport(p.substr(kUdpScheme.size()), options);
    }
    // Any other name, empty included, is a serial port, which gets only the line settings.
    return detail::makeSerialTransport(p, options.line);
}

}  // namespace fxclient
