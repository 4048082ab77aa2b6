/*
 * Turns a tags CSV into TOML text for the same checks a [[plc.tag]] table gets, and writes a PLC's
 * tags back out as CSV. csvTagTables maps each header cell to a known column. For each row it then
 * emits "[[tag]]" and one "key = value" line per non-empty cell, and records in origin the CSV
 * field each TOML line came from. Later problems can then be placed on that row and column.
 * tagsCsv writes the columns in tagColumns order without count, leaving cells that hold defaults
 * empty.
 */
#include "core/tags_csv.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/config.h"

namespace fxgate {

namespace {

using Kind = TagColumn::Kind;

// Each char is cast to unsigned char before tolower, since a negative char value is undefined
// behaviour there.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return out;
}

// A TOML basic string.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A cell as the TOML value of its column's kind; the reason when it is none.
std::string tomlValue(const TagColumn& col, const std::string& text, char delimiter,
                      std::string* why) {
    switch (col.kind) {
        case Kind::kText:
            return quoted(text);
        case Kind::kBool: {
            const std::string l = lower(text);
            if (l == "true" || l == "yes" || l == "1" || l == "on" || l == "x") {
                return "true";
            }
            if (l == "false" || l == "no" || l == "0" || l == "off") {
                return "false";
            }
            *why = "'" + text + "' is not true or false (also yes/no, 1/0)";
            return {};
        }
        case Kind::kInteger: {
            // An optional leading minus, then digits only, at most 12 characters, so stoll cannot
            // overflow. "", "-", "+5" and " 5" are rejected.
            const bool digits =
                !text.empty() &&
                text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos &&
                text != "-" && text.size() <= 12;
            if (!digits) {
                *why = "'" + text + "' is not a whole number";
                return {};
            }
            // The round trip through stoll normalises the text: "007" gives "7" and "-0" gives
            // "0".
            return std::to_string(std::stoll(text));
        }
        case Kind::kNumber: {
            std::string t = text;
            // A semicolon file from a spreadsheet set to a decimal comma.
            if (delimiter == ';' && t.find('.') == std::string::npos) {
                std::replace(t.begin(), t.end(), ',', '.');
            }
            char* end = nullptr;
            const double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
            // The whole text must parse. Infinity and NaN fail isfinite, and hex or hex-float
            // forms are refused by their x or p.
            if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v) ||
                t.find_first_of("xXpP") != std::string::npos) {
                *why = "'" + text + "' is not a number";
                return {};
            }
            char buf[40];
            // %.17g keeps every bit of the double. ".0" is added so TOML reads a float, not an
            // integer: "3" gives "3.0", while "1e+20" already has an 'e'.
            std::snprintf(buf, sizeof buf, "%.17g", v);
            std::string out = buf;
            if (out.find_first_of(".eE") == std::string::npos) {
                out += ".0";
            }
            return out;
        }
    }
    return {};
}

// Export uses 15 digits, so 0.1 is written "0.1" rather than "0.10000000000000001".
std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace

const std::vector<TagColumn>& tagColumns() {
    static const std::vector<TagColumn> columns{
        {"name", Kind::kText},     {"device", Kind::kText},     {"type", Kind::kText},
        {"count", Kind::kInteger}, {"writable", Kind::kBool},   {"scale", Kind::kNumber},
        {"offset", Kind::kNumber}, {"unit", Kind::kText},       {"min", Kind::kNumber},
        {"max", Kind::kNumber},    {"deadband", Kind::kNumber}, {"decimals", Kind::kInteger},
        {"format", Kind::kText},   {"poll_ms", Kind::kInteger}, {"description", Kind::kText},
    };
    return columns;
}

