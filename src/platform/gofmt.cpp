/*
 * Go-style text forms. DecodeRune reads one strictly checked UTF-8 rune and AppendRune writes one
 * back. Quote walks a string with DecodeRune, escapes each rune through appendEscapedRune, and
 * shows each undecodable byte as \xNN. AppendFloat lays out its plain and exponent forms from the
 * shortest scientific text of std::to_chars, and FormatReal uses its 'g' choice. FormatDuration
 * fills a stack buffer from its end with fmtFrac and fmtInt, so the unit goes in first, then the
 * fraction, then the integer digits.
 */
#include "platform/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace quorvex::platform {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Writes exactly `digits` hex digits, most significant first, zero-padded; bits above them are
// dropped. 0x7F with 2 gives "7f", and 0xA0 with 4 gives "00a0".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r) {
  // The quote and the backslash are printable, so they must be caught before the IsPrint test or
  // they would pass through unescaped.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// fmtFrac and fmtInt of a duration, written backwards from the end of buf.
char* fmtFrac(char* w, uint64_t* v, int prec) {
  // Takes the prec lowest digits off *v and leaves the integer part in it. Trailing zeros are
  // skipped, and there is no dot when every digit is zero. For 1500000000 with prec 9 this writes
  // ".5" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* fmtInt(char* w, uint64_t v) {
  // The loop below writes nothing for zero, so zero gets its digit here.
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  // C0 and C1 would only start overlong two-byte forms, and F5 to FF start no sequence; they fall
  // to the last return. Width 1 lets the caller step over just the bad byte.
  if (c >= 0xC2 && c <= 0xDF) {
    if (s.size() >= 2 && cont(b(1))) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range rules out overlong forms (E0) and surrogates (ED).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (s.size() >= 3 && b(1) >= lo && b(1) <= hi && cont(b(2))) {
      return {static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
    }
    return {kRuneError, 1};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // For F0 the second byte must be from 0x90 (no overlong forms); for F4 it must be at most
    // 0x8F, which caps the rune at U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (s.size() >= 4 && b(1) >= lo && b(1) <= hi && cont(b(2)) && cont(b(3))) {
      return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                    (b(3) & 0x3F)),
              4};
    }
    return {kRuneError, 1};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // U+FFFD then takes the three-byte branch below.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  char buf[4];
  size_t n;
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // A genuine U+FFFD in the input decodes with width 3 and is kept as a rune; only the width-1
    // error is a bad byte. Since s is not empty here, the width is never 0 and the loop always
    // advances.
    if (d.width == 1 && d.rune == kRuneError) {
      // A byte that starts no valid sequence is shown as it is.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

void AppendFloat(std::string& out, double v, char fmt) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest digits that read back, from the scientific form
  // "-d.ddde+XX"; the layout is done here because a fixed-notation
  // conversion would print the exact binary value of large integers
  // instead of the shortest digits padded with zeros.
  char sci[32];
  // Shortest round-trip digits with an exponent of at least two digits, such as "1.234567e+06";
  // text[epos + 1] is the exponent's sign.
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  bool neg = text.front() == '-';
  if (neg) text.remove_prefix(1);
  size_t epos = text.find('e');
  std::string_view mant = text.substr(0, epos);
  int exp10 = 0;
  for (char c : text.substr(epos + 2)) exp10 = exp10 * 10 + (c - '0');
  if (text[epos + 1] == '-') exp10 = -exp10;
  char digits[24];
  int nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // 0 and -0 both come out as "0e+00"; -0 prints "-0" in the plain form because the sign is pushed
  // first.
  bool zero = nd == 1 && digits[0] == '0';
  int dp = exp10 + 1;  // digits before the decimal point

  bool eform = fmt == 'e';
  // 'g' picks the exponent form as %g does: 1e-05 (exp10 -5) and 1e+06 (exp10 6) use it, 0.0001
  // and 123456 do not. 'f' never does.
  if (fmt == 'g') eform = !zero && (exp10 < -4 || exp10 >= 6);
  if (neg) out.push_back('-');
  if (eform) {
    out.append(text);
    return;
  }
  if (zero) {
    out.push_back('0');
    return;
  }
  // With digits "15": exp10 -3 gives dp -2 and "0.0015"; exp10 3 gives dp 4 and "1500"; exp10 0
  // gives dp 1 and "1.5".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, static_cast<size_t>(nd));
  } else if (dp >= nd) {
    out.append(digits, static_cast<size_t>(nd));
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits + dp, static_cast<size_t>(nd - dp));
  }
}

std::string FormatReal(double v) {
  std::string out;
  AppendFloat(out, v, 'g');
  return out;
}

std::string FormatReal1(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits; with a sign, a point and one decimal it fits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  // The longest result, for the most negative value ("-2562047h47m16.854775808s", 25 bytes), fits.
  char* end = buf + sizeof buf;
  char* w = end;
  int64_t n = d.count();
  bool neg = n < 0;
  // Two's complement negation keeps the most negative value right.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    // Below a second the unit shrinks so the value keeps its digits: 1.2ms.
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < kMicro) {
      prec = 0;
      *--w = 'n';
    } else if (u < kMilli) {
      // For 1500 ns, three fraction digits give ".5", and the 1 left in u gives "1.5µs".
      prec = 3;
      w -= 2;
      w[0] = '\xC2';  // U+00B5 micro sign
      w[1] = '\xB5';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = fmtFrac(w, &u, prec);
    w = fmtInt(w, u);
  } else {
    *--w = 's';
    // From a second on, the fraction is in nanoseconds, then seconds mod 60, then minutes mod 60
    // and unbounded hours. For 60 s: no fraction, "0s", then "1m", giving "1m0s".
    w = fmtFrac(w, &u, 9);
    w = fmtInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = fmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = fmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace quorvex::platform
