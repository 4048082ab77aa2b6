// Value types, their text and their layout in 16-bit registers.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal.h"
#include "zelfx/fxclient.hpp"

namespace fxclient {
namespace {

// One row of kTypes. min and max bound only the integer types and raw in coerceScalar; the zeros
// of float32 and string are never read. words is 1 for bool even though decodeWords and
// encodeWords pack 16 bits into each register, and string takes its register count from the
// TypeSpec instead.
struct TypeInfo {
    ValueType type;
    std::string_view name;
    uint32_t words;  // registers one element takes (bits for bool)
    int64_t min;
    int64_t max;
};

// info() indexes this array by the enum's numeric value, so each row must sit at the position of
// its ValueType.
constexpr TypeInfo kTypes[] = {
    {ValueType::kBool, "bool", 1, 0, 1},
    {ValueType::kInt16, "int16", 1, INT16_MIN, INT16_MAX},
    {ValueType::kUInt16, "uint16", 1, 0, UINT16_MAX},
    {ValueType::kInt32, "int32", 2, INT32_MIN, INT32_MAX},
    {ValueType::kUInt32, "uint32", 2, 0, UINT32_MAX},
    {ValueType::kFloat32, "float32", 2, 0, 0},
    {ValueType::kString, "string", 1, 0, 0},
    {ValueType::kRaw, "raw", 1, 0, UINT16_MAX},
};

// Other names people use for the same types.
struct Alias {
    std::string_view name;
    ValueType type;
};
// parseType checks these after the canonical names, and each maps to that type's kTypes row, so
// typeName prints "int32" for a spec parsed from "dint".
constexpr Alias kAliases[] = {
    {"float", ValueType::kFloat32}, {"real", ValueType::kFloat32}, {"word", ValueType::kUInt16},
    {"dword", ValueType::kUInt32},  {"int", ValueType::kInt16},    {"dint", ValueType::kInt32},
    {"bit", ValueType::kBool},
};

// Largest element count of an array or registers of a string: more than the
// biggest register range of any family.
constexpr uint32_t kMaxCount = 8192;

// There is no bounds check: t must be one of the enum values that kTypes has a row for.
const TypeInfo& info(ValueType t) {
    return kTypes[static_cast<size_t>(t)];
}

// The message starts with the spec's own text, e.g. "int16: 70000 is outside -32768..32767".
Error badValue(const TypeSpec& t, const std::string& why) {
    return Error{ErrorCode::kBadValue, typeName(t) + ": " + why};
}

// Parsing is decimal only, and the whole text must be digits: "12" gives 12, while "", "+3", "4x",
// "0" and "9000" all fail. A value too large for uint32_t fails with an out-of-range error rather
// than wrapping.
bool parseCount(std::string_view text, uint32_t* out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && *out >= 1 &&
           *out <= kMaxCount;
}

// The element count of the value: count, or 1 for a string.
uint32_t elements(const TypeSpec& t) {
    // A string is one element whose count is its registers, so for string:10 this returns 1, not
    // 10.
    return t.type == ValueType::kString ? 1 : t.count;
}

// The value is narrowed to float before printing, so a float32 read back as 0.100000001490116...
// prints as "0.1" and not with all its double digits.
std::string formatFloat(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
    return std::string(buf, r.ptr);
}

// A double as the shortest text that reads back as it (1e-50, 3.5e+38).
std::string shortest(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Quotes and backslashes get a backslash, and bytes below 0x20 or from 0x7F up become \xHH (byte
// 0x07 becomes "\x07"), so the result is always printable ASCII on one line.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Turns one trimmed piece of text into a Scalar without checking the type's range; coerceScalar
// does that. Bool words are matched in lower case, so "ON" and "True" are accepted. Every integer
// type yields an int64_t, even the unsigned ones.
Result<Scalar> parseScalar(const TypeSpec& t, std::string_view text) {
    text = detail::trim(text);
    const std::string lower = detail::lowerCase(text);
    switch (t.type) {
        case ValueType::kBool:
            if (lower == "1" || lower == "on" || lower == "true") {
                return Scalar{true};
            }
            if (lower == "0" || lower == "off" || lower == "false") {
                return Scalar{false};
            }
            return badValue(t, "'" + std::string(text) + "' is not on/off, 1/0 or true/false");
        case ValueType::kFloat32: {
            double d = 0;
            // from_chars accepts neither a leading '+' nor spaces; it does accept inf and nan, and
            // coerceScalar rejects those later.
            const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
            if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) {
                return badValue(t, "'" + std::string(text) + "' is not a number");
            }
            return Scalar{d};
        }
        case ValueType::kString:
            return Scalar{std::string(text)};
        default: {
            int64_t v = 0;
            // The lowered text lets "0X1F" parse like "0x1f". "-0x1f" gives -31. "--5" and "+5"
            // fail because the unsigned from_chars rejects a sign, and "0x" alone leaves no digits
            // and fails.
            bool negative = lower.starts_with('-');
            std::string_view digits = std::string_view(lower).substr(negative ? 1 : 0);
            int base = 10;
            if (digits.starts_with("0x")) {
                digits.remove_prefix(2);
                base = 16;
            }
            uint64_t u = 0;
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
            // The 2^62 cap keeps u within int64_t, so negating it on the next line cannot
            // overflow; every type's real range is far inside it.
            if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
                u > (uint64_t{1} << 62)) {
                return badValue(t, "'" + std::string(text) + "' is not an integer");
            }
            v = negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
            return Scalar{v};
        }
    }
}

// One element converted to what the type holds, or why it cannot be.
std::optional<Error> coerceScalar(const TypeSpec& t, const Scalar& s, Scalar& out) {
    // out is written only on success, and each branch accepts only the Scalar kinds it can take
    // exactly. For example, a bool accepts true, 1 or 1.0 but never the text "1".
    const TypeInfo& ti = info(t.type);
    switch (t.type) {
        case ValueType::kBool:
            if (const bool* b = std::get_if<bool>(&s)) {
                out = *b;
                return std::nullopt;
            }
            if (const int64_t* i = std::get_if<int64_t>(&s); i != nullptr && (*i == 0 || *i == 1)) {
                out = *i == 1;
                return std::nullopt;
            }
            if (const double* d = std::get_if<double>(&s); d != nullptr && (*d == 0 || *d == 1)) {
                out = *d == 1;
                return std::nullopt;
            }
            return badValue(t, "a bit takes on/off, 1/0 or true/false");
        case ValueType::kFloat32: {
            double d = 0;
            if (const double* p = std::get_if<double>(&s)) {
                d = *p;
            } else if (const int64_t* i = std::get_if<int64_t>(&s)) {
                d = static_cast<double>(*i);
                // An integer must survive a round trip through float: 16777216 (2^24) passes,
                // 16777217 becomes 16777216 and is rejected. The 9.2e18 bound keeps the cast back
                // to int64_t inside that type's range.
                if (std::fabs(d) >= 9.2e18 || static_cast<int64_t>(static_cast<float>(d)) != *i) {
                    return badValue(t, std::to_string(*i) + " has no exact float32 value");
                }
            } else {
                return badValue(t, "a float32 takes a number");
            }
            // What the PLC would hold must be what was asked, up to float32's
            // rounding: no infinity or NaN, no overflow, and no value so small
            // that it would lose its digits or become 0.
            if (std::isnan(d)) {
                return badValue(t, "NaN is not a number a PLC can store");
            }
            if (std::isinf(d)) {
                return badValue(t, "infinity is not a number a PLC can store");
            }
            // Up to half a step above the largest float32 rounds down to it.
            constexpr double kRoundsToMax =
                static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
            if (std::fabs(d) >= kRoundsToMax) {
                return badValue(t, shortest(d) + " is beyond the float32 range (+/-" +
                                       formatFloat(std::numeric_limits<float>::max()) + ")");
            }
            // Anything whose float falls below the smallest normal float is refused. 1e-40 would
            // keep only a few digits, and 1e-50 would become 0. Exact zero passes.
            if (d != 0 && std::fabs(static_cast<float>(d)) < std::numeric_limits<float>::min()) {
                return badValue(
                    t, shortest(d) + " is too small for a float32 (it would be stored as " +
                           formatFloat(static_cast<float>(d)) + "; the smallest is +/-" +
                           formatFloat(std::numeric_limits<float>::min()) + ")");
            }
            // The double is kept as it is; encodeWords narrows it to float when it builds the
            // registers.
            out = d;
            return std::nullopt;
        }
        case ValueType::kString: {
            const std::string* str = std::get_if<std::string>(&s);
            if (str == nullptr) {
                return badValue(t, "a string takes text");
            }
            // Two characters fit in each register, so string:4 takes at most 8 characters.
            if (str->size() > 2 * t.count) {
                return badValue(t, "\"" + *str + "\" has " + std::to_string(str->size()) +
                                       " characters; " + typeName(t) + " holds " +
                                       std::to_string(2 * t.count));
            }
            for (const char c : *str) {
                // NUL is refused because decodeWords cuts the text at its first NUL, and
                // encodeWords pads with NULs; bytes from 0x80 up are refused too.
                if (c == '\0' || static_cast<unsigned char>(c) > 0x7F) {
                    return badValue(t, "strings hold ASCII characters (1-127) only");
                }
            }
            out = *str;
            return std::nullopt;
        }
        default: {
            int64_t v = 0;
            if (const int64_t* i = std::get_if<int64_t>(&s)) {
                v = *i;
            } else if (const double* d = std::get_if<double>(&s);
                       d != nullptr && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
                v = static_cast<int64_t>(*d);
            } else {
                return badValue(t, "takes an integer");
            }
            // The bounds come from kTypes: raw takes 0..65535 like uint16, and uint32 takes
            // 0..4294967295.
            if (v < ti.min || v > ti.max) {
                return badValue(t, std::to_string(v) + " is outside " + std::to_string(ti.min) +
                                       ".." + std::to_string(ti.max));
            }
            out = v;
            return std::nullopt;
        }
    }
}

}  // namespace

// For a string every register belongs to its one element; for bool this is 1, yet bool sizes are
// computed from packed bits elsewhere.
uint32_t TypeSpec::wordsPerElement() const {
    return type == ValueType::kString ? count : info(type).words;
}

// Accepts an optional [N] at the very end, then a name or alias, then ":param" only for strings,
// all matched in lower case. "INT32[4]" gives int32, array, count 4, and "string:10/swap" gives a
// 10-register string with swapped characters. "int16[]" and "int16[4]x" fail.
Result<TypeSpec> parseType(std::string_view text) {
    const std::string_view trimmed = detail::trim(text);
    std::string lower = detail::lowerCase(trimmed);
    auto bad = [&](const std::string& why) {
        return Error{ErrorCode::kBadType, "'" + std::string(trimmed) + "': " + why};
    };
    TypeSpec t;
    std::string_view rest = lower;
    if (const auto open = rest.find('['); open != std::string_view::npos) {
        if (!rest.ends_with(']') ||
            !parseCount(rest.substr(open + 1, rest.size() - open - 2), &t.count)) {
            return bad("an array is written type[N] with N from 1 to " + std::to_string(kMaxCount));
        }
        t.array = true;
        rest = rest.substr(0, open);
    }
    // With no ':', param is empty, so a bare "string" fails the register count check below.
    std::string_view base = rest.substr(0, rest.find(':'));
    std::string_view param = rest.size() > base.size() ? rest.substr(base.size() + 1) : "";
    const TypeInfo* found = nullptr;
    // Both loops keep the last match rather than stopping at the first.
    for (const TypeInfo& ti : kTypes) {
        found = ti.name == base ? &ti : found;
    }
    for (const Alias& a : kAliases) {
        found = a.name == base ? &info(a.type) : found;
    }
    if (found == nullptr) {
        return bad(
            "not a type (bool, int16, uint16, int32, uint32, float32, string:N, raw; "
            "[N] for an array)");
    }
    t.type = found->type;
    if (t.type == ValueType::kString) {
        if (t.array) {
            return bad("arrays of strings are not supported; read each string as its own tag");
        }
        if (param.ends_with("/swap")) {
            t.swapChars = true;
            // "/swap" is removed before the count is parsed, so "string:10/swap" leaves "10".
            param.remove_suffix(5);
        }
        if (!parseCount(param, &t.count)) {
            return bad("a string is string:N, N the registers (2 characters each), 1 to " +
                       std::to_string(kMaxCount));
        }
    } else if (!param.empty()) {
        return bad("only strings take ':N'");
    }
    return t;
}

// Gives the canonical form that parseType reads back. Strings never carry [N], because parseType
// refuses string arrays.
std::string typeName(const TypeSpec& t) {
    std::string out(info(t.type).name);
    if (t.type == ValueType::kString) {
        out += ":" + std::to_string(t.count) + (t.swapChars ? "/swap" : "");
    } else if (t.array) {
        out += "[" + std::to_string(t.count) + "]";
    }
    return out;
}

// The number of items must equal the element count exactly; a string is one item. The result
// carries spec t, and the first failing element's error stops it.
Result<Value> coerceValue(const TypeSpec& t, const Value& v) {
    const uint32_t n = elements(t);
    if (v.items.size() != n) {
        return badValue(t, "takes " + std::to_string(n) +
                               (n == 1 ? " value, got " : " values, got ") +
                               std::to_string(v.items.size()));
    }
    Value out{t, {}};
    out.items.reserve(n);
    for (const Scalar& s : v.items) {
        Scalar c;
        if (auto e = coerceScalar(t, s, c)) {
            return *std::move(e);
        }
        out.items.push_back(std::move(c));
    }
    return out;
}

// Registers needed: bool[20] needs 2 (16 bits each), int32[3] needs 6, and string:5 needs 5. Fewer
// registers is an error; any extra registers are ignored.
Result<Value> decodeWords(const TypeSpec& t, std::span<const uint16_t> words) {
    const uint32_t n = elements(t);
    const uint64_t needed =
        t.type == ValueType::kBool ? (uint64_t{n} + 15) / 16 : uint64_t{n} * t.wordsPerElement();
    if (words.size() < needed) {
        return Error{ErrorCode::kInvalidReply, typeName(t) + ": " + std::to_string(needed) +
                                                   " registers needed, " +
                                                   std::to_string(words.size()) + " given"};
    }
    Value v{t, {}};
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t w = i * t.wordsPerElement();
        // For 32-bit types the low word comes first: {0x0000, 0x3F80} gives 0x3F800000, which is
        // 1.0f. The pair is built only for 32-bit types, so words[w + 1] is never read past the
        // end for 16-bit ones.
        const uint32_t pair = t.type == ValueType::kInt32 || t.type == ValueType::kUInt32 ||
                                      t.type == ValueType::kFloat32
                                  ? words[w] | static_cast<uint32_t>(words[w + 1]) << 16
                                  : 0;
        switch (t.type) {
            case ValueType::kBool:
                // Bit i sits in register i / 16 at bit i % 16, so element 17 is bit 1 of register
                // 1.
                v.items.emplace_back(((words[i / 16] >> (i % 16)) & 1) != 0);
                break;
            case ValueType::kInt16:
                v.items.emplace_back(int64_t{static_cast<int16_t>(words[w])});
                break;
            case ValueType::kUInt16:
            case ValueType::kRaw:
                v.items.emplace_back(int64_t{words[w]});
                break;
            case ValueType::kInt32:
                v.items.emplace_back(int64_t{static_cast<int32_t>(pair)});
                break;
            case ValueType::kUInt32:
                v.items.emplace_back(int64_t{pair});
                break;
            case ValueType::kFloat32:
                v.items.emplace_back(double{std::bit_cast<float>(pair)});
                break;
            case ValueType::kString: {
                std::string s;
                for (uint32_t k = 0; k < t.count; ++k) {
                    const uint16_t reg = words[k];
                    // By default the low byte is the first character: register 0x4241 reads "AB",
                    // or "BA" with /swap.
                    const char first = static_cast<char>(t.swapChars ? reg >> 8 : reg & 0xFF);
                    const char second = static_cast<char>(t.swapChars ? reg & 0xFF : reg >> 8);
                    s += first;
                    s += second;
                }
                // When there is no NUL, find gives npos and min keeps the full length.
                s.resize(std::min(s.size(), s.find('\0')));
                v.items.emplace_back(std::move(s));
                break;
            }
        }
    }
    return v;
}

