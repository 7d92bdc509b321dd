#include "platform/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/gofmt.h"
#include "platform/strings.h"

namespace quorvex::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMaxDepth = 10000;
constexpr char kUnexpectedEnd[] = "unexpected end of JSON input";

// What a byte means inside a string literal.
enum ByteClass : uint8_t {
  kPlain,      // copied as it is
  kQuote,      // ends the string
  kBackslash,  // starts an escape
  kControl,    // below 0x20: escaped on output, invalid in input
  kHtml,       // < > &: escaped on output
  kHigh,       // part of a multi-byte UTF-8 sequence
};

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  t['<'] = kHtml;
  t['>'] = kHtml;
  t['&'] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = makeClasses();

inline uint8_t classOf(char c) { return kClass[static_cast<unsigned char>(c)]; }
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int hexValue(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

void appendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
inline bool isLineSeparator(const char* p, const char* end) {
  return end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
}

// The text a syntax error shows for the byte it stopped at.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  AppendRune(utf8, static_cast<unsigned char>(c));
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Decodes the body of a syntactically valid string literal (between the
// quotes): escapes resolved, lone surrogates and invalid UTF-8 as U+FFFD.
void unquoteInto(std::string& out, const char* p, const char* end) {
  out.reserve(out.size() + static_cast<size_t>(end - p));
  while (p < end) {
    const char* run = p;
    while (p < end && classOf(*p) != kBackslash && classOf(*p) != kHigh) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    if (*p == '\\') {
      char e = p[1];
      p += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto u4 = [](const char* q) {
            return static_cast<char32_t>((hexValue(q[0]) << 12) | (hexValue(q[1]) << 8) | (hexValue(q[2]) << 4) |
                                         hexValue(q[3]));
          };
          char32_t r = u4(p);
          p += 4;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // A pair only when a high half is followed by an escaped low
            // half; anything else is one replacement character.
            if (r <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
              char32_t r2 = u4(p + 2);
              if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                p += 6;
              } else {
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          }
          AppendRune(out, r);
          break;
        }
        default: out.push_back(e); break;  // " \ /
      }
      continue;
    }
    DecodedRune d = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    if (d.width == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(p, d.width);
    }
    p += d.width;
  }
}

// A single-pass scanner over one text. It validates JSON with the error
// texts that peers and logs already know ("invalid character 'x' looking
// for beginning of value", ...) and, when out is set, appends the compact
// form (blanks outside strings dropped, < > & U+2028 U+2029 escaped) in
// runs between the bytes it changes.
class Scanner {
 public:
  Scanner(std::string_view text, std::string* out = nullptr)
      : p_(text.data()), end_(text.data() + text.size()), out_(out), flushed_(p_) {}

  const char* pos() const { return p_; }
  bool atEnd() const { return p_ == end_; }
  const std::string& err() const { return err_; }
  // Set by ScanString: the literal had escapes / bytes of 0x80 or more.
  bool escaped() const { return escaped_; }
  bool high() const { return high_; }

  void SkipSpace() {
    if (p_ == end_ || !isSpace(*p_)) return;
    flush();
    while (p_ < end_ && isSpace(*p_)) ++p_;
    flushed_ = p_;
  }

  // Appends what is still pending to out (the end of a value).
  void Flush() { flush(); }

  char Peek() const { return *p_; }
  void Advance() { ++p_; }

  // After an opening brace or bracket: blanks, then either the closing
  // byte (Closed() is then true) or the start of the first element.
  bool OpenContainer(char close) {
    SkipSpace();
    if (p_ == end_) return failEnd();
    closed_ = *p_ == close;
    if (closed_) ++p_;
    return true;
  }
  bool Closed() const { return closed_; }

  // After an element: 1 when a comma leads to another one (blanks after
  // it skipped), 0 at the closing byte, -1 on a fault.
  int NextElement(char close, std::string_view context) {
    SkipSpace();
    if (p_ == end_) {
      failEnd();
      return -1;
    }
    if (*p_ == close) {
      ++p_;
      return 0;
    }
    if (*p_ != ',') {
      failChar(context);
      return -1;
    }
    ++p_;
    SkipSpace();
    if (p_ == end_) {
      failEnd();
      return -1;
    }
    return 1;
  }

