// The local Ollama server's model store: list, test for, pull (with progress)
// and ensure a model. No shared state: each call has its own request, and the
// progress callback runs on the caller's thread, once per line, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::ollama {

// (status text, completed bytes, total bytes); 0 and 0 for status-only lines.
using ProgressFunc = std::function<void(const std::string& status, int64_t completed, int64_t total)>;

// The model names of base + "/api/tags", in the server's order.
platform::Result<std::vector<std::string>> ListModels(std::string_view base,
                                                      const platform::Context& ctx = platform::Context());

// True when the server lists the model; "llama3" and "llama3:latest" count
// as the same name, nothing else is folded.
platform::Result<bool> HasModel(std::string_view base, std::string_view model,
                                const platform::Context& ctx = platform::Context());

// Pulls the model through base + "/api/pull", reporting progress as the
// answer streams. A line carrying "error" ends it with "pull failed: <text>";
// lines that are not JSON are skipped; an answer that simply ends succeeds.
platform::Status PullModel(std::string_view base, std::string_view model, const ProgressFunc& progress = nullptr,
                           const platform::Context& ctx = platform::Context());

// Pulls the model unless the server already has it.
platform::Status EnsureModel(std::string_view base, std::string_view model, const ProgressFunc& progress = nullptr,
                             const platform::Context& ctx = platform::Context());

}  // namespace quorvex::ollama
