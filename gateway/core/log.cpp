/*
 * Builds each log line in full and writes it to stderr with one fwrite under a mutex, so lines
 * from several threads never interleave. The level threshold is an atomic read without the lock.
 * The line's prefix is chosen by whether JOURNAL_STREAM was set on the first check.
 */
#include "core/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace fxgate {
namespace {

std::atomic<int> gLevel{static_cast<int>(LogLevel::kInfo)};
std::mutex gMutex;

bool underJournal() {
    // Read once, on the first call; a later change to the environment is not seen.
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kError:
            return "error";
        case LogLevel::kWarning:
            return "warning";
        case LogLevel::kNotice:
            return "notice";
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kDebug:
            return "debug";
    }
    // Reached only by a value outside the enum, which falls back to "info".
    return "info";
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const std::time_t secs = system_clock::to_time_t(t);
    // to_time_t keeps whole seconds, so the milliseconds are taken apart, modulo 1000.
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

void setLogLevel(LogLevel level) {
    gLevel = static_cast<int>(level);
}

bool logEnabled(LogLevel level) {
    // A lower number is more severe: at info (6), debug (7) is dropped and notice (5) passes.
    return static_cast<int>(level) <= gLevel.load();
}

void log(LogLevel level, std::string_view message) {
    if (!logEnabled(level)) {
        return;
    }
    std::string line;
    if (underJournal()) {
        // The level's number is the priority, e.g. a warning starts "<4>fxgate: ".
        line = "<" + std::to_string(static_cast<int>(level)) + ">fxgate: ";
    } else {
        line = isoTime(std::chrono::system_clock::now()) + " fxgate " +
               std::string(logLevelName(level)) + ": ";
    }
    line.append(message);
    line.push_back('\n');
    // The line is built before locking, so the lock covers only the write.
    std::lock_guard lock(gMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace fxgate