  // Blanks and then nothing.
  bool AtTopLevelEnd() {
    SkipSpace();
    if (p_ != end_) return failChar("after top-level value");
    return true;
  }

  // "key" : with p_ at the key's opening quote; leaves p_ after the colon.
  // KeyLength() is then the length of the literal, quotes included.
  bool ScanKeyColon() {
    if (*p_ != '"') return failChar("looking for beginning of object key string");
    const char* begin = p_;
    if (!ScanString()) return false;
    key_length_ = static_cast<size_t>(p_ - begin);
    SkipSpace();
    if (p_ == end_) return failEnd();
    if (*p_ != ':') return failChar("after object key");
    ++p_;
    return true;
  }
  size_t KeyLength() const { return key_length_; }

  // One value; p_ at its first byte (blanks before it allowed).
  bool ScanValue() {
    std::string stack;  // '{' or '[' per open container; SSO up to 15 levels
    for (;;) {
      SkipSpace();
      if (p_ == end_) return failEnd();
      bool closed_value = true;
      switch (*p_) {
        case '{':
          if (stack.size() >= kMaxDepth) return fail("exceeded max depth");
          ++p_;
          SkipSpace();
          if (p_ == end_) return failEnd();
          if (*p_ == '}') {
            ++p_;
            break;
          }
          stack.push_back('{');
          if (!ScanKeyColon()) return false;
          closed_value = false;
          break;
        case '[':
          if (stack.size() >= kMaxDepth) return fail("exceeded max depth");
          ++p_;
          SkipSpace();
          if (p_ == end_) return failEnd();
          if (*p_ == ']') {
            ++p_;
            break;
          }
          stack.push_back('[');
          closed_value = false;
          break;
        case '"':
          if (!ScanString()) return false;
          break;
        case 't':
          if (!scanLiteral("true")) return false;
          break;
        case 'f':
          if (!scanLiteral("false")) return false;
          break;
        case 'n':
          if (!scanLiteral("null")) return false;
          break;
        default:
          if (*p_ == '-' || isDigit(*p_)) {
            if (!scanNumber()) return false;
            break;
          }
          return failChar("looking for beginning of value");
      }
      if (!closed_value) continue;
      // After a value: close containers until one wants another element.
      for (;;) {
        if (stack.empty()) return true;
        SkipSpace();
        if (p_ == end_) return failEnd();
        char c = *p_;
        if (stack.back() == '{') {
          if (c == ',') {
            ++p_;
            SkipSpace();
            if (p_ == end_) return failEnd();
            if (!ScanKeyColon()) return false;
            break;
          }
          if (c != '}') return failChar("after object key:value pair");
        } else {
          if (c == ',') {
            ++p_;
            break;
          }
          if (c != ']') return failChar("after array element");
        }
        ++p_;
        stack.pop_back();
      }
    }
  }