// Coercing first makes every std::get below match the kind coerceScalar stored, so none of them
// can throw for a value that passed.
Result<std::vector<uint16_t>> encodeWords(const TypeSpec& t, const Value& v) {
    auto checked = coerceValue(t, v);
    if (!checked) {
        return checked.error();
    }
    const uint32_t n = elements(t);
    // The vector starts zeroed, and bools are ORed into it, so unset bits stay 0.
    std::vector<uint16_t> out(t.type == ValueType::kBool ? (n + 15) / 16
                                                         : size_t{n} * t.wordsPerElement());
    for (uint32_t i = 0; i < n; ++i) {
        const Scalar& s = checked->items[i];
        const uint32_t w = i * t.wordsPerElement();
        switch (t.type) {
            case ValueType::kBool:
                out[i / 16] =
                    static_cast<uint16_t>(out[i / 16] | (std::get<bool>(s) ? 1u << (i % 16) : 0u));
                break;
            case ValueType::kInt16:
            case ValueType::kUInt16:
            case ValueType::kRaw:
                // Negative int16 values wrap modulo 2^16, so -1 is stored as 0xFFFF.
                out[w] = static_cast<uint16_t>(std::get<int64_t>(s));
                break;
            case ValueType::kInt32:
            case ValueType::kUInt32:
            case ValueType::kFloat32: {
                const uint32_t pair =
                    t.type == ValueType::kFloat32
                        ? std::bit_cast<uint32_t>(static_cast<float>(std::get<double>(s)))
                        : static_cast<uint32_t>(std::get<int64_t>(s));
                out[w] = static_cast<uint16_t>(pair);
                // The low word goes first, the mirror of decodeWords.
                out[w + 1] = static_cast<uint16_t>(pair >> 16);
                break;
            }
            case ValueType::kString: {
                const std::string& str = std::get<std::string>(s);
                for (uint32_t k = 0; k < t.count; ++k) {
                    // Text shorter than the string is padded with zeros: "ABC" in string:2 gives
                    // 0x4241, then 0x0043.
                    const auto a = static_cast<uint8_t>(2 * k < str.size() ? str[2 * k] : 0);
                    const auto b =
                        static_cast<uint8_t>(2 * k + 1 < str.size() ? str[2 * k + 1] : 0);
                    out[k] = t.swapChars ? static_cast<uint16_t>(a << 8 | b)
                                         : static_cast<uint16_t>(b << 8 | a);
                }
                break;
            }
        }
    }
    return out;
}

