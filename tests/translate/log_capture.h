// Collects the process-wide logger's entries, without their time prefix and
// final line feed, for the lifetime of the object.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace quorvex::testing {

class LogCapture {
 public:
  LogCapture() {
    platform::SetLogWriter([this](std::string_view entry) {
      // "2006/01/02 15:04:05 " is 20 bytes.
      entry.remove_prefix(std::min<size_t>(20, entry.size()));
      if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
      std::lock_guard lk(mu_);
      entries_.emplace_back(entry);
    });
  }
  ~LogCapture() { platform::SetLogWriter({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace quorvex::testing
