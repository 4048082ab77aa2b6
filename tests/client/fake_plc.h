// A small PLC for the in-memory transport: two flat byte spaces (classic and
// extended) behind the commands 0, 1, 7, 8, E00, E10, E7, E8 and ENQ. It
// checks each request's sum and records every request, so that tests see
// exactly what went out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelfx/fxclient.hpp"

namespace fxtest {

inline std::string sumHex(std::string_view body) {
    unsigned s = 0;
    for (const char c : body) {
        s += static_cast<unsigned char>(c);
    }
    static const char* hex = "0123456789ABCDEF";
    return {hex[(s >> 4) & 0xF], hex[s & 0xF]};
}

// STX, body, ETX, the sum of body and ETX.
inline std::string frame(const std::string& body) {
    return "\x02" + body + "\x03" + sumHex(body + "\x03");
}

class FakePlc {
  public:
    // forceOrigin: added to an E7/E8 bit address / 8 to give the extended
    // byte (0x8000 on FX3 families, 0 on the classic ones).
    explicit FakePlc(uint32_t forceOrigin = 0x8000) : origin_(forceOrigin) {
        classic.fill(0);
        extended.fill(0);
    }

    std::array<uint8_t, 0x10000> classic;
    std::array<uint8_t, 0x10000> extended;
    std::vector<std::string> requests;  // every request as it came
    // Answers in place of the PLC's for the next requests: "" is silence,
    // nullopt a dropped line; when empty the PLC answers itself.
    std::vector<std::optional<std::string>> script;

    fxclient::Responder responder() {
        return [this](std::string_view r) { return answer(std::string(r)); };
    }

    // The request bodies (between STX and ETX), "ENQ" for an ENQ.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : requests) {
            out.push_back(r == "\x05" ? "ENQ" : r.substr(1, r.size() - 4));
        }
        return out;
    }

    void setWord(bool ext, uint32_t addr, uint16_t v) {
        auto& m = ext ? extended : classic;
        m[addr] = static_cast<uint8_t>(v);
        m[addr + 1] = static_cast<uint8_t>(v >> 8);
    }
    uint16_t word(bool ext, uint32_t addr) const {
        const auto& m = ext ? extended : classic;
        return static_cast<uint16_t>(m[addr] | m[addr + 1] << 8);
    }

  private:
    std::optional<std::string> answer(const std::string& r) {
        requests.push_back(r);
        if (!script.empty()) {
            auto a = script.front();
            script.erase(script.begin());
            return a;
        }
        if (r == "\x05") {
            return std::string("\x06");
        }
        const std::string nak = "\x15";
        if (r.size() < 5 || r[0] != '\x02' || r[r.size() - 3] != '\x03') {
            return nak;
        }
        const std::string body = r.substr(1, r.size() - 4);
        if (sumHex(body + "\x03") != r.substr(r.size() - 2)) {
            return nak;
        }
        const bool ext = body[0] == 'E';
        std::string cmd =
            ext ? body.substr(0, body[1] == '7' || body[1] == '8' ? 2 : 3) : body.substr(0, 1);
        const std::string args = body.substr(cmd.size());
        auto hex = [&](size_t at, size_t n) {
            return static_cast<uint32_t>(std::stoul(args.substr(at, n), nullptr, 16));
        };
        auto& mem = ext ? extended : classic;
        if (cmd == "0" || cmd == "E00") {
            const uint32_t a = hex(0, 4);
            const uint32_t n = hex(4, 2);
            std::string data;
            static const char* h = "0123456789ABCDEF";
            for (uint32_t i = 0; i < n; ++i) {
                data += h[mem[a + i] >> 4];
                data += h[mem[a + i] & 0xF];
            }
            return frame(data);
        }
        if (cmd == "1" || cmd == "E10") {
            const uint32_t a = hex(0, 4);
            const uint32_t n = hex(4, 2);
            if (args.size() != 6 + 2 * n) {
                return nak;
            }
            for (uint32_t i = 0; i < n; ++i) {
                mem[a + i] = static_cast<uint8_t>(hex(6 + 2 * i, 2));
            }
            return std::string("\x06");
        }
        if (cmd == "7" || cmd == "8" || cmd == "E7" || cmd == "E8") {
            const uint32_t bit = hex(0, 2) | hex(2, 2) << 8;  // low byte first
            const uint32_t byte = bit / 8 + (ext ? origin_ : 0);
            const auto mask = static_cast<uint8_t>(1u << (bit % 8));
            const bool on = cmd.back() == '7';
            mem[byte] = static_cast<uint8_t>(on ? mem[byte] | mask : mem[byte] & ~mask);
            return std::string("\x06");
        }
        return nak;
    }

    uint32_t origin_;
};

}  // namespace fxtest
