// The transports behind makeTransport().
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zelfx/fxclient.hpp"

namespace fxclient::detail {

// A transport to a real line, which can hold a reply that came late: it
// keeps the client's mark until the line has been made quiet.
class LineTransport : public Transport {
  public:
    void markUnsettled(std::chrono::milliseconds quiet) override { unsettled_ = quiet; }
    std::chrono::milliseconds unsettled() const override { return unsettled_; }

  private:
    std::chrono::milliseconds unsettled_{0};
};

// A local serial port, named as the driver names ports.
Result<std::unique_ptr<Transport>> makeSerialTransport(std::string_view port, const Line& line);

// "HOST:PORT" (the text after tcp://): a raw TCP connection to a serial
// device server.
Result<std::unique_ptr<Transport>> makeTcpTransport(std::string_view hostPort,
                                                    const TransportOptions& options);

// "HOST:PORT" or "[V6]:PORT" after `scheme` ("tcp://"): host and port text.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view scheme,
                                                          std::string_view hostPort);

// MC protocol over UDP (the text after udp://): one request, one datagram.
Result<std::unique_ptr<Transport>> makeUdpTransport(std::string_view hostPort,
                                                    const TransportOptions& options);

}  // namespace fxclient::detail
