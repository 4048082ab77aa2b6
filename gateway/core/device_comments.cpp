/*
 * Reads a device-comment CSV export into tags. importDeviceComments chooses how to decode the
 * bytes from the encoding named and parses them with parseCsv. Each row whose first field parses
 * as a device and whose second field is non-empty then becomes a tag. tagNameFromComment derives
 * each tag's name; a name already in use gets the device's name appended, then a number. Problems
 * with single rows do not stop the scan, so one pass reports all of them.
 */
#include "core/device_comments.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "zelfx/fxclient.hpp"

namespace fxgate {

std::string tagNameFromComment(std::string_view comment, std::string_view device) {
    std::string out;
    bool gap = false;
    for (char c : comment) {
        // Non-ASCII bytes are rejected explicitly, since isalnum on them can depend on the locale.
        // Any run of rejected characters becomes one '_' before the next kept character, never at
        // the start or end: "Pump 1 (main)" gives "Pump_1_main".
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
        if (!keep || static_cast<unsigned char>(c) >= 0x80) {
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += '_';
            gap = false;
        }
        out += c;
    }
    while (!out.empty() && (out.back() == '.' || out.back() == '-')) {
        out.pop_back();
    }
    if (out.size() > 64) {
        out.resize(64);
    }
    // A comment with nothing usable left, such as one written entirely in non-ASCII characters, or
    // one that reduces to "status", takes the device's name instead.
    if (out.empty() || out == "status") {
        return std::string(device);
    }
    return out;
}

CommentImport importDeviceComments(std::string_view bytes, std::string_view encoding) {
    CommentImport r;
    std::string lower(encoding);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    std::string why;
    std::optional<std::string> text;
    // auto tries a byte-order mark, unmarked UTF-16LE and then UTF-8, and only after those falls
    // back to CP932.
    if (lower.empty() || lower == "auto") {
        text = toUtf8(bytes, "CP932", &why);
        r.encoding = "auto";
    } else if (lower == "utf-8" || lower == "utf8") {
        text = toUtf8(bytes, "", &why);
        r.encoding = "UTF-8";
    } else if (lower == "utf-16" || lower == "utf16") {
        // Unmarked UTF-16 gets a little-endian mark prepended, so toUtf8 reads it as UTF-16LE.
        text = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")
                   ? toUtf8(bytes, "", &why)
                   : toUtf8(std::string("\xFF\xFE") + std::string(bytes), "", &why);
        r.encoding = "UTF-16";
    } else if (lower == "shift-jis" || lower == "shift_jis" || lower == "sjis" ||
               lower == "cp932") {
        // A file with a UTF-8 mark is read as UTF-8 even when Shift-JIS is named.
        text = bytes.starts_with("\xEF\xBB\xBF") ? toUtf8(bytes, "", &why)
                                                 : convertToUtf8(bytes, "CP932", &why);
        r.encoding = "Shift-JIS";
    } else {
        // Line and column 0 mark a problem with the file as a whole.
        r.problems.push_back(
            {0, 0,
             "encoding '" + std::string(encoding) + "' must be auto, utf-8, utf-16 or shift-jis"});
        return r;
    }
    if (!text) {
        r.problems.push_back({0, 0, why});
        return r;
    }
    const CsvDocument doc = parseCsv(*text);
    if (doc.problem) {
        r.problems.push_back(*doc.problem);
        return r;
    }
    // Title and header lines come before the first row that names a device.
    bool started = false;
    std::map<std::string, uint32_t> names;    // name -> line
    std::map<std::string, uint32_t> devices;  // canonical device -> line
    for (const CsvRow& row : doc.rows) {
        const CsvField& first = row.fields.front();
        auto device = fxclient::parseDevice(first.text);
        if (!device) {
            // Rows before the first device are skipped without a word. After it, a first field
            // that is not a device is a problem, while an empty one is passed over.
            if (started && !first.text.empty()) {
                r.problems.push_back(
                    {first.line, first.column,
                     "'" + first.text + "' is not a device: " + device.error().message});
            }
            continue;
        }
        started = true;
        if (row.fields.size() < 2 || row.fields[1].text.empty()) {
            continue;  // a device without a comment
        }
        const std::string canonical = device->name();
        // Duplicates are compared by name(), so two spellings that render the same count as one
        // device; the later row is dropped.
        if (auto [it, fresh] = devices.emplace(canonical, row.line); !fresh) {
            r.problems.push_back(
                {first.line, first.column,
                 canonical + " has a comment on line " + std::to_string(it->second) + " already"});
            continue;
        }
        CommentTag t;
        t.device = canonical;
        t.type = fxclient::typeName(fxclient::defaultType(*device));
        t.description = row.fields[1].text;
        t.line = row.line;
        t.name = tagNameFromComment(t.description, canonical);
        if (auto it = names.find(t.name); it != names.end()) {
            // The device's name makes it unique, unless another comment
            // spelt that too: then a number.
            std::string unique = (t.name + "_" + canonical).substr(0, 64);
            // The loop keeps the name plus the device but cuts it short enough to fit the suffix:
            // with "Pump_D102" taken, the next is "Pump_D102_2", then "_3", always within 64
            // characters.
            for (int n = 2; names.count(unique); ++n) {
                const std::string suffix = "_" + std::to_string(n);
                unique = (t.name + "_" + canonical).substr(0, 64 - suffix.size()) + suffix;
            }
            r.renamed.push_back("line " + std::to_string(row.line) + ": '" + t.name +
                                "' is also line " + std::to_string(it->second) + "'s, named '" +
                                unique + "'");
            t.name = unique;
        }
        names.emplace(t.name, row.line);
        r.tags.push_back(std::move(t));
    }
    // A file with no rows at all, or with none naming a device, becomes a problem rather than an
    // empty import.
    if (!started && r.problems.empty()) {
        r.problems.push_back({0, 0, "no row names a device (device, comment)"});
    }
    return r;
}

}  // namespace fxgate
