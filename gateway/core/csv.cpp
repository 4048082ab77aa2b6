/*
 * Turns bytes in UTF-8, UTF-16 or an iconv-named encoding into UTF-8 text, splits that text into
 * CSV rows and fields that keep their line and column, and quotes single fields for writing back.
 * toUtf8 picks an encoding from a byte-order mark, a zero-byte pattern or a strict UTF-8 check,
 * and hands other encodings to convertToUtf8, which runs iconv in fixed-size chunks. parseCsv
 * expects UTF-8 such as toUtf8 returns, because it counts columns in characters by skipping
 * continuation bytes. The two halves share no state.
 */
#include "core/csv.h"

#include <iconv.h>

#include <cerrno>

namespace fxgate {

namespace {

// Matches a byte of the form 10xxxxxx, which only follows a multi-byte lead byte; callers skip
// these so that columns count characters, not bytes.
bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// True when the text is well-formed UTF-8 (no overlongs, no surrogates).
bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // Each continuation byte adds six bits to the code point; a sequence that runs past the
        // end, or is cut short by a byte that is not a continuation, fails.
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size() || !isContinuation(static_cast<unsigned char>(s[i + k]))) {
                return false;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        }
        // kMin[n] is the smallest code point a sequence with n continuation bytes may carry: C0 80
        // decodes to 0, which is below 0x80, and fails as overlong; ED A0 80 decodes to 0xD800 and
        // fails as a surrogate.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> convertToUtf8(std::string_view bytes, const char* from,
                                         std::string* why) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        *why = std::string("this system cannot convert from ") + from;
        return std::nullopt;
    }
    std::string out;
    // iconv takes a non-const input pointer and advances it, so the view is copied into a buffer
    // it can move through.
    std::string in(bytes);
    char* inp = in.data();
    size_t inLeft = in.size();
    char buf[4096];
    while (inLeft > 0) {
        char* outp = buf;
        size_t outLeft = sizeof buf;
        const size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        out.append(buf, static_cast<size_t>(outp - buf));
        // E2BIG only means buf filled up, so what was converted is appended and the loop goes on
        // from where iconv stopped. Any other error leaves inLeft at the bad byte, so in.size() -
        // inLeft is that byte's offset.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            *why =
                std::string("not valid ") + from + " at byte " + std::to_string(in.size() - inLeft);
            iconv_close(cd);
            return std::nullopt;
        }
    }
    iconv_close(cd);
    return out;
}

std::optional<std::string> toUtf8(std::string_view bytes, std::string_view fallback,
                                  std::string* why) {
    // why may be null; errors then go to a local string and are dropped.
    std::string ignored;
    if (!why) {
        why = &ignored;
    }
    // A UTF-8 mark is stripped, and the rest must pass the strict check; the fallback is not tried
    // in that case.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        if (!validUtf8(bytes)) {
            *why = "not valid UTF-8 after its byte-order mark";
            return std::nullopt;
        }
        return std::string(bytes);
    }
    if (bytes.starts_with("\xFF\xFE")) {
        return convertToUtf8(bytes.substr(2), "UTF-16LE", why);
    }
    if (bytes.starts_with("\xFE\xFF")) {
        return convertToUtf8(bytes.substr(2), "UTF-16BE", why);
    }
    // UTF-16LE without a mark: ASCII text has a zero in every odd byte.
    if (bytes.size() >= 4 && bytes.size() % 2 == 0 && bytes[1] == '\0' && bytes[3] == '\0' &&
        bytes[0] != '\0') {
        // For example, the bytes 41 00 42 00 (even length, zeros at offsets 1 and 3, nonzero at 0)
        // are read as "AB".
        return convertToUtf8(bytes, "UTF-16LE", why);
    }
    // Only text that fails the UTF-8 check reaches the fallback, so plain ASCII is never
    // converted.
    if (validUtf8(bytes)) {
        return std::string(bytes);
    }
    if (fallback.empty()) {
        *why = "not valid UTF-8 (save it as UTF-8, or name its encoding)";
        return std::nullopt;
    }
    // The fallback name is copied to get the NUL-terminated string that iconv_open needs.
    return convertToUtf8(bytes, std::string(fallback).c_str(), why);
}

