// Picking the protocol the options name, and the protocols' names.
#include "protocol.h"

#include "internal.h"

namespace fxclient::detail {

Result<std::unique_ptr<ProtocolImpl>> makeProtocol(const Options& options) {
    switch (options.protocol) {
        case Protocol::kProgramming:
            return makeProgrammingProtocol();
        case Protocol::kComputerLink:
            return makeComputerLinkProtocol(options.link);
        case Protocol::kMc1e:
            return makeMc1eProtocol(options.mc, options.timeout);
    }
    return Error{ErrorCode::kUnsupported, "options: protocol " +
                                              std::string(protocolName(options.protocol)) +
                                              " is not built into this fxclient"};
}

}  // namespace fxclient::detail

namespace fxclient {

std::string_view protocolName(Protocol p) {
    switch (p) {
        case Protocol::kProgramming:
            return "programming";
        case Protocol::kComputerLink:
            return "computer-link";
        case Protocol::kMc1e:
            return "mc1e";
    }
    return "?";
}

std::optional<Protocol> parseProtocol(std::string_view text) {
    const std::string t = detail::lowerCase(detail::trim(text));
    for (const Protocol p : {Protocol::kProgramming, Protocol::kComputerLink, Protocol::kMc1e}) {
        if (t == protocolName(p)) {
            return p;
        }
    }
    return std::nullopt;
}

}  // namespace fxclient