CsvTagTables csvTagTables(std::string_view utf8Text) {
    CsvTagTables out;
    const CsvDocument doc = parseCsv(utf8Text);
    if (doc.rows.empty()) {
        if (doc.problem) {
            out.problems.push_back(*doc.problem);
        } else {
            out.problems.push_back({1, 1, "no header line (name,device,type,...)"});
        }
        return out;
    }
    // The header: every column named once, name and device present.
    const CsvRow& header = doc.rows.front();
    // Kept parallel to the header fields; unknown and duplicate columns get nullptr so later
    // indices still line up with the row's cells.
    std::vector<const TagColumn*> columns;
    std::map<std::string, uint32_t> seen;
    for (const CsvField& f : header.fields) {
        const std::string key = lower(f.text);
        const auto& all = tagColumns();
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const TagColumn& c) { return c.name == key; });
        if (it == all.end()) {
            std::string names;
            for (const auto& c : all) {
                names += (names.empty() ? "" : ", ") + std::string(c.name);
            }
            out.problems.push_back(
                {f.line, f.column, "unknown column '" + f.text + "' (columns: " + names + ")"});
            columns.push_back(nullptr);
            continue;
        }
        // Keys are compared lowercased, so "Name" after "name" counts as a repeat.
        if (!seen.emplace(key, f.column).second) {
            out.problems.push_back({f.line, f.column, "column '" + key + "' appears twice"});
            columns.push_back(nullptr);
            continue;
        }
        columns.push_back(&*it);
    }
    for (const char* required : {"name", "device"}) {
        if (!seen.count(required)) {
            out.problems.push_back(
                {header.line, 1, std::string("the header has no '") + required + "' column"});
        }
    }
    // Any header problem stops before the rows, which also means no nullptr entry in columns is
    // ever dereferenced below.
    if (!out.problems.empty()) {
        return out;
    }
    // Every TOML line goes through here, so origin[i] always describes line i+1 of toml.
    auto emit = [&](std::string text, const CsvField& from) {
        out.toml += text + "\n";
        out.origin.push_back(from);
    };
    for (size_t r = 1; r < doc.rows.size(); ++r) {
        const CsvRow& row = doc.rows[r];
        // A row with more fields than the header is skipped whole. A shorter row is taken, its
        // missing cells treated like empty ones.
        if (row.fields.size() > columns.size()) {
            const CsvField& extra = row.fields[columns.size()];
            out.problems.push_back({extra.line, extra.column,
                                    "this row has " + std::to_string(row.fields.size()) +
                                        " fields, the header " + std::to_string(columns.size())});
            continue;
        }
        // The table header line is traced to column 1 of its row.
        emit("[[tag]]", CsvField{"", row.line, 1});
        for (size_t c = 0; c < row.fields.size(); ++c) {
            const CsvField& f = row.fields[c];
            // Empty cells are left out so the tag's default applies.
            if (f.text.empty()) {
                continue;
            }
            std::string why;
            std::string value = tomlValue(*columns[c], f.text, doc.delimiter, &why);
            if (!why.empty()) {
                out.problems.push_back(
                    {f.line, f.column, std::string(columns[c]->name) + ": " + why});
                // A bad cell is dropped while the rest of its row is still emitted.
                continue;
            }
            emit(std::string(columns[c]->name) + " = " + value, f);
        }
    }
    // A parse problem partway through is reported after the rows read before it have been
    // converted.
    if (doc.problem) {
        out.problems.push_back(*doc.problem);
    }
    return out;
}

std::string tagsCsv(const PlcConfig& plc) {
    std::string out;
    for (const auto& c : tagColumns()) {
        if (c.name == "count") {
            continue;  // range tags are written out one tag a row
        }
        out += (out.empty() ? "" : ",") + std::string(c.name);
    }
    out += "\n";
    for (const TagConfig& t : plc.tags) {
        // The order must match tagColumns without count. Defaults are left empty: scale 1, offset
        // 0, format "decimal" and a poll equal to the PLC's.
        const std::vector<std::string> cells{
            t.name,
            t.deviceText,
            t.typeText,
            t.writable ? "true" : "false",
            t.scale != 1 ? number(t.scale) : "",
            t.offset != 0 ? number(t.offset) : "",
            t.unit,
            t.min ? number(*t.min) : "",
            t.max ? number(*t.max) : "",
            t.deadband != 0 ? number(t.deadband) : "",
            t.decimals ? std::to_string(*t.decimals) : "",
            t.format != "decimal" ? t.format : "",
            t.poll != plc.poll ? std::to_string(t.poll.count()) : "",
            t.description,
        };
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += (i ? "," : "") + csvField(cells[i]);
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace fxgate
