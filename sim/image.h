// The JSON memory image of fxsim: an object keyed by device name (see
// profile.h), e.g. {"D100": 4660, "X17": 1, "TN5": 300}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "plc.h"

namespace fxsim {

// Every non-zero device, in the profile's order, named as the profile
// names them (T5 in the classic profile, TN5 in the family profiles).
nlohmann::ordered_json imageToJson(const Memory& m);
// Sets the devices an object names (T5 and TN5 alike); bits take 0, 1, false or true, 16-bit
// values -32768..65535, 32-bit values -2147483648..4294967295. Throws
// std::runtime_error naming the first bad key or value; devices before it
// are already set.
void imageFromJson(Memory& m, const nlohmann::json& image);

// File forms of the above. saveImage writes a temporary file beside `path`
// and renames it over `path`. Both throw std::runtime_error.
void loadImage(Memory& m, const std::string& path);
void saveImage(const Memory& m, const std::string& path);

}  // namespace fxsim
