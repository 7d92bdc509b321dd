// Text forms that log lines, errors and the settings file share: a quoted
// string with backslash escapes, plain forms of lists, durations and reals.
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::platform {

// The text in double quotes; the quote, the backslash and non-printable
// characters escaped (\a \b \f \n \r \t \v, else \xNN for bytes below 0x80
// and invalid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable runes).
// Printable means a letter, mark, number, punctuation or symbol, or the
// ASCII blank; other spaces (U+00A0) and format characters are escaped.
std::string Quote(std::string_view s);
// True when the rune is printable in the sense of Quote().
bool IsPrint(char32_t r);

// "[a b c]".
std::string FormatList(const std::vector<std::string>& items);
// A real with the shortest form that reads back ("%v" of a real): an
// exponent below 1e-4 or from 1e6 on, as "%g" does (1.5, 2, 123456, 1e+06,
// 1.234567e+06, 1e+21, 1e-05); NaN, +Inf, -Inf.
std::string FormatReal(double v);
// A real with one decimal ("%.1f").
std::string FormatReal1(double v);
// Appends v in the shortest form that reads back: fmt 'e' (-1.5e+07), 'f'
// (no exponent) or 'g' (as FormatReal); NaN, +Inf, -Inf as such.
void AppendFloat(std::string& out, double v, char fmt);
// A duration as "1m0s", "1.5s", "300ms", "2h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// One rune of UTF-8 from the start of s and its width in bytes; an invalid
// or cut-off sequence (overlong forms and surrogates included) gives U+FFFD
// with width 1, an empty s U+FFFD with width 0.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);
// Appends r as UTF-8; a surrogate or a value past U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace quorvex::platform
