// The scan subcommand's options on the command line.
#pragma once

#include <CLI/CLI.hpp>

#include "scan.h"

namespace zelfx {

// Adds `scan` and its options to the app.
CLI::App* addScanCommand(CLI::App& app, ScanOptions& s);
// The scan's options once parsed: the global --protocol narrows the scan to
// that protocol only when it was given.
ScanOptions scanProtocols(const CLI::App& app, const GlobalOptions& g, ScanOptions s);

}  // namespace zelfx
