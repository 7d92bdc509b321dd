// Re-indents JSON text for files people read: the compact form from the
// writer becomes one member or element per line. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvex::benchmark {

// Appends an indented form of the JSON value in src to out: each member and
// element on a new line starting with prefix and one indent per level, ": "
// after keys, empty objects and arrays kept as {} and []. Blanks between
// tokens are dropped, leading ones too; trailing ones are kept. The first
// line gets neither prefix nor indent. Fails (out untouched) when src is not
// one JSON value.
platform::Status Indent(std::string_view src, std::string_view prefix, std::string_view indent, std::string& out);

}  // namespace quorvex::benchmark
