/*
 * Implements the ASCII folding and control-byte checks by applying LowerASCII and plain byte
 * comparisons to string views.
 */
#include "platform/strings.h"

#include <algorithm>

namespace quorvex::platform {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  ToLowerASCIIInPlace(out);
  return out;
}

void ToLowerASCIIInPlace(std::string& s) {
  for (char& c : s) c = LowerASCII(c);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  // "Content-Type" with prefix "content-" matches; an s shorter than prefix fails before substr.
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // The unsigned cast keeps bytes 0x80 and above from turning negative and passing as controls.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

}  // namespace quorvex::platform