  // A string literal; p_ at its opening quote.
  bool ScanString() {
    escaped_ = false;
    high_ = false;
    ++p_;
    for (;;) {
      while (p_ < end_ && classOf(*p_) == kPlain) ++p_;
      if (p_ == end_) return failEnd();
      switch (classOf(*p_)) {
        case kQuote:
          ++p_;
          return true;
        case kBackslash:
          escaped_ = true;
          if (++p_ == end_) return failEnd();
          switch (*p_) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
              ++p_;
              break;
            case 'u':
              ++p_;
              for (int i = 0; i < 4; ++i, ++p_) {
                if (p_ == end_) return failEnd();
                if (!isHex(*p_)) return failChar("in \\u hexadecimal character escape");
              }
              break;
            default:
              return failChar("in string escape code");
          }
          break;
        case kControl:
          return failChar("in string literal");
        case kHtml:
          if (out_) {
            flush();
            appendUnicodeEscape(*out_, static_cast<unsigned char>(*p_));
            flushed_ = p_ + 1;
          }
          ++p_;
          break;
        default:  // kHigh
          high_ = true;
          if (out_ && isLineSeparator(p_, end_)) {
            flush();
            appendUnicodeEscape(*out_, 0x2028 | (static_cast<unsigned char>(p_[2]) & 1));
            p_ += 3;
            flushed_ = p_;
          } else {
            ++p_;
          }
          break;
      }
    }
  }

  bool failChar(std::string_view context) {
    err_ = "invalid character " + quoteChar(p_ == end_ ? ' ' : *p_) + " ";
    err_.append(context);
    return false;
  }
  bool failEnd() { return fail(kUnexpectedEnd); }
  bool fail(std::string msg) {
    err_ = std::move(msg);
    return false;
  }

 private:
  void flush() {
    if (out_ && p_ > flushed_) out_->append(flushed_, static_cast<size_t>(p_ - flushed_));
    flushed_ = p_;
  }

  bool scanLiteral(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_ || *p_ != word[i]) {
        std::string ctx = "in literal ";
        ctx.append(word).append(" (expecting ").append(quoteChar(word[i])).append(")");
        return failChar(ctx);
      }
    }
    return true;
  }

  // A number or a literal cut off by the end of the text (see scanLiteral)
  // is reported as a blank that cannot continue it, the text those who read
  // the errors expect.
  bool scanNumber() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return failChar("in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return failChar("after decimal point in numeric literal");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return failChar("in exponent of numeric literal");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string* out_;
  const char* flushed_;
  std::string err_;
  bool escaped_ = false;
  bool high_ = false;
  bool closed_ = false;
  size_t key_length_ = 0;
};

// Scans exactly one value with nothing but blanks around it.
bool scanWhole(Scanner& s) {
  s.SkipSpace();
  if (!s.ScanValue()) return false;
  s.Flush();
  s.SkipSpace();
  if (!s.atEnd()) return s.failChar("after top-level value");
  return true;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    case Kind::kInvalid: break;
  }
  return "value";
}

// The JSON side of a type error: "number 1.5", "string", "array", ...
std::string valueDescription(std::string_view raw) {
  Kind k = KindOf(raw);
  std::string d = kindName(k);
  if (k == Kind::kNumber) d.append(" ").append(TrimSpace(raw));
  return d;
}

Error typeError(std::string_view raw, std::string_view type) {
  return Error("json: cannot unmarshal " + valueDescription(raw) + " into Go value of type " + std::string(type));
}

// Checks that raw is one valid value of the wanted kind; the trimmed text.
Result<std::string_view> expectKind(std::string_view raw, Kind want, std::string_view type) {
  Scanner s(raw);
  if (!scanWhole(s)) return Fail(s.err());
  std::string_view t = TrimSpace(raw);
  if (KindOf(t) != want) return Fail(typeError(t, type));
  return t;
}

Result<int64_t> parseInt(std::string_view raw, std::string_view type, int64_t lo, int64_t hi) {
  auto t = expectKind(raw, Kind::kNumber, type);
  if (!t) return Fail(t.error());
  int64_t v = 0;
  auto res = std::from_chars(t->data(), t->data() + t->size(), v);
  // A fraction or an exponent stops from_chars early: not an integer.
  if (res.ec != std::errc() || res.ptr != t->data() + t->size() || v < lo || v > hi) {
    return Fail(typeError(*t, type));
  }
  return v;
}


// Raw is not the container that was asked for: its syntax error if it is
// not JSON at all, else a type error.
Error notA(std::string_view raw, std::string_view type) {
  Scanner s(raw);
  if (!scanWhole(s)) return Error(s.err());
  return typeError(raw, type);
}

