// Byte-string helpers for protocol text: ASCII case folding and the checks
// that keep control bytes out of request lines and headers. Plain functions
// on values; safe from any thread. Only ASCII letters fold: these compare
// names that protocols define in ASCII, and the locale never enters.
#pragma once

#include <string>
#include <string_view>

namespace quorvex::platform {

constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// s with A-Z turned into a-z; every other byte as it was.
std::string ToLowerASCII(std::string_view s);
void ToLowerASCIIInPlace(std::string& s);

// a and b equal when A-Z and a-z count as the same.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s starts with prefix, in that sense.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// True when s holds a C0 control byte (below 0x20) or DEL.
bool HasControlByte(std::string_view s);

}  // namespace quorvex::platform
