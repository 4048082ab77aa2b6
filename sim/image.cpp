/*
 * Converts a Memory to and from a JSON object keyed by device name, and moves that object to and
 * from files. imageToJson walks the memory's devices and keeps only the non-zero ones.
 * imageFromJson checks every key and value against the memory's profile and the device's bit width
 * before setting it. loadImage parses a file and puts the path in front of any error. saveImage
 * goes through a temporary file so that the target is only ever replaced whole.
 */
#include "image.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace fxsim {

nlohmann::ordered_json imageToJson(const Memory& m) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Device& d : m.devices()) {
        // Zero devices are left out, so an all-zero memory gives {}; loading an image never clears
        // devices it does not name.
        if (const uint32_t v = m.get(d); v != 0) {
            out[deviceName(d, m.naming())] = v;
        }
    }
    return out;
}

void imageFromJson(Memory& m, const nlohmann::json& image) {
    if (!image.is_object()) {
        throw std::runtime_error("the image must be a JSON object keyed by device");
    }
    for (const auto& [key, value] : image.items()) {
        const auto d = parseDevice(key);
        if (!d) {
            throw std::runtime_error("unknown device '" + key + "'");
        }
        if (!m.has(*d)) {
            throw std::runtime_error("'" + key + "' is not a device of the " +
                                     std::string(m.profile().name) + " profile");
        }
        const uint32_t bits = m.bits(*d);
        int64_t v = 0;
        // A boolean counts only for 1-bit devices; true for a 16-bit device fails every branch and
        // throws "not an integer".
        if (value.is_boolean() && bits == 1) {
            v = value.get<bool>() ? 1 : 0;
        } else if (value.is_number_unsigned()) {
            // Clamping to 2^32 keeps the cast to int64_t from wrapping; 2^32 is above hi for every
            // width, so such values still fail the range check.
            v = static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), 1ull << 32));
        } else if (value.is_number_integer()) {
            v = value.get<int64_t>();
        } else {
            throw std::runtime_error("value of '" + key + "' is not an integer");
        }
        // For bits = 16, lo = -32768 and hi = 65535; for bits = 1, lo = 0 and hi = 1. Negative
        // values reach set() through the uint32_t cast.
        const int64_t lo = bits == 1 ? 0 : -(int64_t{1} << (bits - 1));
        const int64_t hi = (int64_t{1} << bits) - 1;
        if (v < lo || v > hi) {
            throw std::runtime_error("value of '" + key + "' is out of range");
        }
        m.set(*d, static_cast<uint32_t>(v));
    }
}

void loadImage(Memory& m, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    // With exceptions off, a parse error gives a discarded value rather than throwing, so it can
    // be reported with the path.
    const auto image = nlohmann::json::parse(in, nullptr, false);
    if (image.is_discarded()) {
        throw std::runtime_error(path + " is not valid JSON");
    }
    try {
        imageFromJson(m, image);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

void saveImage(const Memory& m, const std::string& path) {
    // A failed write or rename leaves whatever was already at path untouched.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << imageToJson(m).dump(2) << '\n';
        // Closing first flushes the stream, so a late write error shows in the stream state
        // checked next.
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp);
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot rename " + tmp + " to " + path);
    }
}

}  // namespace fxsim
