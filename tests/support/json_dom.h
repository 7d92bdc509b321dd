// Parses JSON into a nlohmann::json tree for tests that need a whole
// document; the program itself reads JSON with platform/json.h only. Never
// throws; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/error.h"

namespace quorvex::testsupport {

// The tree of exactly one JSON value (blanks around it allowed); invalid
// text is an error naming the first fault.
platform::Result<nlohmann::json> ParseDom(std::string_view text);

}  // namespace quorvex::testsupport
