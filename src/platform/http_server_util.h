// Text helpers of the HTTP server (reason phrases, percent-decoding, header
// tokens), shared by its source files only. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::platform::http::detail {

// The standard reason phrase of a status code; "" for an unknown code.
std::string_view StatusText(int code);

// Decodes %XX escapes (and "+" as a blank when plus_as_space); nullopt when
// a "%" is not followed by two hex digits.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

// A decimal length with nothing around it; nullopt otherwise.
std::optional<uint64_t> ParseLength(std::string_view v);

// True when a comma-separated header value lists token (case-insensitive).
bool HasToken(std::string_view value, std::string_view token);

}  // namespace quorvex::platform::http::detail
