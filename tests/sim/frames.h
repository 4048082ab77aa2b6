// Request frames for the fxsim tests, with the checksum computed here rather
// than by the code under test, and the responder fed with them.
#pragma once

#include <cstdio>
#include <string>

#include "plc.h"

namespace fxsim_test {

// STX body ETX and two checksum digits.
inline std::string frame(const std::string& body) {
    unsigned sum = 0x03;
    for (char c : body) {
        sum += static_cast<unsigned char>(c);
    }
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xFFu);
    return "\x02" + body + "\x03" + digits;
}

// STX body ETX and the checksum digits as given, right or wrong.
inline std::string wire(const std::string& body, const std::string& sum) {
    return "\x02" + body + "\x03" + sum;
}

// Everything the responder sends back for `input`, fed in one piece.
inline std::string respond(fxsim::Plc& plc, const std::string& input, uint64_t nowMs = 0) {
    fxsim::Link link(plc);
    std::string out;
    for (const auto& a : link.feed(input, nowMs)) {
        out += a.reply;
    }
    return out;
}

}  // namespace fxsim_test
