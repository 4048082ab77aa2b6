/*
 * Keeps one table of every configuration key, with its section, type, range, default, whether it
 * is required and a description, in the order the reference page lists them. configKeys exposes
 * the whole table, findConfigKey looks up one row by section and key, and configKeysRoff renders
 * one section's rows as man(7) tagged paragraphs. Every piece of text that configKeysRoff copies
 * from the table goes through appendRoff, which keeps roff from reading it as markup. The table is
 * constexpr and static, so pointers and spans into it stay valid for the program's whole run.
 */
#include "core/config_reference.h"

#include <algorithm>

namespace fxgate {

namespace {

// Every key of the file, in the order of the page. Hook-owned keys
// (frontEnd) are here for the page; their front ends check them.
// One row a line, so that a key is one line to add.
// clang-format off
constexpr ConfigKey kKeys[] = {
    // The file's top level.
    {.section = "", .key = "mqtt", .type = "table", .description = "the MQTT broker and topics (see [mqtt]); without it nothing goes to MQTT"},
    {.section = "", .key = "plc", .type = "array", .description = "one [[plc]] table per PLC"},
    {.section = "", .key = "include", .type = "array", .description = "file patterns beside the configuration (\"lines/*.toml\") whose files hold more [[plc]] tables, read in name order"},
    {.section = "", .key = "http", .type = "table", .frontEnd = true, .description = "the web page, REST API and /metrics (see FRONT ENDS)"},
    {.section = "", .key = "modbus", .type = "table", .frontEnd = true, .description = "the Modbus TCP server (see FRONT ENDS)"},
    {.section = "", .key = "sparkplug", .type = "table", .frontEnd = true, .description = "a Sparkplug B edge node on the [mqtt] broker (see FRONT ENDS)"},
    {.section = "", .key = "store", .type = "table", .frontEnd = true, .description = "the outbox and the lasting history, on SQLite (see FRONT ENDS)"},
    {.section = "", .key = "homeassistant", .type = "table", .frontEnd = true, .description = "Home Assistant MQTT discovery for every tag (see FRONT ENDS)"},

    // [mqtt]
    {.section = "mqtt", .key = "host", .type = "string", .defaultValue = "127.0.0.1", .description = "the broker's host name or address"},
    {.section = "mqtt", .key = "port", .type = "integer", .min = 1, .max = 65535, .defaultValue = "1883", .description = "the broker's port"},
    {.section = "mqtt", .key = "client_id", .type = "string", .defaultValue = "fxgate-HOSTNAME", .description = "unique for each gateway; no '/', '+' or '#'"},
    {.section = "mqtt", .key = "prefix", .type = "string", .defaultValue = "plant", .description = "the first topic levels: topics are PREFIX/PLC/TAG"},
    {.section = "mqtt", .key = "username", .type = "string", .description = "the broker's login"},
    {.section = "mqtt", .key = "password", .type = "string", .description = "the login's password, in the file (--check warns); password_file is better"},
    {.section = "mqtt", .key = "password_file", .type = "string", .description = "the password from a file instead (its first line)"},
    {.section = "mqtt", .key = "tls_ca", .type = "string", .description = "CA certificate file: TLS is on when it is set"},
    {.section = "mqtt", .key = "tls_cert", .type = "string", .description = "client certificate file, with tls_key and tls_ca"},
    {.section = "mqtt", .key = "tls_key", .type = "string", .description = "the client certificate's key file"},
    {.section = "mqtt", .key = "qos", .type = "integer", .min = 0, .max = 2, .defaultValue = "1", .description = "for values, status and write results"},
    {.section = "mqtt", .key = "keepalive_s", .type = "integer", .min = 5, .max = 3600, .defaultValue = "30", .description = "the MQTT keep-alive, in seconds"},
    {.section = "mqtt", .key = "response_prefix", .type = "string", .description = "MQTT 5 response topics of writes must start with this"},

    // [[plc]]
    {.section = "plc", .key = "name", .type = "string", .required = true, .description = "a topic level: letters, digits, '_', '-', '.' (at most 64); not 'gateway'"},
    {.section = "plc", .key = "port", .type = "string", .required = true, .description = "a serial port (ttyUSB0, /dev/serial/by-id/..., COM3), a serial device server (tcp://HOST:PORT), or for mc1e an Ethernet adapter and for slmp an FX5's port (tcp://HOST:PORT or udp://HOST:PORT)"},
    {.section = "plc", .key = "protocol", .type = "string", .defaultValue = "programming", .description = "programming (the programming port, one PLC a port), computer-link (a station of an RS-485 line: several [[plc]] share the port) mc1e (MC protocol 1E, FX3 only) or slmp (an FX5's built-in Ethernet port)"},
    {.section = "plc", .key = "family", .type = "string", .defaultValue = "auto", .description = "fx1s, fx1n, fx2n, fx3g, fx3u, fx5u, fx5uc, fx5uj, fx5s, or auto (read from the PLC); mc1e takes fx3g, fx3u or auto, slmp fx5u, fx5uc, fx5uj, fx5s or auto"},
    {.section = "plc", .key = "baud", .type = "integer", .min = 300, .max = 115200, .defaultValue = "9600", .description = "the serial line's standard rate"},
    {.section = "plc", .key = "data_bits", .type = "integer", .min = 7, .max = 8, .defaultValue = "7", .description = "the serial line's data bits"},
    {.section = "plc", .key = "parity", .type = "string", .defaultValue = "even", .description = "none, even or odd"},
    {.section = "plc", .key = "stop_bits", .type = "integer", .min = 1, .max = 2, .defaultValue = "1", .description = "the serial line's stop bits"},
    {.section = "plc", .key = "timeout_ms", .type = "integer", .min = 10, .max = 60000, .defaultValue = "1000", .description = "how long to wait for each reply (mc1e: 500 or more)"},
    {.section = "plc", .key = "attempts", .type = "integer", .min = 1, .max = 10, .defaultValue = "3", .description = "tries of each exchange"},
    {.section = "plc", .key = "frame_bytes", .type = "integer", .min = 2, .max = 255, .description = "data bytes in one frame; left out, the family's safe limit"},
    {.section = "plc", .key = "classic_write_bytes", .type = "integer", .min = 2, .max = 255, .description = "data bytes in one classic write frame; left out, the family's safe limit"},
    {.section = "plc", .key = "poll_ms", .type = "integer", .min = 10, .max = 86'400'000, .defaultValue = "1000", .description = "the poll interval of the PLC's tags"},
    {.section = "plc", .key = "station", .type = "integer", .min = 0, .max = 15, .defaultValue = "0", .description = "computer-link: the station number (D8121)"},
    {.section = "plc", .key = "format", .type = "integer", .min = 1, .max = 4, .defaultValue = "1", .description = "computer-link: format 1 or 4 (D8120)"},
    {.section = "plc", .key = "sum", .type = "boolean", .defaultValue = "true", .description = "computer-link: the sum check (D8120 bit 13)"},
    {.section = "plc", .key = "wait_ms", .type = "integer", .min = 0, .max = 150, .defaultValue = "0", .description = "computer-link: the message wait the stations keep before they answer (70 or more behind a 485PC-IF)"},
    {.section = "plc", .key = "code", .type = "string", .defaultValue = "binary", .description = "mc1e, slmp: binary or ascii, as the adapter or the PLC's SLMP connection is set"},
    {.section = "plc", .key = "frame", .type = "string", .defaultValue = "3e", .description = "slmp: 3e (one request at a time) or 4e (serial numbers match replies to requests)"},
    {.section = "plc", .key = "password_file", .type = "string", .description = "slmp: a file (beside the configuration) whose first line is the PLC's remote password; sent on every new connection, never logged"},
    {.section = "plc", .key = "local_port", .type = "integer", .min = 1, .max = 65535, .description = "mc1e, slmp over udp://: the fixed local port the PLC answers to"},
    {.section = "plc", .key = "tag", .type = "array", .description = "the PLC's tags, one [[plc.tag]] table each"},
    {.section = "plc", .key = "tags_csv", .type = "string", .description = "a CSV file of tags beside the configuration, one row a tag with the [[plc.tag]] keys as columns (fxgate tags export writes one)"},
    {.section = "plc", .key = "device_comments", .type = "string", .description = "a device comment file exported from GX Works2 (CSV): the comments become the tags' descriptions"},
    {.section = "plc", .key = "comments_encoding", .type = "string", .defaultValue = "auto", .description = "the device comment file's encoding: auto (a byte-order mark, UTF-16, UTF-8, else Shift-JIS), utf-8, utf-16 or shift-jis"},
    {.section = "plc", .key = "unit_id", .type = "integer", .min = 1, .max = 247, .frontEnd = true, .description = "the PLC's Modbus TCP unit, with [modbus]"},
    {.section = "plc", .key = "modbus", .type = "table", .frontEnd = true, .description = "the PLC's Modbus TCP register map, with [modbus]"},

    // [[plc.tag]]
    {.section = "plc.tag", .key = "name", .type = "string", .required = true, .description = "a topic level, as a PLC's name; not 'status'; with count, '{i}' stands for the element's index"},
    {.section = "plc.tag", .key = "device", .type = "string", .required = true, .description = "D100, M8000, X17 (octal), Y0, S10, TS5, TN5, C200, D20.3, R100 (FX3); on FX5 also W1F, B1F, SB, SW (hex), SM, SD, L, F, Z, LZ, LCN"},
    {.section = "plc.tag", .key = "type", .type = "string", .defaultValue = "bool for bits, int32 for C200-C255, else int16", .description = "one value of bool, int16, uint16, int32, uint32, float32 or string:N (N registers)"},
    {.section = "plc.tag", .key = "count", .type = "integer", .min = 1, .max = 10000, .description = "a range: COUNT tags from the device on, named NAME_i or by '{i}'"},
    {.section = "plc.tag", .key = "description", .type = "string", .description = "one line (at most 256 bytes) for the page and Home Assistant"},
    {.section = "plc.tag", .key = "writable", .type = "boolean", .defaultValue = "false", .description = "whether the front ends may write it; inputs (X) cannot be"},
    {.section = "plc.tag", .key = "min", .type = "number", .description = "the lowest value a write may set, in engineering units"},
    {.section = "plc.tag", .key = "max", .type = "number", .description = "the highest value a write may set, in engineering units"},
    {.section = "plc.tag", .key = "deadband", .type = "number", .defaultValue = "0", .description = "a number is published only when it moves by more than this"},
    {.section = "plc.tag", .key = "scale", .type = "number", .defaultValue = "1", .description = "engineering value = PLC value * scale + offset; not 0"},
    {.section = "plc.tag", .key = "offset", .type = "number", .defaultValue = "0", .description = "see scale"},
    {.section = "plc.tag", .key = "unit", .type = "string", .description = "copied into the payload and shown on the page"},
    {.section = "plc.tag", .key = "decimals", .type = "integer", .min = 0, .max = 9, .description = "the page shows a number with this many digits after the point"},
    {.section = "plc.tag", .key = "format", .type = "string", .defaultValue = "decimal", .description = "decimal, hex or binary: how the page shows an unscaled integer word"},
    {.section = "plc.tag", .key = "poll_ms", .type = "integer", .min = 10, .max = 86'400'000, .defaultValue = "the PLC's poll_ms", .description = "the tag's own poll interval"},
};
// clang-format on

// Text for man(7): backslashes and hyphens escaped, no line starting with a
// control character.
void appendRoff(std::string& out, std::string_view s) {
    // Roff takes a line starting with '.' or an apostrophe as a request, so such text is prefixed
    // with \&, a zero-width character that keeps it plain text; e.g. ".x" becomes "\&.x".
    if (!s.empty() && (s.front() == '.' || s.front() == '\'')) {
        out.append("\\&");
    }
    // Each character is copied as it is, except backslash and hyphen, which roff would otherwise
    // read as an escape and as a breakable hyphen.
    for (const char c : s) {
        if (c == '\\') {
            // \e is roff's escape for a printed backslash; a bare backslash would start an escape
            // sequence and swallow the next characters.
            out.append("\\e");
        } else if (c == '-') {
            // \- prints a minus sign that is not a breakable hyphen, so names such as
            // computer-link and fxgate-HOSTNAME show with a plain ASCII '-' that can be copied
            // into a configuration file.
            out.append("\\-");
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

// Returns the table in page order; the span refers to the static array, so callers may keep it
// without a copy.
std::span<const ConfigKey> configKeys() {
    return kKeys;
}

// A linear search over the whole table; it returns a pointer into the static array, or nullptr
// when no row has both the section and the key.
const ConfigKey* findConfigKey(std::string_view section, std::string_view key) {
    const auto it = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const ConfigKey& k) {
        // Both fields must match because some keys exist in several sections: name, format and
        // poll_ms appear under plc and plc.tag, and password_file under mqtt and plc. No pair
        // appears twice in the table, so the first match is the only match.
        return k.section == section && k.key == key;
    });
    return it == std::end(kKeys) ? nullptr : &*it;
}

// Emits nothing for a section with no rows; "" selects the top-level keys, "mqtt", "plc" and
// "plc.tag" the others. Rows keep table order.
std::string configKeysRoff(std::string_view section) {
    std::string out;
    for (const ConfigKey& k : kKeys) {
        if (k.section != section) {
            continue;
        }
        // .TP starts a tagged paragraph whose tag is the next line, here the key name set in bold
        // by .B; the key goes through appendRoff like every other text taken from the table.
        out.append(".TP\n.B ");
        appendRoff(out, k.key);
        // The parenthesis holds the type, then an integer's range, then "required" or the default.
        // For [mqtt] port the whole entry is ".TP\n.B port\n(integer, 1\-65535; default 1883) the
        // broker's port\n".
        out.append("\n(");
        out.append(k.type);
        // Only integers print a range; a row whose min equals max prints none. The number rows
        // (scale, deadband, min, max) have no range fields and so show no range either.
        if (k.type == "integer" && k.min != k.max) {
            out.append(", ").append(std::to_string(k.min));
            // The C++ literal "\\-" writes roff's \-, so the range prints with a minus sign as its
            // dash, e.g. "300\-115200" for baud.
            out.append("\\-").append(std::to_string(k.max));
        }
        // A required key never shows a default, even if one were set, e.g. plc name gives
        // "(string; required)". A key with neither flag nor default, such as username, gives just
        // "(string)".
        if (k.required) {
            out.append("; required");
        } else if (!k.defaultValue.empty()) {
            out.append("; default ");
            // Defaults can hold hyphens or free text, e.g. "fxgate-HOSTNAME" becomes
            // "fxgate\-HOSTNAME" and "the PLC's poll_ms" stays as it is, so they are escaped like
            // the key and the description.
            appendRoff(out, k.defaultValue);
        }
        out.append(") ");
        // The description follows on the same line as the parenthesis, so it never starts a line.
        // It is escaped as well, since descriptions contain hyphens and backslash-free paths such
        // as /dev/serial/by-id/....
        appendRoff(out, k.description);
        // Each row ends its line so that the next row's .TP starts a fresh line, as roff requests
        // must.
        out.push_back('\n');
    }
    return out;
}

}  // namespace fxgate
