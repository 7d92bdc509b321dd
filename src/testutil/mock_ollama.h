// A stand-in for the local Ollama server's chat endpoint: every request gets
// the same short streamed reply, so the network roles run without a model.
// Thread-safe: requests are served on threads of their own, sharing nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quorvex::testutil {

struct MockOllama {
  std::string Addr;  // host:port to listen on

  // Serves "/api/chat" on Addr until the listener fails; an address that
  // cannot be bound fails at once. There is no shutdown: it runs until the
  // process ends.
  platform::Status ListenAndServe();

  // The lines of the answer, each without its line feed: five pieces of
  // text, then the final line with the fixed counts and durations.
  static const std::vector<std::string>& AnswerLines();
};

}  // namespace quorvex::testutil
