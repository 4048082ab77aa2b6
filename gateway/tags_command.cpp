/*
 * Runs the "tags" command, which has two subcommands. "export" loads a configuration and writes
 * one PLC's tags as CSV through tagsCsv. "comments" reads a device-comment export as raw bytes,
 * converts it with importDeviceComments and writes a name,device,type,description CSV. Both send
 * their text through writeOut, to standard output or to a file, and the exit status is 0 on
 * success, 2 for unreadable or bad input or a failed write, and 64 for bad usage.
 */
#include "tags_command.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/device_comments.h"
#include "core/tags_csv.h"

namespace fxgate {

namespace {

// Writes to standard output when no output is named or it is "-". Otherwise returns 2 if either
// the temporary cannot be written or the rename fails, and 0 once the target has been replaced.
int writeOut(const std::string& out, const std::string& text) {
    if (out.empty() || out == "-") {
        std::cout << text;
        return 0;
    }
    // A temporary file renamed over the target: a failed write leaves the
    // old file as it was.
    const std::string tmp = out + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f.flush()) {
            std::cerr << "fxgate: cannot write " << tmp << "\n";
            return 2;
        }
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::cerr << "fxgate: cannot rename " << tmp << " to " << out << "\n";
        return 2;
    }
    return 0;
}

}  // namespace

int runTagsCommand(int argc, char** argv, const ConfigHooks& hooks) {
    CLI::App app{"fxgate tags: a plant's tags to and from spreadsheets (CSV)", "fxgate tags"};
    // A count of 1 requires exactly one subcommand, so after parsing either export or comments has
    // run, never both and never neither.
    app.require_subcommand(1);
    std::string file;
    std::string plc;
    std::string out;
    auto* exp =
        app.add_subcommand("export", "Write a PLC's tags as CSV, the columns tags_csv reads");
    exp->add_option("FILE", file, "the configuration (TOML)")->required();
    exp->add_option("PLC", plc, "the PLC's name")->required();
    exp->add_option("-o,--output", out, "the CSV file (default: standard output)");
    std::string encoding = "auto";
    std::string exportFile;
    auto* com = app.add_subcommand(
        "comments", "Turn the programming software's device-comment export into tags CSV");
    com->add_option("EXPORT", exportFile, "the device-comment CSV")->required();
    com->add_option("--encoding", encoding, "auto, utf-8, utf-16 or shift-jis")
        ->capture_default_str();
    com->add_option("-o,--output", out, "the CSV file (default: standard output)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints help or the error and returns 0 for a help request. Every other parse
        // error becomes the usage status 64.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 64;
    }
    if (exp->parsed()) {
        LoadResult r = loadConfig(file, hooks);
        if (!r.config) {
            for (const auto& e : r.errors) {
                std::cerr << e.text() << "\n";
            }
            return 2;
        }
        // findPlc gives an index into plcs, or nothing when no PLC has that name.
        const auto at = r.config->findPlc(plc);
        if (!at) {
            std::string names;
            for (const auto& p : r.config->plcs) {
                // Builds a comma-separated list of every PLC name so the message shows what the
                // file does offer.
                names += (names.empty() ? "" : ", ") + p.name;
            }
            std::cerr << "fxgate: " << file << " has no PLC '" << plc << "' (it has " << names
                      << ")\n";
            return 64;
        }
        return writeOut(out, tagsCsv(r.config->plcs[*at]));
    }
    // Only the comments subcommand gets here, since exactly one subcommand was required and export
    // has already returned.
    std::ifstream in(exportFile, std::ios::binary);
    if (!in) {
        std::cerr << "fxgate: cannot read " << exportFile << "\n";
        return 2;
    }
    // Reads the whole export as bytes, so importDeviceComments sees the raw encoding it is asked
    // to detect or decode.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const CommentImport r = importDeviceComments(bytes.str(), encoding);
    // Every problem is printed with the export's file name, line and column, and any problem stops
    // the command before anything is written.
    for (const CsvProblem& p : r.problems) {
        ConfigError e{exportFile, p.line, p.what, p.column};
        std::cerr << e.text() << "\n";
    }
    if (!r.problems.empty()) {
        return 2;
    }
    // Renamed tags are reported but do not fail the import.
    for (const std::string& note : r.renamed) {
        std::cerr << exportFile << ": renamed: " << note << "\n";
    }
    std::string csv = "name,device,type,description\n";
    for (const CommentTag& t : r.tags) {
        // Name and description go through csvField, while device and type are appended as they
        // are.
        csv +=
            csvField(t.name) + "," + t.device + "," + t.type + "," + csvField(t.description) + "\n";
    }
    return writeOut(out, csv);
}

}  // namespace fxgate
