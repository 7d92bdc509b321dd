// The ring of the last 500 log lines that the dashboard shows. The process
// logger writes every record into it; readers get copies, oldest first.
// Thread-safe: one lock of its own is taken by every write and read.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quorvex::app {

struct LogEntry {
  std::string Time;     // local time of day of the write, "15:04:05"
  std::string Message;  // one trimmed line of a log record

  bool operator==(const LogEntry&) const = default;
};

class LogBuffer {
 public:
  static constexpr size_t kSize = 500;

  // All slots are allocated here; writes fill them in place.
  LogBuffer();

  // Stores each non-blank line of one log record, trimmed, stamped with the
  // same time. Returns the whole length: the ring never refuses a record.
  size_t Write(std::string_view record);

  // Oldest first; nullopt while nothing is stored.
  std::optional<std::vector<LogEntry>> Entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
  size_t position_ = 0;  // next slot to write
  size_t count_ = 0;     // slots in use
};

// A list of {"time","message"} objects; null for no list.
void WriteJSON(platform::json::Writer& w, const std::optional<std::vector<LogEntry>>& entries);

}  // namespace quorvex::app
