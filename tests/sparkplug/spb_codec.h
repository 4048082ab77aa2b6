// The outside Sparkplug B codec of the tests: npm's sparkplug-payload run by
// node (spb.js), on payloads an MqttProbe collected, or to make commands.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt_probe.h"

namespace zeltest {

// Converts Sparkplug payloads to and from JSON by running spb.js under node once per call. Input
// goes through a temporary file: `decode` writes one "topic hex" line per message and parses one
// JSON line back per message, and `encode` writes one JSON line in --encode mode.
class SpbCodec {
  public:
    using Json = nlohmann::json;
    explicit SpbCodec(std::string dir) : dir_(std::move(dir)) {}

    // {"topic": ..., "payload": {...}} of each message, in order.
    std::vector<Json> decode(const std::vector<MqttProbe::Message>& messages) const {
        // Each message becomes its topic, a space, then its payload as lowercase hex. For example,
        // the bytes 0x08 0xff give "08ff".
        std::string in;
        for (const auto& m : messages) {
            in += m.topic + " " + hex(m.payload) + "\n";
        }
        std::vector<Json> out;
        // The empty mode decodes. Each output line is parsed as its own JSON value, so node must
        // print exactly one object per line, in input order.
        for (const auto& line : run("", in)) {
            out.push_back(Json::parse(line));
        }
        return out;
    }
    Json decode(const MqttProbe::Message& m) const { return decode(std::vector{m}).at(0); }

    // The bytes of a payload given as sparkplug-payload takes it.
    std::string encode(const Json& payload) const {
        const auto lines =
            run("--encode", Json{{"topic", "t"}, {"payload", payload}}.dump() + "\n");
        // The first two characters of the first output line are skipped and the rest is read as
        // hex pairs. The loop bound drops an odd trailing digit.
        const std::string h = lines.at(0).substr(2);
        std::string bytes;
        for (size_t i = 0; i + 1 < h.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }

    // The metric of a payload by name (births) or alias (data).
    static const Json* metric(const Json& payload, const std::string& name) {
        for (const auto& m : payload["metrics"]) {
            // Returns the first metric whose name matches, so metrics carrying only an alias never
            // match a nonempty name. The pointer is into `payload` and lives only as long as it
            // does.
            if (m.value("name", "") == name) {
                return &m;
            }
        }
        return nullptr;
    }

  private:
    static std::string hex(const std::string& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string h;
        for (char c : bytes) {
            // Going through unsigned char keeps bytes above 0x7f from sign-extending into an index
            // past the 16 digits.
            const auto u = static_cast<unsigned>(static_cast<unsigned char>(c));
            h.push_back(digits[u >> 4]);
            h.push_back(digits[u & 15]);
        }
        return h;
    }

    std::vector<std::string> run(const std::string& mode, const std::string& input) const {
        char inName[] = "/tmp/zelfx-spb-in-XXXXXX";
        const int fd = mkstemp(inName);
        if (fd < 0) {
            throw std::runtime_error("spb: no temporary file");
        }
        close(fd);
        std::ofstream(inName) << input;
        const std::string outName = std::string(inName) + ".out";
        const std::string cmd = std::string(NODE_PATH) + " " + dir_ + "/spb.js " + mode + " < " +
                                inName + " > " + outName;
        const int rc = std::system(cmd.c_str());
        std::ifstream f(outName);
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);) {
            lines.push_back(line);
        }
        // Both files are removed before `rc` is checked, so a failing run also leaves nothing in
        // /tmp.
        std::remove(inName);
        std::remove(outName.c_str());
        if (rc != 0) {
            throw std::runtime_error("spb: node failed: " + cmd);
        }
        return lines;
    }

    std::string dir_;
};

}  // namespace zeltest
