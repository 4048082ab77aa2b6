// Frames written out in tests: "50 00 | 00 FF" -> bytes ('|' and spaces
// are layout only).
#pragma once

#include <string>
#include <string_view>

namespace slmptest {

inline std::string bin(std::string_view text) {
    std::string out;
    int hi = -1;
    for (const char c : text) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            continue;
        }
        if (hi < 0) {
            hi = d;
        } else {
            out += static_cast<char>(hi << 4 | d);
            hi = -1;
        }
    }
    return out;
}

}  // namespace slmptest