CsvDocument parseCsv(std::string_view text) {
    CsvDocument doc;
    // Only the mark is dropped here; parseCsv does no decoding of its own.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    // The delimiter: the first ',', ';' or tab outside quotes.
    {
        bool quoted = false;
        // The scan runs over the whole text until the first hit and flips on every quote, so in
        // "x,y";z the comma is inside quotes and ';' wins; with no hit the default ',' stays.
        for (char c : text) {
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ',' || c == ';' || c == '\t')) {
                doc.delimiter = c;
                break;
            }
        }
    }
    uint32_t line = 1;
    uint32_t column = 1;
    size_t i = 0;
    CsvRow row;
    // A row holding one empty field is a blank line (or a lone "") and is dropped. The row is
    // reset either way, so the next field starts a new row and sets its line.
    auto endRow = [&] {
        const bool blank = row.fields.size() == 1 && row.fields[0].text.empty();
        if (!row.fields.empty() && !blank) {
            doc.rows.push_back(std::move(row));
        }
        row = CsvRow{};
    };
    // The <= lets the loop run once more at the very end, so a trailing delimiter yields a final
    // empty field: "a," gives "a" and "". Empty text, or text ending in a line break, ends with
    // one empty field, which endRow drops as blank.
    while (i <= text.size()) {
        if (row.fields.empty()) {
            row.line = line;
        }
        CsvField f;
        f.line = line;
        f.column = column;
        if (i < text.size() && text[i] == '"') {
            ++i;
            ++column;
            // Quoted text is kept as written, line breaks included, and "" becomes one quote. The
            // column advances on every byte that is not a continuation byte, and a newline moves
            // to the next line at column 1.
            for (;;) {
                if (i >= text.size()) {
                    doc.problem =
                        CsvProblem{f.line, f.column, "a quoted field has no closing quote"};
                    return doc;
                }
                const char c = text[i];
                if (c == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        f.text += '"';
                        i += 2;
                        column += 2;
                        continue;
                    }
                    ++i;
                    ++column;
                    break;
                }
                if (c == '\n') {
                    ++line;
                    column = 1;
                } else if (!isContinuation(static_cast<unsigned char>(c))) {
                    ++column;
                }
                f.text += c;
                ++i;
            }
            // After the closing quote: a delimiter, the end of the line or of the text.
            while (i < text.size() && (text[i] == ' ' || text[i] == '\r') &&
                   !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
                // Spaces and a lone CR after the closing quote are skipped, but a CR that precedes
                // LF is left for the line-break handling below.
                ++i;
                ++column;
            }
            if (i < text.size() && text[i] != doc.delimiter && text[i] != '\n' && text[i] != '\r') {
                doc.problem = CsvProblem{line, column,
                                         "text after a quoted field's closing quote (a quote "
                                         "inside a field is written \"\")"};
                return doc;
            }
        } else {
            // An unquoted field ends only at the delimiter or LF, so the CR of a CRLF is read into
            // it and removed just below; quotes in the middle are plain text.
            while (i < text.size() && text[i] != doc.delimiter && text[i] != '\n') {
                if (!isContinuation(static_cast<unsigned char>(text[i]))) {
                    ++column;
                }
                f.text += text[i];
                ++i;
            }
            if (!f.text.empty() && f.text.back() == '\r') {
                f.text.pop_back();
            }
            // Spreadsheets pad cells with spaces now and then.
            const auto first = f.text.find_first_not_of(" \t");
            // Trims spaces and tabs at both ends; a field made only of blanks becomes empty.
            f.text = first == std::string::npos
                         ? std::string()
                         : f.text.substr(first, f.text.find_last_not_of(" \t") - first + 1);
        }
        row.fields.push_back(std::move(f));
        // Skips the CR of a CRLF after a quoted field; after this, text[i] is the end of the text,
        // the delimiter or LF.
        if (i < text.size() && text[i] == '\r') {
            ++i;
        }
        if (i >= text.size()) {
            endRow();
            break;
        }
        // After a delimiter, the next field continues the same row.
        if (text[i] == doc.delimiter) {
            ++i;
            ++column;
            continue;
        }
        // A line break.
        ++i;
        ++line;
        column = 1;
        endRow();
    }
    return doc;
}

std::string csvField(std::string_view text, char delimiter) {
    // Any of the delimiters, whichever the file uses: the first line decides
    // a file's delimiter, and a field must not turn the file into another.
    (void)delimiter;
    // Quotes a field that holds any of the three delimiters, a quote or a line break, that starts
    // or ends with a blank, or that starts with the UTF-8 mark; quotes inside are doubled, so a"b
    // becomes "a""b".
    const auto edge = [](char c) { return c == ' ' || c == '\t'; };
    const bool quote = text.find_first_of("\"\r\n,;\t") != std::string_view::npos ||
                       (!text.empty() && (edge(text.front()) || edge(text.back()))) ||
                       text.starts_with("\xEF\xBB\xBF");  // not taken for a byte-order mark
    if (!quote) {
        return std::string(text);
    }
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace fxgate
