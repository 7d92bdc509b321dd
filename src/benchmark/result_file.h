// The stored benchmark result, ~/.quorvex/benchmark.json, and the JSON form
// of a result. The file holds the last result saved; each save replaces it
// whole. No locks: concurrent savers of one file race, the last one wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "benchmark/benchmark.h"
#include "platform/error.h"
#include "platform/json.h"

namespace quorvex::benchmark {

// $HOME/.quorvex/benchmark.json; fails when HOME is not set.
platform::Result<std::string> ResultPath();

// Writes the result file (mode 0600 in a 0700 directory), atomically.
platform::Status SaveResult(const Result& result);
// Reads the result file, only when it is a regular file of at most
// kMaxResultFile bytes (a FIFO never holds the open). Neither the version nor
// any field is checked: unknown keys are ignored, missing ones stay 0 or
// empty.
platform::Result<Result> LoadResult();
// The stored result for a caller that goes on without one: none for a
// missing file (or no HOME), and none with one warning in the log for a
// file that does not load.
std::optional<Result> StoredResult();
// The result file exists (its content is not read).
bool HasResult();
// A stored result loads and names exactly this model (no tag normalising).
bool HasResultForModel(std::string_view model);

// The result as one compact JSON value, keys in field order, empty optional
// keys left out (the file's content before indenting; the dashboard sends it).
void WriteResult(platform::json::Writer& w, const Result& result);
// The file's content: the result indented by two blanks, no final line feed.
platform::Result<std::string> EncodeResult(const Result& result);
platform::Result<Result> DecodeResult(std::string_view text);

}  // namespace quorvex::benchmark
