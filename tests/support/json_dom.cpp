#include "support/json_dom.h"

#include <string>

#include "platform/json.h"

namespace quorvex::testsupport {
namespace {

namespace json = platform::json;

// Rewrites every string literal of valid JSON through a decode and an
// encode: invalid UTF-8 and lone surrogate escapes, which nlohmann
// refuses and the rest of this layer reads as U+FFFD, become U+FFFD.
std::string sanitizeStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + 1;
    while (text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    auto s = json::DecodeString(text.substr(i, j + 1 - i));
    json::AppendString(out, s ? *s : std::string());
    i = j + 1;
  }
  return out;
}

}  // namespace

platform::Result<nlohmann::json> ParseDom(std::string_view text) {
  // Our own scanner names the fault, with the same texts as every other
  // reader here.
  std::string compact;
  if (auto st = json::Compact(text, compact); !st) return platform::Fail(st.error());
  try {
    auto doc = nlohmann::json::parse(compact, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_discarded()) return doc;
    std::string sane = sanitizeStrings(compact);
    doc = nlohmann::json::parse(sane, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_discarded()) return doc;
    // Valid JSON that still does not load: a number beyond a double. Rare
    // enough to parse once more for nlohmann's own words.
    nlohmann::json discarded = nlohmann::json::parse(sane);
    return platform::Fail("json: cannot load document");
  } catch (const std::exception& e) {
    return platform::Fail(std::string("json: ") + e.what());
  }
}

}  // namespace quorvex::testsupport
