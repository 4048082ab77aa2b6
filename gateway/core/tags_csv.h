// Tags in a spreadsheet: a [[plc]]'s tags_csv file (one tag a row, the
// columns of [[plc.tag]] named in the header) and `fxgate tags export`.
//
// A row goes through the same checks as a [[plc.tag]] table: it is turned
// into one (one key a line) and every problem found there is put back on
// the row's line and the cell's column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv.h"

namespace fxgate {

struct PlcConfig;

struct TagColumn {
    enum class Kind { kText, kBool, kNumber, kInteger };
    std::string_view name;
    Kind kind;
};

// The columns a tags file may have, in the order the export writes them.
const std::vector<TagColumn>& tagColumns();

struct CsvTagTables {
    std::string toml;  // "[[tag]]" per row, then one key a line
    // For each line of `toml` (index 0 is line 1): where it came from.
    std::vector<CsvField> origin;
    std::vector<CsvProblem> problems;  // header and cell problems
};

// The rows of a tags file as TOML tables. Empty cells are left out; cells
// that do not hold their column's kind (a number, true/false) are problems.
CsvTagTables csvTagTables(std::string_view utf8Text);

// The tags of a PLC as the CSV that csvTagTables reads back.
std::string tagsCsv(const PlcConfig& plc);

}  // namespace fxgate
