// Opt-in diagnostic lines of the network roles, gated by one process-wide
// level read once from QUORVEX_DEBUG. The level is set before any thread
// starts and only read afterwards; every function here is thread-safe.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log.h"

namespace quorvex::debug {

namespace detail {
// Relaxed loads: the level is written before any reader thread exists.
extern std::atomic<int64_t> level;
}  // namespace detail

// Reads QUORVEX_DEBUG and sets the level; only the first call does anything.
// Called at start-up, before the command line is parsed.
void initLevel();

// The level a QUORVEX_DEBUG value selects: a decimal above 0 is taken as it
// is; "true", "yes" and "1" give 1; anything else gives 0.
int64_t ParseLevel(std::string_view value);

inline int64_t Level() { return detail::level.load(std::memory_order_relaxed); }
// Summaries, tagged lines and the banner.
inline bool Enabled() { return Level() >= 1; }
// Whole payloads in addition.
inline bool Bodies() { return Level() >= 2; }

// "[DEBUG] <tag>: <message>"; formats nothing below level 1.
template <class... Args>
void Logf(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled()) return;
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), "[DEBUG] {}: ", tag);
  fmt::format_to(std::back_inserter(buf), format, std::forward<Args>(args)...);
  platform::LogLine(std::string_view(buf.data(), buf.size()));
}

// "[DEBUG] <tag>: <label> (<n> bytes):\n" followed by the body, as one log
// entry (so one line: the logger escapes its line feeds); nothing below
// level 2.
void LogBody(std::string_view tag, std::string_view label, std::string_view body);

// The start-up lines telling that debug output is on; nothing at level 0.
void PrintStartupBanner();

// One-line summary of an Anthropic Messages request body; never fails.
std::string SummarizeAnthropicRequest(std::string_view body);

// One-line summary of an Ollama chat request from its parts; tools is the
// raw JSON of the tool list.
std::string SummarizeOllamaRequest(std::string_view model, int64_t message_count,
                                   std::string_view tools, std::optional<bool> think);

// For tests only: replaces the level (initLevel keeps its once-only flag).
void SetLevelForTest(int64_t level);

}  // namespace quorvex::debug
