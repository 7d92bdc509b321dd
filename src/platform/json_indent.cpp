/*
 * Re-lays out one JSON value with a line break and indentation after each opening bracket and
 * comma, scanning byte by byte and tracking nesting depth. An opening bracket puts off its line
 * break until the next token shows whether the container is empty, so {} and [] stay unbroken. The
 * result is built in a local string and appended to out only at the end.
 */
#include "platform/json.h"

namespace quorvex::platform::json {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

}  // namespace

Status Indent(std::string_view src, std::string_view prefix, std::string_view indent, std::string& out) {
  // Checking validity first keeps out untouched on failure and lets the scan below assume every
  // string closes and every bracket is matched.
  if (!Valid(src)) return Fail("invalid JSON");

  size_t end = src.size();
  while (end > 0 && isBlank(src[end - 1])) --end;
  std::string res;
  res.reserve(src.size() * 2);
  int depth = 0;
  // Set after an opening bracket until we know whether the container is empty.
  bool open = false;
  size_t i = 0;
  while (i < end && isBlank(src[i])) ++i;
  for (; i < end; ++i) {
    const char c = src[i];
    if (isBlank(c)) continue;
    if (open && c != '}' && c != ']') {
      newline(res, prefix, indent, depth);
      open = false;
    }
    switch (c) {
      case '"': {
        // Strings are copied verbatim; stepping two bytes at a backslash stops an escaped quote
        // from ending the string.
        const size_t start = i++;
        while (src[i] != '"') i += src[i] == '\\' ? 2 : 1;
        res.append(src.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        res.push_back(c);
        ++depth;
        open = true;
        break;
      case '}':
      case ']':
        --depth;
        if (open) {
          open = false;
        } else {
          newline(res, prefix, indent, depth);
        }
        res.push_back(c);
        break;
      case ',':
        res.push_back(c);
        newline(res, prefix, indent, depth);
        break;
      case ':':
        res.append(": ");
        break;
      default:
        res.push_back(c);
    }
  }
  // The trailing blanks left out of the scan are appended unchanged.
  res.append(src.substr(end));
  out.append(res);
  return {};
}

}  // namespace quorvex::platform::json