// For a number that does not fit a double: true when it is too large
// (rather than too small) in magnitude.
bool exponentIsLarge(std::string_view num) {
  size_t i = 0;
  if (i < num.size() && num[i] == '-') ++i;
  int64_t mag = 0;  // decimal position of the first significant digit
  bool seen = false;
  int64_t int_digits = 0;
  for (; i < num.size() && isDigit(num[i]); ++i) {
    if (num[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  mag = int_digits;
  if (i < num.size() && num[i] == '.') {
    ++i;
    for (; i < num.size() && isDigit(num[i]); ++i) {
      if (seen) continue;
      if (num[i] != '0') {
        seen = true;
      } else {
        --mag;
      }
    }
  }
  int64_t exp = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
    for (; i < num.size(); ++i) exp = std::min<int64_t>(exp * 10 + (num[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  return mag + exp > 0;
}

// Field decoders for ObjectReader: value is one validated, non-null value.
Result<std::string> asString(std::string_view value) {
  if (KindOf(value) != Kind::kString) return Fail("");
  std::string out;
  unquoteInto(out, value.data() + 1, value.data() + value.size() - 1);
  return out;
}

Result<bool> asBool(std::string_view value) {
  if (KindOf(value) != Kind::kBool) return Fail("");
  return value.front() == 't';
}

template <class T>
Result<T> asInt(std::string_view value) {
  auto v = parseInt(value, "", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!v) return Fail(v.error());
  return static_cast<T>(*v);
}

}  // namespace

// ---- writing ----

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    uint8_t cls = classOf(*p);
    if (cls == kPlain) {
      ++p;
      continue;
    }
    if (cls == kHigh) {
      DecodedRune d = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
      if (d.width > 1 && d.rune != 0x2028 && d.rune != 0x2029) {
        p += d.width;
        continue;
      }
      out.append(run, static_cast<size_t>(p - run));
      // An invalid byte becomes one replacement character, like each
      // byte of a cut-off sequence.
      appendUnicodeEscape(out, d.width == 1 ? 0xFFFD : d.rune);
      p += d.width;
      run = p;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendUnicodeEscape(out, c); break;
    }
    ++p;
    run = p;
  }
  out.append(run, static_cast<size_t>(p - run));
  out.push_back('"');
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  double a = std::fabs(v);
  bool eform = a != 0 && (a < 1e-6 || a >= 1e21);
  size_t start = out.size();
  AppendFloat(out, v, eform ? 'e' : 'f');
  if (eform) {
    // A one-digit exponent loses its padding zero: 1e-07 -> 1e-7.
    size_t n = out.size() - start;
    char* b = out.data() + start;
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      out.pop_back();
    }
  }
  return true;
}

bool Writer::isFirst() const {
  return depth_ <= 64 ? (first_bits_ >> (depth_ - 1)) & 1 : first_[depth_ - 65];
}

void Writer::setFirst(bool v) {
  if (depth_ <= 64) {
    uint64_t bit = uint64_t{1} << (depth_ - 1);
    first_bits_ = v ? first_bits_ | bit : first_bits_ & ~bit;
  } else {
    first_[depth_ - 65] = v;
  }
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!isFirst()) out_.push_back(',');
  setFirst(false);
}

void Writer::open(char c) {
  Separate();
  out_.push_back(c);
  ++depth_;
  if (depth_ > 64) first_.push_back(true);
  setFirst(true);
}

void Writer::close(char c) {
  out_.push_back(c);
  after_key_ = false;
  if (depth_ == 0) return;
  if (depth_ > 64) first_.pop_back();
  --depth_;
}

Writer& Writer::BeginObject() {
  open('{');
  return *this;
}
Writer& Writer::EndObject() {
  close('}');
  return *this;
}
Writer& Writer::BeginArray() {
  open('[');
  return *this;
}
Writer& Writer::EndArray() {
  close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  Separate();
  if (!AppendDouble(out_, v)) {
    // null keeps the document well formed; the caller sees error().
    out_ += "null";
    std::string what;
    AppendFloat(what, v, 'g');
    setError(Error("json: unsupported value: " + what));
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view raw) {
  Separate();
  if (raw.empty()) {
    out_ += "null";
    return *this;
  }
  auto st = Compact(raw, out_);
  if (!st) {
    out_ += "null";
    setError(Error("json: invalid raw JSON: " + st.error().message()));
  }
  return *this;
}

void Writer::setError(Error e) {
  if (!error_) error_ = std::move(e);
}

// ---- raw JSON ----

bool Valid(std::string_view text) {
  Scanner s(text);
  return scanWhole(s);
}

Status Compact(std::string_view raw, std::string& out) {
  size_t start = out.size();
  out.reserve(start + raw.size());
  Scanner s(raw, &out);
  if (!scanWhole(s)) {
    out.resize(start);
    return Fail(s.err());
  }
  return {};
}

Kind KindOf(std::string_view raw) {
  raw = TrimSpace(raw);
  if (raw.empty()) return Kind::kInvalid;
  switch (raw.front()) {
    case 'n': return Kind::kNull;
    case 't': case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return raw.front() == '-' || isDigit(raw.front()) ? Kind::kNumber : Kind::kInvalid;
  }
}

std::string_view TrimSpace(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && isSpace(raw[b])) ++b;
  while (e > b && isSpace(raw[e - 1])) --e;
  return raw.substr(b, e - b);
}

Result<std::vector<Member>> ObjectMembers(std::string_view raw) {
  Scanner s(raw);
  s.SkipSpace();
  if (s.atEnd()) return Fail(kUnexpectedEnd);
  if (s.Peek() != '{') return Fail(notA(raw, "object"));
  s.Advance();
  std::vector<Member> members;
  if (!s.OpenContainer('}')) return Fail(s.err());
  if (!s.Closed()) {
    for (;;) {
      const char* key_begin = s.pos();
      if (!s.ScanKeyColon()) return Fail(s.err());
      Member m;
      // The key's literal, quotes included, starts at key_begin; the
      // scanner noted its length and whether it needs decoding.
      const char* key_end = key_begin + s.KeyLength();
      if (!s.escaped() && !s.high()) {
        m.key.assign(key_begin + 1, static_cast<size_t>(key_end - key_begin - 2));
      } else {
        unquoteInto(m.key, key_begin + 1, key_end - 1);
      }
      s.SkipSpace();
      const char* value_begin = s.pos();
      if (!s.ScanValue()) return Fail(s.err());
      m.value = std::string_view(value_begin, static_cast<size_t>(s.pos() - value_begin));
      members.push_back(std::move(m));
      int next = s.NextElement('}', "after object key:value pair");
      if (next < 0) return Fail(s.err());
      if (next == 0) break;
    }
  }
  if (!s.AtTopLevelEnd()) return Fail(s.err());
  return members;
}

Result<std::vector<std::string_view>> ArrayElements(std::string_view raw) {
  Scanner s(raw);
  s.SkipSpace();
  if (s.atEnd()) return Fail(kUnexpectedEnd);
  if (s.Peek() != '[') return Fail(notA(raw, "array"));
  s.Advance();
  std::vector<std::string_view> elems;
  if (!s.OpenContainer(']')) return Fail(s.err());
  if (!s.Closed()) {
    for (;;) {
      s.SkipSpace();
      const char* begin = s.pos();
      if (!s.ScanValue()) return Fail(s.err());
      elems.emplace_back(begin, static_cast<size_t>(s.pos() - begin));
      int next = s.NextElement(']', "after array element");
      if (next < 0) return Fail(s.err());
      if (next == 0) break;
    }
  }
  if (!s.AtTopLevelEnd()) return Fail(s.err());
  return elems;
}

// ---- leaf decoders ----

Result<std::string> DecodeString(std::string_view raw) {
  auto t = expectKind(raw, Kind::kString, "string");
  if (!t) return Fail(t.error());
  std::string out;
  std::string_view body = t->substr(1, t->size() - 2);
  unquoteInto(out, body.data(), body.data() + body.size());
  return out;
}

Result<int64_t> DecodeInt(std::string_view raw) {
  return parseInt(raw, "int64", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

Result<double> DecodeDouble(std::string_view raw) {
  auto t = expectKind(raw, Kind::kNumber, "float64");
  if (!t) return Fail(t.error());
  double v = 0;
  auto res = std::from_chars(t->data(), t->data() + t->size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is an error.
    if (!exponentIsLarge(*t)) return t->front() == '-' ? -0.0 : 0.0;
    return Fail(typeError(*t, "float64"));
  }
  if (res.ec != std::errc() || res.ptr != t->data() + t->size()) return Fail(typeError(*t, "float64"));
  return v;
}

Result<bool> DecodeBool(std::string_view raw) {
  auto t = expectKind(raw, Kind::kBool, "bool");
  if (!t) return Fail(t.error());
  return t->front() == 't';
}

// ---- ObjectReader ----

Result<ObjectReader> ObjectReader::Parse(std::string_view raw) {
  ObjectReader r;
  std::string_view t = TrimSpace(raw);
  if (t == "null") return r;
  auto members = ObjectMembers(raw);
  if (!members) return Fail(members.error());
  r.members_ = std::move(*members);
  return r;
}

ObjectReader ObjectReader::FromMembers(std::vector<Member> members) {
  ObjectReader r;
  r.members_ = std::move(members);
  return r;
}

const Member* ObjectReader::find(std::string_view key) const {
  // Every member whose key matches sets the field in turn, so the last one
  // wins, whether it matched exactly or by case.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key.size() == key.size() && (it->key == key || EqualFoldASCII(it->key, key))) return &*it;
  }
  return nullptr;
}

std::optional<std::string_view> ObjectReader::lookup(std::string_view key) const {
  const Member* m = find(key);
  if (m == nullptr || m->value == "null") return std::nullopt;
  return m->value;
}

void ObjectReader::mismatch(std::string_view key, std::string_view value, std::string_view type) {
  if (!status_) return;  // the first error is the one reported
  status_ = Fail("json: cannot unmarshal " + valueDescription(value) + " into field " + Quote(key) + " of type " +
                 std::string(type));
}

ObjectReader& ObjectReader::Str(std::string_view key, std::string* out) {
  if (auto v = lookup(key)) {
    if (KindOf(*v) == Kind::kString) {
      // Decoded in place so that a target reused across lines keeps its buffer.
      out->clear();
      unquoteInto(*out, v->data() + 1, v->data() + v->size() - 1);
    } else {
      mismatch(key, *v, "string");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int64_t* out) {
  if (auto v = lookup(key)) {
    if (auto r = asInt<int64_t>(*v)) {
      *out = *r;
    } else {
      mismatch(key, *v, "int64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int* out) {
  if (auto v = lookup(key)) {
    if (auto r = asInt<int>(*v)) {
      *out = *r;
    } else {
      mismatch(key, *v, "int");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, std::optional<int64_t>* out) {
  if (auto v = lookup(key)) {
    if (auto r = asInt<int64_t>(*v)) {
      *out = *r;
    } else {
      mismatch(key, *v, "int64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, std::optional<int>* out) {
  if (auto v = lookup(key)) {
    if (auto r = asInt<int>(*v)) {
      *out = *r;
    } else {
      mismatch(key, *v, "int");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Double(std::string_view key, double* out) {
  if (auto v = lookup(key)) {
    if (auto r = DecodeDouble(*v)) {
      *out = *r;
    } else {
      mismatch(key, *v, "float64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Double(std::string_view key, std::optional<double>* out) {
  if (auto v = lookup(key)) {
    if (auto r = DecodeDouble(*v)) {
      *out = *r;
    } else {
      mismatch(key, *v, "float64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool* out) {
  if (auto v = lookup(key)) {
    if (auto r = asBool(*v)) {
      *out = *r;
    } else {
      mismatch(key, *v, "bool");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, std::optional<bool>* out) {
  if (auto v = lookup(key)) {
    if (auto r = asBool(*v)) {
      *out = *r;
    } else {
      mismatch(key, *v, "bool");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::StrList(std::string_view key, std::vector<std::string>* out) {
  auto v = lookup(key);
  if (!v) return *this;
  if (KindOf(*v) != Kind::kArray) {
    mismatch(key, *v, "[]string");
    return *this;
  }
  auto elems = ArrayElements(*v);
  if (!elems) {  // cannot happen for a validated member
    mismatch(key, *v, "[]string");
    return *this;
  }
  std::vector<std::string> list;
  list.reserve(elems->size());
  for (std::string_view e : *elems) {
    std::string& item = list.emplace_back();
    if (e == "null") continue;  // a null element stays empty
    auto r = asString(e);
    if (!r) {
      mismatch(key, e, "string");
      return *this;
    }
    item = std::move(*r);
  }
  *out = std::move(list);
  return *this;
}

ObjectReader& ObjectReader::Raw(std::string_view key, std::string* out) {
  if (const Member* m = find(key)) out->assign(m->value);
  return *this;
}

bool ObjectReader::Has(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string_view> ObjectReader::Get(std::string_view key) const {
  const Member* m = find(key);
  if (m == nullptr) return std::nullopt;
  return m->value;
}

// ---- StreamDecoder ----

const Error& ErrValueTooLong() {
  static const Error e = Error::Sentinel("json: value too long");
  return e;
}

namespace {
// Bytes that may continue a number or a literal.
inline bool isTokenByte(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
}
}  // namespace

bool StreamDecoder::fill() {
  if (eof_ || err_) return false;
  if (pos_ > 0) {
    // Consumed bytes go before reading, so the buffer grows only with the
    // longest value, not with the stream.
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() - len_ < 4096) {
    // Doubling stops near the value limit: a value that runs on past it
    // fails in Next() before the buffer grows again.
    size_t want = std::max(buf_.size() * 2, len_ + 16384);
    if (max_ < std::numeric_limits<size_t>::max() / 2) want = std::min(want, std::max(max_ + 16384, len_ + 4096));
    buf_.resize(want);
  }
  auto n = r_.Read(buf_.data() + len_, buf_.size() - len_);
  if (!n) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  len_ += *n;
  return true;
}

bool StreamDecoder::skipSpace() {
  for (;;) {
    while (pos_ < len_ && isSpace(buf_[pos_])) ++pos_;
    if (pos_ < len_) return true;
    if (!fill()) return false;
  }
}

bool StreamDecoder::More() {
  // After an error no value will come, also when bytes are still buffered.
  if (err_ || !skipSpace()) return false;
  char c = buf_[pos_];
  return c != ']' && c != '}';
}

Result<std::string_view> StreamDecoder::Next() {
  if (!skipSpace()) {
    if (err_) return Fail(*err_);
    return Fail(ErrEOF());
  }
  // Find where the value can end without validating it, carrying the
  // state across reads so that no byte is looked at twice; then scan that
  // text once. Containers end at their matching close, strings at their
  // closing quote, numbers and literals at the first byte that cannot
  // continue them (which is scanned too, so that "tru]" is reported at "]").
  char first = buf_[pos_];
  bool scalar = first != '{' && first != '[' && first != '"';
  size_t depth = 0;
  bool in_string = false, escape = false, at_eof = false;
  size_t i = pos_;  // next byte to look at
  size_t end = 0;   // one past the text to scan
  for (;;) {
    bool done = false;
    while (i < len_ && !done) {
      char c = buf_[i];
      if (scalar) {
        if (!isTokenByte(c)) {
          end = i + 1;
          done = true;
        }
      } else if (in_string) {
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) {
            end = i + 1;
            done = true;
          }
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          end = i + 1;
          done = true;
        }
      }
      ++i;
    }
    if (done) break;
    size_t seen = i - pos_;
    if (seen > max_) break;
    if (!fill()) {
      if (err_) return Fail(*err_);
      at_eof = true;
      end = len_;
      break;
    }
    i = pos_ + seen;
  }
  // A number or literal ends at the byte after it, which is not its own.
  size_t own_end = end == 0 ? i : end;
  if (scalar && end != 0 && !at_eof) --own_end;
  if (own_end - pos_ > max_) {
    err_ = Error::WithCause(fmt::format("json: value longer than the limit of {} bytes", max_), ErrValueTooLong());
    return Fail(*err_);
  }
  Scanner s(std::string_view(buf_.data() + pos_, end - pos_));
  if (!s.ScanValue()) {
    // Cut off by the end of the stream, unless a fault came first.
    if (at_eof && s.pos() == buf_.data() + end) return Fail(Error::WithCause("unexpected EOF", ErrEOF()));
    return Fail(s.err());
  }
  size_t n = static_cast<size_t>(s.pos() - (buf_.data() + pos_));
  std::string_view value(buf_.data() + pos_, n);
  pos_ += n;
  return value;
}

}  // namespace quorvex::platform::json
