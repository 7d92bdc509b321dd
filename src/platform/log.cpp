#include "platform/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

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

// The code point of a UTF-8 sequence at text[i] that a terminal or a
// viewer of the log ring would act on: a C1 control (U+0080-U+009F, among
// them the 8-bit CSI U+009B and the line break U+0085) or the line and
// paragraph separators U+2028 and U+2029. 0 for anything else.
char32_t breakingRune(std::string_view text, size_t i, size_t* len) {
  auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
  if (at(i) == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) {
    *len = 2;
    return at(i + 1);
  }
  if (at(i) == 0xe2 && at(i + 1) == 0x80 && (at(i + 2) == 0xa8 || at(i + 2) == 0xa9)) {
    *len = 3;
    return 0x2000 | (at(i + 2) - 0x80);
  }
  return 0;
}

// Control characters as visible escapes, so that no text inside an entry can
// end the line or move the cursor: every entry stays one line on a terminal
// and one line in the dashboard's ring, whatever a peer sent.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xc2 || c == 0xe2) {
      size_t len = 0;
      if (char32_t r = breakingRune(text, i, &len)) {
        out.append(text.substr(plain, i - plain));
        out.append(fmt::format("\\u{:04x}", static_cast<uint32_t>(r)));
        i += len - 1;
        plain = i + 1;
      }
      continue;
    }
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(plain));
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
  // The one line feed that ends an entry is the logger's own; any other is
  // written as an escape.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string entry = LogPrefix(std::time(nullptr));
  entry.reserve(entry.size() + message.size() + 1);
  appendEscaped(entry, message);
  entry.push_back('\n');
  std::lock_guard lk(Mu());
  if (Writer()) {
    Writer()(entry);
  } else {
    WriteToStderr(entry);
  }
}

}  // namespace quorvex::platform
