// The one JSON writer of the program and the raw-JSON reading helpers.
// Output is byte-exact: compact; "<", ">", "&" as \u003c \u003e \u0026;
// U+2028/U+2029 escaped; invalid UTF-8 as U+FFFD; reals in shortest
// round-trip form with an exponent only below 1e-6 or from 1e21 ("1e-7",
// "1e+21"); integers in decimal. Raw JSON stays text: it is validated and
// compacted with its numbers and key order exactly as written.
// Nothing here throws; values are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace quorvex::platform::json {

// Appends JSON to a caller's string. Commas and colons are placed
// automatically. The first failure (invalid raw JSON, NaN or infinity) is
// kept in error() and later calls still append, so check ok() at the end.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A raw JSON value, validated and compacted; empty text writes null.
  Writer& Raw(std::string_view raw);

  // Key + value shorthands.
  Writer& Member(std::string_view key, std::string_view s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, const char* s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& Member(std::string_view key, int v) { return Key(key).Int(v); }
  Writer& Member(std::string_view key, double v) { return Key(key).Double(v); }
  Writer& Member(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& RawMember(std::string_view key, std::string_view raw) { return Key(key).Raw(raw); }

  bool ok() const { return !error_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  void Separate();
  void open(char c);
  void close(char c);
  bool isFirst() const;
  void setFirst(bool v);
  void setError(Error e);
  std::string& out_;
  // Per open container, true while nothing was written into it: a bit of
  // first_bits_ for the first 64 levels, first_ beyond.
  uint64_t first_bits_ = 0;
  uint32_t depth_ = 0;
  std::vector<bool> first_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Appends s as a JSON string (quotes included) with the escaping above.
void AppendString(std::string& out, std::string_view s);
// s as a JSON string, quotes included (a raw value for a table of members).
std::string QuoteString(std::string_view s);
// Appends a real the way Writer::Double does; false for NaN or infinity.
bool AppendDouble(std::string& out, double v);

// True when text is exactly one JSON value, blanks around it allowed.
bool Valid(std::string_view text);
// Appends the compact, escaped form of one JSON value; the error names the
// first syntax fault. Numbers and key order are kept as written.
Status Compact(std::string_view raw, std::string& out);

enum class Kind { kInvalid, kNull, kBool, kNumber, kString, kArray, kObject };
// The kind of a raw value by its first non-blank byte (no validation).
Kind KindOf(std::string_view raw);
std::string_view TrimSpace(std::string_view raw);

// Members of an object as raw texts, in input order (duplicates kept; the
// last one wins in lookups). Fails when raw is not a valid object.
struct Member {
  std::string key;          // decoded
  std::string_view value;   // raw text as written, points into the input
};
Result<std::vector<Member>> ObjectMembers(std::string_view raw);
Result<std::vector<Member>> ObjectMembers(std::string&&) = delete;  // would dangle
inline Result<std::vector<Member>> ObjectMembers(const char* raw) { return ObjectMembers(std::string_view(raw)); }
// Elements of an array as raw texts. Fails when raw is not a valid array.
Result<std::vector<std::string_view>> ArrayElements(std::string_view raw);
Result<std::vector<std::string_view>> ArrayElements(std::string&&) = delete;  // would dangle
inline Result<std::vector<std::string_view>> ArrayElements(const char* raw) {
  return ArrayElements(std::string_view(raw));
}

// Leaf decoders; a type mismatch is an error. null is a mismatch here.
Result<std::string> DecodeString(std::string_view raw);
Result<int64_t> DecodeInt(std::string_view raw);
Result<double> DecodeDouble(std::string_view raw);
Result<bool> DecodeBool(std::string_view raw);

// Decodes the fields of a record from one JSON object. Keys not asked for
// are ignored; a key matches exactly or ASCII case-insensitively, and of
// several matching members the last one wins (as each would overwrite the
// field in turn). An absent key or a null value leaves the target unchanged. A value of the
// wrong type is a decode error (kept in status(); later fields still
// decode). Parse() fails for invalid JSON; null decodes as an empty object;
// any other non-object is a type error.
class ObjectReader {
 public:
  // The reader points into raw, which must outlive it: a temporary string
  // would leave it dangling, so that form does not compile.
  static Result<ObjectReader> Parse(std::string_view raw);
  static Result<ObjectReader> Parse(std::string&&) = delete;
  static Result<ObjectReader> Parse(const char* raw) { return Parse(std::string_view(raw)); }
  // A reader over members already split (ObjectMembers), taken in their
  // order; their values must outlive it.
  static ObjectReader FromMembers(std::vector<Member> members);

  ObjectReader& Str(std::string_view key, std::string* out);
  ObjectReader& Int(std::string_view key, int64_t* out);
  ObjectReader& Int(std::string_view key, int* out);
  ObjectReader& Int(std::string_view key, std::optional<int64_t>* out);
  ObjectReader& Int(std::string_view key, std::optional<int>* out);
  ObjectReader& Double(std::string_view key, double* out);
  ObjectReader& Double(std::string_view key, std::optional<double>* out);
  ObjectReader& Bool(std::string_view key, bool* out);
  ObjectReader& Bool(std::string_view key, std::optional<bool>* out);
  ObjectReader& StrList(std::string_view key, std::vector<std::string>* out);
  // The raw text as written (not compacted); null is kept as "null".
  ObjectReader& Raw(std::string_view key, std::string* out);
  // True when the key is present (any value, null included).
  bool Has(std::string_view key) const;
  // The raw value of a key, or nullopt.
  std::optional<std::string_view> Get(std::string_view key) const;

  const Status& status() const { return status_; }

 private:
  const Member* find(std::string_view key) const;
  // The value of key unless it is absent or null.
  std::optional<std::string_view> lookup(std::string_view key) const;
  void mismatch(std::string_view key, std::string_view value, std::string_view type);
  std::vector<Member> members_;
  Status status_;
};

// What StreamDecoder::Next() fails with (as the cause) for a value longer
// than its limit.
const Error& ErrValueTooLong();

// Reads successive JSON values from a stream (values may be separated by
// blanks or line feeds, and may span reads). A value longer than max_value
// bytes is an error that names the limit; the decoder then holds at most
// about that much, however long the value runs on. The default is the limit
// of a peer's JSON answer, so that no reader of one goes without a limit.
class StreamDecoder {
 public:
  explicit StreamDecoder(Reader& r, size_t max_value = kMaxJSONAnswer)
      : r_(r), max_(max_value) {}
  // True when another value starts: the next non-blank byte exists and is
  // not "]" or "}". A read error while looking counts as false and is kept
  // in err(); so does an overlong value, and after either More() stays false.
  bool More();
  // The next value's raw text as written, valid until the next call. A
  // clean end of stream is ErrEOF(); a value cut off by the end is
  // "unexpected EOF"; bad syntax or a read error is that error, and the
  // stream stays where it was, so later calls fail the same way.
  Result<std::string_view> Next();
  const std::optional<Error>& err() const { return err_; }

 private:
  bool fill();
  bool skipSpace();
  Reader& r_;
  size_t max_;
  std::string buf_;  // bytes [pos_, len_) are read and not yet consumed
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

// Appends an indented form of the JSON value in src to out, for files people
// read: each member and element on a new line starting with prefix and one
// indent per level, ": " after keys, empty objects and arrays kept as {} and
// []. Blanks between tokens are dropped, leading ones too; trailing ones are
// kept. Fails (out untouched) when src is not one JSON value.
Status Indent(std::string_view src, std::string_view prefix, std::string_view indent, std::string& out);

}  // namespace quorvex::platform::json
