// Text forms that log lines, errors and the settings file share: a quoted
// string with backslash escapes, plain forms of lists, durations and reals.
#pragma once

#include <chrono>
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
// A real with the shortest form that reads back, exponent from 1e21 or below
// 1e-4 ("%v" of a real: 1.5, 2, 1e+21, 1e-05).
std::string FormatReal(double v);
// A real with one decimal ("%.1f").
std::string FormatReal1(double v);
// A duration as "1m0s", "1.5s", "300ms", "2h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quorvex::platform
