#include "platform/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace quorvex::platform {
namespace {

std::mutex& Mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

LogWriter& Writer() {
  static LogWriter* w = new LogWriter();
  return *w;
}

}  // namespace

void WriteToStderr(std::string_view entry) {
  while (!entry.empty()) {
    ssize_t n = ::write(STDERR_FILENO, entry.data(), entry.size());
    if (n <= 0) return;
    entry.remove_prefix(static_cast<size_t>(n));
  }
}

void SetLogWriter(LogWriter writer) {
  std::lock_guard lk(Mu());
  Writer() = std::move(writer);
}

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void LogLine(std::string_view message) {
  std::string entry = LogPrefix(std::time(nullptr));
  entry.append(message);
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard lk(Mu());
  if (Writer()) {
    Writer()(entry);
  } else {
    WriteToStderr(entry);
  }
}

}  // namespace quorvex::platform
