// Spreadsheet CSV as fxgate reads it: UTF-8 with or without a byte-order
// mark, comma, semicolon or tab between fields (the header line decides),
// fields in double quotes with "" for a quote and line breaks inside.
// Every field keeps the line and column where it starts, so that a bad
// value is named where the user can find it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fxgate {

struct CsvField {
    std::string text;
    uint32_t line = 0;    // 1-based
    uint32_t column = 0;  // 1-based, in characters of the line
};

struct CsvRow {
    std::vector<CsvField> fields;
    uint32_t line = 0;
};

struct CsvProblem {
    uint32_t line = 0;
    uint32_t column = 0;
    std::string what;
};

struct CsvDocument {
    char delimiter = ',';
    std::vector<CsvRow> rows;           // blank lines left out
    std::optional<CsvProblem> problem;  // the first malformed place; rows stop there
};

// Reads UTF-8 text (a leading byte-order mark is skipped). The delimiter is
// the first of ',', ';' or tab found outside quotes on the first line that
// has one; ',' when none has.
CsvDocument parseCsv(std::string_view text);

// A field as a spreadsheet takes it back: quoted when it holds the
// delimiter, a quote, a line break or leading or trailing spaces.
std::string csvField(std::string_view text, char delimiter = ',');

// Text in a known encoding as UTF-8: UTF-8 (with or without a byte-order
// mark), UTF-16 (with a byte-order mark, or little-endian without one when
// every other byte is zero), or, with `fallback` (e.g. "SHIFT_JIS"), that
// encoding when the text is not valid UTF-8. nullopt and `why` when the
// bytes are not valid in the encoding chosen.
std::optional<std::string> toUtf8(std::string_view bytes, std::string_view fallback,
                                  std::string* why);

// Bytes in the encoding `from` (an iconv name: "CP932", "UTF-16LE") as UTF-8.
std::optional<std::string> convertToUtf8(std::string_view bytes, const char* from,
                                         std::string* why);

}  // namespace fxgate
