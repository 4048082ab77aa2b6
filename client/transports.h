// The transports behind makeTransport().
#pragma once

#include <memory>
#include <string_view>

#include "zelfx/fxclient.hpp"

namespace fxclient::detail {

// A local serial port, named as the driver names ports.
Result<std::unique_ptr<Transport>> makeSerialTransport(std::string_view port, const Line& line);

// "HOST:PORT" (the text after tcp://): a raw TCP connection to a serial
// device server.
Result<std::unique_ptr<Transport>> makeTcpTransport(std::string_view hostPort,
                                                    const TransportOptions& options);

}  // namespace fxclient::detail
