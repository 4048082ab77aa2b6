// Makes fxgate.toml(5) from its template: each line `.\" @keys SECTION@`
// becomes the rows of SECTION in configKeys() ("file" for the top level).
//   fxgate_config_reference TEMPLATE OUTPUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/config_reference.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fxgate_config_reference TEMPLATE OUTPUT\n";
        // 64 is the sysexits usage-error code; other failures exit with 1.
        return 64;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "fxgate_config_reference: cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string marker = ".\\\" @keys ";
    std::ostringstream out;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // rfind at position 0 is a prefix test. Lines without the marker are copied through
        // unchanged.
        if (line.rfind(marker, 0) != 0) {
            out << line << "\n";
            continue;
        }
        // For example, `.\" @keys plc.tag@` gives section "plc.tag". If there is no closing '@',
        // end is npos, and the line is reported as an error.
        const size_t end = line.find('@', marker.size());
        std::string section = line.substr(marker.size(), end - marker.size());
        section = section == "file" ? "" : section;
        const std::string rows = fxgate::configKeysRoff(section);
        if (end == std::string::npos || rows.empty()) {
            std::cerr << argv[1] << ":" << lineNo << ": no keys for '" << section << "'\n";
            return 1;
        }
        out << rows;
    }
    // The output is opened only after the whole template has been processed, so an error in the
    // template leaves no output file written.
    std::ofstream file(argv[2]);
    file << out.str();
    if (!file.flush()) {
        std::cerr << "fxgate_config_reference: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
