// Fuzz target: the spreadsheet readers of fxgate: tags files and the
// programming software's device-comment exports. The first byte picks the
// reader (and for comments the encoding), the rest is the file's bytes.
//
// Checked: every problem points inside the text; the tables a tags file
// becomes are TOML that parses, one origin per line; CSV that is written
// back field by field reads back the same; names made from comments are
// safe for topics and unique, and every comment tag names a device.
#include <toml++/toml.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/csv.h"
#include "core/device_comments.h"
#include "core/tags_csv.h"
#include "fuzz_support.h"
#include "zelfx/fxclient.hpp"

namespace zelfuzz {
namespace {

uint32_t lineCount(std::string_view text) {
    uint32_t lines = 1;
    for (const char c : text) {
        lines += c == '\n' ? 1u : 0u;
    }
    return lines;
}

void checkCsv(std::string_view text) {
    const fxgate::CsvDocument doc = fxgate::parseCsv(text);
    const uint32_t lines = lineCount(text);
    for (const auto& row : doc.rows) {
        FUZZ_CHECK(!row.fields.empty());
        for (const auto& f : row.fields) {
            FUZZ_CHECK(f.line >= 1 && f.line <= lines && f.column >= 1);
        }
    }
    if (doc.problem) {
        FUZZ_CHECK(doc.problem->line >= 1 && doc.problem->line <= lines);
        return;
    }
    // Written back, the rows read the same.
    std::string out;
    for (const auto& row : doc.rows) {
        for (size_t i = 0; i < row.fields.size(); ++i) {
            out += (i ? std::string(1, doc.delimiter) : "") +
                   fxgate::csvField(row.fields[i].text, doc.delimiter);
        }
        out += "\n";
    }
    const fxgate::CsvDocument again = fxgate::parseCsv(out);
    FUZZ_CHECK(!again.problem);
    FUZZ_CHECK(again.rows.size() == doc.rows.size());
    for (size_t r = 0; r < doc.rows.size() && r < again.rows.size(); ++r) {
        FUZZ_CHECK(again.rows[r].fields.size() == doc.rows[r].fields.size());
        for (size_t i = 0; i < doc.rows[r].fields.size() && i < again.rows[r].fields.size(); ++i) {
            FUZZ_CHECK(again.rows[r].fields[i].text == doc.rows[r].fields[i].text);
        }
    }
}

void checkTags(std::string_view bytes) {
    // The loader hands over text that is UTF-8 (toUtf8 checked it).
    const auto utf8 = fxgate::toUtf8(bytes, "", nullptr);
    if (!utf8) {
        return;
    }
    const std::string_view text = *utf8;
    const fxgate::CsvTagTables t = fxgate::csvTagTables(text);
    const uint32_t lines = lineCount(text);
    for (const auto& p : t.problems) {
        FUZZ_CHECK(p.line >= 1 && p.line <= lines && !p.what.empty());
    }
    FUZZ_CHECK(t.origin.size() == lineCount(t.toml) - 1);
    try {
        (void)toml::parse(t.toml);
    } catch (const toml::parse_error&) {
        FUZZ_CHECK(false);
    }
}

void checkComments(std::string_view bytes, std::string_view encoding) {
    const fxgate::CommentImport r = fxgate::importDeviceComments(bytes, encoding);
    std::set<std::string> names;
    for (const auto& t : r.tags) {
        FUZZ_CHECK(!t.name.empty() && t.name.size() <= 64);
        for (const char c : t.name) {
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.');
        }
        FUZZ_CHECK(names.insert(t.name).second);
        FUZZ_CHECK(fxclient::parseDevice(t.device).ok());
        FUZZ_CHECK(!t.description.empty());
    }
}

}  // namespace

int CsvOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    static constexpr std::string_view kEncodings[] = {"auto", "utf-8", "utf-16", "shift-jis"};
    switch (data[0] % 6) {
        case 0:
            checkCsv(text);
            break;
        case 1:
            checkTags(text);
            break;
        default:
            checkComments(text, kEncodings[(data[0] % 6) - 2]);
            break;
    }
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::CsvOneInput(data, size);
}
#endif
