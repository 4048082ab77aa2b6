// fxgate's log: one line per message on stderr, with its level. Under
// systemd (JOURNAL_STREAM set) each line starts with the sd-daemon prefix
// "<N>" that the journal turns into the priority; otherwise with a UTC time
// and the level word.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace fxgate {

enum class LogLevel { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// "error", "warning", "notice", "info", "debug".
std::string_view logLevelName(LogLevel level);

// "2026-12-12T10:00:00.123Z" (UTC, milliseconds): logs and payloads.
std::string isoTime(std::chrono::system_clock::time_point t);

// Messages above `level` are dropped (default: info).
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void log(LogLevel level, std::string_view message);

inline void logError(std::string_view m) {
    log(LogLevel::kError, m);
}
inline void logWarning(std::string_view m) {
    log(LogLevel::kWarning, m);
}
inline void logNotice(std::string_view m) {
    log(LogLevel::kNotice, m);
}
inline void logInfo(std::string_view m) {
    log(LogLevel::kInfo, m);
}
inline void logDebug(std::string_view m) {
    log(LogLevel::kDebug, m);
}

}  // namespace fxgate