// Bools print as 1/0, floats through formatFloat, and strings quoted. Only a single non-array
// value prints bare; an array prints as "[1, 2]" even with one element, and an empty item list
// prints as "[]".
std::string formatValue(const Value& v) {
    auto one = [](const Scalar& s) -> std::string {
        if (const bool* b = std::get_if<bool>(&s)) {
            return *b ? "1" : "0";
        }
        if (const int64_t* i = std::get_if<int64_t>(&s)) {
            return std::to_string(*i);
        }
        if (const double* d = std::get_if<double>(&s)) {
            return formatFloat(*d);
        }
        return quote(std::get<std::string>(s));
    };
    if (!v.isArray() && v.items.size() == 1) {
        return one(v.items[0]);
    }
    std::string out = "[";
    for (size_t i = 0; i < v.items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + one(v.items[i]);
    }
    return out + "]";
}

// Strings are taken verbatim, untrimmed and with commas intact. Other text is split on commas, and
// each piece is trimmed and parsed by parseScalar; an array's optional brackets are removed first.
// "[1, 0x10, -2]" for int16[3] gives 1, 16, -2. A trailing comma leaves an empty piece that fails,
// and "1,2" for a scalar fails the count check in coerceValue.
Result<Value> parseValue(const TypeSpec& t, std::string_view text) {
    Value v{t, {}};
    if (t.type == ValueType::kString) {
        v.items.emplace_back(std::string(text));
    } else {
        std::string_view list = detail::trim(text);
        if (t.array && list.starts_with('[') && list.ends_with(']')) {
            list = list.substr(1, list.size() - 2);
        }
        size_t at = 0;
        while (true) {
            const size_t comma = list.find(',', at);
            auto s = parseScalar(
                t, list.substr(
                       at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
            if (!s) {
                return s.error();
            }
            v.items.push_back(std::move(*s));
            if (comma == std::string_view::npos) {
                break;
            }
            at = comma + 1;
        }
    }
    return coerceValue(t, v);
}

}  // namespace fxclient
