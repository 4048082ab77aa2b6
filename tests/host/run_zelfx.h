// Runs the zelfx program as a user would and keeps what it printed.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"

namespace zelfx::test {

struct Ran {
    int status;
    std::string out;
    std::string err;

    nlohmann::json json() const { return nlohmann::json::parse(out); }
    // The texts of a JSON document's "log", in order.
    std::vector<std::string> logTexts() const {
        std::vector<std::string> texts;
        const auto doc = json();
        for (const auto& entry : doc.at("log")) {
            texts.push_back(entry.at("text"));
        }
        return texts;
    }
};

inline Ran zelfx(const std::vector<std::string>& args, int timeoutMs = 15000) {
    // Built front to back: g++ 12 at -O3 reports a false null dereference
    // for an insert at the front of a vector of strings.
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(ZELFX_CLI);
    for (const std::string& a : args) {
        argv.push_back(a);
    }
    ChildProcess child(argv, true);
    int status = child.wait(timeoutMs);
    return {status, child.out(), child.errors()};
}

}  // namespace zelfx::test
