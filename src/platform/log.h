// The process-wide line logger. Every entry is "2006/01/02 15:04:05 " (local
// time) + message + one line feed, written whole by one call of the current
// writer (standard error unless replaced). An entry is always one line:
// control characters inside the message (line feeds included) are written as
// escapes ("\n", "\r", "\t", "\x1b"), and so are the C1 controls and the
// line and paragraph separators ("\u009b", "\u2028"). Thread-safe.
#pragma once

#include <fmt/core.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvex::platform {

// Receives whole entries, prefix and final line feed included. Called under
// the logger's lock, so entries never interleave; it must not log itself.
using LogWriter = std::function<void(std::string_view entry)>;

// Replaces the writer; an empty function restores standard error.
void SetLogWriter(LogWriter writer);
// The default writer.
void WriteToStderr(std::string_view entry);

// Logs message as it is: outside text is never a format string.
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The entry prefix for a given time (exposed for tests and the log ring).
std::string LogPrefix(std::time_t t);

}  // namespace quorvex::platform
