// The programming software's device-comment export (a CSV of device and
// comment, in UTF-8, UTF-16 or Shift-JIS) as tags: each commented device
// becomes a tag named from its comment, the comment its description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/csv.h"

namespace fxgate {

struct CommentTag {
    std::string name;  // safe for topics and URLs: letters, digits, '_', '-', '.'
    std::string device;
    std::string type;         // the device's default type
    std::string description;  // the comment as written
    uint32_t line = 0;
};

struct CommentImport {
    std::vector<CommentTag> tags;
    std::vector<CsvProblem> problems;  // the file cannot be used: nothing is taken
    // Names changed to stay unique: "line 7: 'Pump' is also line 3's, named 'Pump_D102'".
    std::vector<std::string> renamed;
    std::string encoding;  // what the bytes were read as
};

// `encoding`: "" or "auto" (a byte-order mark, UTF-16 without one, UTF-8,
// else Shift-JIS as Windows writes it: CP932), or one named: "utf-8",
// "utf-16", "shift-jis".
CommentImport importDeviceComments(std::string_view bytes, std::string_view encoding);

// A name for a comment: its letters and digits, other runs of characters
// as one '_', at most 64; the device's name when nothing is left.
std::string tagNameFromComment(std::string_view comment, std::string_view device);

}  // namespace fxgate
