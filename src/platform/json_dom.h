// Parses JSON into a nlohmann::json tree for readers that need a whole
// document. Kept apart from json.h so that only its users pay for the heavy
// header. Never throws; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/error.h"

namespace quorvex::platform::json {

// The tree of exactly one JSON value (blanks around it allowed); invalid
// text is an error naming the first fault.
Result<nlohmann::json> ParseDom(std::string_view text);

}  // namespace quorvex::platform::json
