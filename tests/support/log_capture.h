// Collects the process-wide logger's entries, without their time prefix and
// final line feed, for the lifetime of the object. Thread-safe: the logging
// threads add while the test reads.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace quorvex::testsupport {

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

  std::vector<std::string> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Every entry followed by a line feed.
  std::string text() const {
    std::string out;
    for (const auto& e : entries()) out.append(e).push_back('\n');
    return out;
  }
  // True when one whole entry equals line.
  bool HasLine(std::string_view line) const {
    auto all = entries();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool Has(std::string_view part) const { return text().find(part) != std::string::npos; }
  size_t Count(std::string_view part) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + part.size())) ++n;
    return n;
  }
  // Polls until part was logged; the bound only keeps a broken test from hanging.
  bool WaitFor(std::string_view part, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      if (Has(part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Has(part);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace quorvex::testsupport
