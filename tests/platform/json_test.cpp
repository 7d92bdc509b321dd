/*
 * Tests the JSON layer: Writer, which builds a document into a caller's string through chained
 * calls and keeps the first error it meets, and the scanner behind Valid, Compact, KindOf and the
 * error texts. It also covers ObjectMembers and ArrayElements, which split a text into raw slices,
 * and the Decode* leaf decoders. ObjectReader parses an object once and then fills targets by
 * case-folded key, collecting the first mismatch in status(). StreamDecoder pulls values one after
 * another from a Reader, with an optional length limit, and is driven through ChunkReader and
 * EndlessReader. The last test checks the ParseDom helper against the same inputs.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/json_dom.h"

namespace quorvex::platform::json {
namespace {

// Returns only what AppendString writes for s, quotes included, because the string starts empty.
std::string encodeString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string encodeDouble(double v) {
  std::string out;
  Writer(out).Double(v);
  return out;
}

// Turns both outcomes into one string, with failures prefixed "error: ", so that a single
// EXPECT_EQ compares either one.
std::string compacted(std::string_view raw) {
  std::string out;
  auto st = Compact(raw, out);
  return st ? out : "error: " + st.error().message();
}

// ---- Writer: strings ----

struct EscapeCase {
  std::string in;
  std::string want;
};

TEST(JsonWriterTest, StringEscaping) {
  const std::vector<EscapeCase> cases = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"del\x7f", "\"del\x7f\""},
      // Valid UTF-8 stays as it is, U+FFFD written as such included.
      {"caf\u00e9 \U0001F600 \uFFFD", "\"caf\u00e9 \U0001F600 \uFFFD\""},
      // Each byte that starts no valid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},            // cut-off sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong form
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"end\xe2\x80", R"("end\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeString(c.in), c.want) << "input: " << c.in;
  }
}

// ---- Writer: reals ----

struct RealCase {
  double in;
  std::string want;
};

// Writer picks plain decimal for magnitudes from 1e-6 up to below 1e21 and exponent form outside
// that range, with an explicit + on positive exponents. So 1e-6 gives "0.000001", 1e-7 gives
// "1e-7" and 1e21 gives "1e+21". Negative zero keeps its sign.
TEST(JsonWriterTest, RealsInShortestForm) {
  const std::vector<RealCase> cases = {
      {100.0, "100"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-9, "1.5e-9"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      // Large integers: the shortest digits padded with zeros, not the
      // exact binary value (1152921504606846976).
      {1152921504606846976.0, "1152921504606847000"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeDouble(c.in), c.want) << "value: " << c.in;
  }
}

TEST(JsonWriterTest, NonFiniteRealsAreErrorsAndKeepTheDocumentWellFormed) {
  struct Case {
    double v;
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    // The bad value is written as null and later members are still written, so the output stays a
    // valid document even though ok() is false.
    w.BeginObject().Member("x", c.v).Member("y", 1).EndObject();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error()->message(), c.err);
    EXPECT_EQ(out, R"({"x":null,"y":1})");
    EXPECT_TRUE(Valid(out));
  }
  // The first failure is the one kept.
  std::string out;
  Writer w(out);
  // Raw("{") would fail too, but the NaN error came first and is the one kept.
  w.BeginArray().Double(std::nan("")).Raw("{").EndArray();
  EXPECT_EQ(w.error()->message(), "json: unsupported value: NaN");
}

// ---- Writer: structure ----

TEST(JsonWriterTest, RecordKeepsFieldOrderAndTableIsWrittenInSortedKeyOrder) {
  // A record: fields in declaration order, whatever their names.
  std::string record;
  Writer r(record);
  // Member and Key write in call order, and Writer itself sorts nothing.
  r.BeginObject()
      .Member("type", "content_block_delta")
      .Member("index", 0)
      .Key("delta")
      .BeginObject()
      .Member("type", "text_delta")
      .Member("text", " world")
      .EndObject()
      .EndObject();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(record, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" world"}})");

  // A table: the caller iterates a sorted map, so keys come out ascending
  // by bytes ("Z" < "a" < "b").
  std::map<std::string, std::string> table = {{"model", "m"}, {"a_key", "x"}, {"Zeta", "z"}, {"payload", "{}"}};
  std::string body;
  Writer t(body);
  t.BeginObject();
  for (const auto& [k, v] : table) {
    if (k == "payload") {
      // RawMember drops the blanks in the raw text but keeps its key order, b before a.
      t.RawMember(k, R"({"b": 1, "a": 2})");
    } else {
      t.Member(k, v);
    }
  }
  t.EndObject();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(body, R"({"Zeta":"z","a_key":"x","model":"m","payload":{"b":1,"a":2}})");
}

TEST(JsonWriterTest, ScalarsAndNestedContainers) {
  std::string out;
  Writer w(out);
  // Writer puts in the commas between elements itself, also after empty containers. Int and Uint
  // cover the ends of the int64 and uint64 ranges.
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Uint(std::numeric_limits<uint64_t>::max())
      .Bool(true)
      .Bool(false)
      .Null()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .BeginArray()
      .BeginObject()
      .Member("k", "v")
      .Member("n", int64_t{-1})
      .Member("b", false)
      .EndObject()
      .EndArray()
      .String("s")
      .EndArray();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out, R"([-9223372036854775808,18446744073709551615,true,false,null,{},[],[{"k":"v","n":-1,"b":false}],"s"])");
}

TEST(JsonWriterTest, DeepNestingPastTheInlineLevels) {
  // The first 64 levels are tracked in a bitmask, deeper ones elsewhere.
  std::string out, want;
  Writer w(out);
  for (int i = 0; i < 100; ++i) {
    w.BeginArray().Int(i);
    // Each level writes "[i" and the comma before the next "[", so the expected text after this
    // loop ends with "[99,".
    want.append("[").append(std::to_string(i)).append(",");
  }
  for (int i = 0; i < 100; ++i) {
    w.Int(-i).EndArray();
    // That trailing comma is why i == 0 adds none: the innermost array becomes "[99,0]". From i ==
    // 1 on, each -i follows a closed inner array and needs a comma, as in "[98,[99,0],-1]".
    want.append(i == 0 ? "" : ",").append(std::to_string(-i)).append("]");
  }
  EXPECT_EQ(out, want);
  EXPECT_TRUE(Valid(out));
}

// ---- Writer: raw values ----

TEST(JsonWriterTest, RawValuesAreCompactedWithNumbersAndKeyOrderKept) {
  // Number text is kept exactly, including "1.50", "1e2" and an integer past the uint64 range.
  // Only whitespace is dropped. Empty raw text is written as null.
  const std::vector<EscapeCase> cases = {
      {"1.50", "1.50"},
      {"1e2", "1e2"},
      {"-0.0e-0", "-0.0e-0"},
      {"12345678901234567890", "12345678901234567890"},
      {" {\n  \"z\" : 1.50,\r\n\t\"a\" : [ 1e2 , true, null ]\n} ", R"({"z":1.50,"a":[1e2,true,null]})"},
      // Escapes are kept as written; only < > & and U+2028/2029 change.
      {R"(["\u00e9\n", "a b"])", R"(["\u00e9\n","a b"])"},
      {"\"<a href='x'>&</a>\"", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\"line\u2028sep\u2029\"", R"("line\u2028sep\u2029")"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.Raw(c.in);
    ASSERT_TRUE(w.ok()) << c.in << ": " << w.error()->message();
    EXPECT_EQ(out, c.want) << "raw: " << c.in;
  }
}

TEST(JsonWriterTest, InvalidRawIsAnErrorNamingTheFault) {
  std::string out;
  Writer w(out);
  // The trailing comma makes the raw payload fail. It is replaced by null, and the member after it
  // is still written.
  w.BeginObject().RawMember("payload", "{\"a\":1,}").Member("next", 2).EndObject();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error()->message(),
            "json: invalid raw JSON: invalid character '}' looking for beginning of object key string");
  EXPECT_EQ(out, R"({"payload":null,"next":2})");
}

// ---- Valid / Compact ----

TEST(JsonScanTest, SyntaxErrorsNameTheFault) {
  // A number or literal cut off at the end is reported as a space, as in "1e+" and "tru". A
  // bracket or string left open is "unexpected end". In "01" the number ends at the leading zero,
  // so '1' counts as a second top-level value.
  const std::vector<EscapeCase> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nuLL", "invalid character 'L' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\u00ff' looking for beginning of value"},
      {std::string(10001, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Valid(c.in)) << c.in;
    EXPECT_EQ(compacted(c.in), "error: " + c.want) << "input: " << c.in.substr(0, 40);
  }
}

TEST(JsonScanTest, CompactLeavesOutputUntouchedOnError) {
  std::string out = "prefix";
  // Compact appends. On failure nothing is appended, not even the part that came before the fault.
  EXPECT_FALSE(Compact("[1, 2, x]", out));
  EXPECT_EQ(out, "prefix");
  EXPECT_TRUE(Compact(" [1, 2] ", out));
  EXPECT_EQ(out, "prefix[1,2]");
}

TEST(JsonScanTest, ValidAcceptsWhatGoAccepts) {
  // Invalid UTF-8 inside a string is not a syntax fault, and deep nesting
  // up to the limit is fine.
  for (std::string s : {std::string("\"\xff\""), std::string(" \t\r\n{}\n"), std::string(10000, '[') + std::string(10000, ']'),
                        std::string("[-0,0.5e+1,1E-2,\"\\ud800\"]")}) {
    EXPECT_TRUE(Valid(s)) << s.substr(0, 40);
  }
}

// KindOf skips leading whitespace before it judges. Whitespace alone, or a byte that starts no
// value, gives kInvalid. TrimSpace strips space, tab, CR and LF from both ends.
TEST(JsonScanTest, KindOfAndTrimSpace) {
  EXPECT_EQ(KindOf(" null"), Kind::kNull);
  EXPECT_EQ(KindOf("\ntrue"), Kind::kBool);
  EXPECT_EQ(KindOf("false"), Kind::kBool);
  EXPECT_EQ(KindOf("-1"), Kind::kNumber);
  EXPECT_EQ(KindOf("\"s\""), Kind::kString);
  EXPECT_EQ(KindOf("[]"), Kind::kArray);
  EXPECT_EQ(KindOf("{}"), Kind::kObject);
  EXPECT_EQ(KindOf("  "), Kind::kInvalid);
  EXPECT_EQ(KindOf("x"), Kind::kInvalid);
  EXPECT_EQ(TrimSpace(" \t\r\n[1] \n"), "[1]");
}

// ---- ObjectMembers / ArrayElements ----

TEST(JsonMembersTest, MembersInInputOrderWithRawValues) {
  auto m = ObjectMembers(R"( {"b": [1, 2], "a\u00e9\n": {"x" : 1.50}, "b":null, "": "s"} )");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "b");
  EXPECT_EQ((*m)[0].value, "[1, 2]");  // as written, blanks inside kept
  EXPECT_EQ((*m)[1].key, "a\u00e9\n");
  EXPECT_EQ((*m)[1].value, R"({"x" : 1.50})");
  EXPECT_EQ((*m)[2].key, "b");
  EXPECT_EQ((*m)[2].value, "null");
  EXPECT_EQ((*m)[3].key, "");
  EXPECT_EQ((*m)[3].value, "\"s\"");

  auto empty = ObjectMembers(" { } ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(JsonMembersTest, NotAValidObjectFails) {
  // Valid JSON of another kind gets the unmarshal text. Trailing content and syntax faults get the
  // scanner's text.
  const std::vector<EscapeCase> cases = {
      {"[1]", "json: cannot unmarshal array into Go value of type object"},
      {"\"s\"", "json: cannot unmarshal string into Go value of type object"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"{\"a\":[1,}", "invalid character '}' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto m = ObjectMembers(c.in);
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error().message(), c.want) << c.in;
  }
}

TEST(JsonMembersTest, ArrayElements) {
  auto a = ArrayElements(R"([ 1.50 , "x", {"k": [ ]}, null ])");
  ASSERT_TRUE(a) << a.error().message();
  // The elements are views into the input text, each trimmed of surrounding blanks but with inner
  // blanks kept.
  EXPECT_EQ(*a, (std::vector<std::string_view>{"1.50", "\"x\"", R"({"k": [ ]})", "null"}));
  EXPECT_TRUE(ArrayElements("[]")->empty());
  EXPECT_EQ(ArrayElements("{}").error().message(), "json: cannot unmarshal object into Go value of type array");
  EXPECT_EQ(ArrayElements("[1 2]").error().message(), "invalid character '2' after array element");
}

// ---- leaf decoders ----

TEST(JsonDecodeTest, Strings) {
  const std::vector<EscapeCase> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},            // surrogate pair
      {R"("\ud83dx")", "\uFFFDx"},                     // lone high half
      {R"("\ude00")", "\uFFFD"},                       // lone low half
      {R"("\ud83d\u0041")", "\uFFFD" "A"},             // high half then a non-surrogate
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},  // second high half pairs
      {"\"a\xff\"", "a\uFFFD"},                        // invalid UTF-8 replaced
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"<\u2028>\"", "<\u2028>"},
      {" \"x\" ", "x"},
  };
  for (const auto& c : cases) {
    auto s = DecodeString(c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.in;
  }
  EXPECT_EQ(DecodeString("1").error().message(), "json: cannot unmarshal number 1 into Go value of type string");
  EXPECT_EQ(DecodeString("null").error().message(), "json: cannot unmarshal null into Go value of type string");
  EXPECT_EQ(DecodeString("\"a").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeString("\"a\" \"b\"").error().message(), "invalid character '\"' after top-level value");
}

TEST(JsonDecodeTest, Integers) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  };
  // Only plain integers within int64 pass. "1.0" and "1e2" are refused even though their values
  // are whole numbers, and one past the int64 maximum is refused.
  const std::vector<Case> cases = {
      {"42", true, 42},
      {" -7 ", true, -7},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"1e2", false, 0},
      {"1.0", false, 0},
      {"\"1\"", false, 0},
      {"null", false, 0},
      {"true", false, 0},
      {"01", false, 0},
  };
  for (const auto& c : cases) {
    auto v = DecodeInt(c.in);
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (c.ok && v) {
      EXPECT_EQ(*v, c.want) << c.in;
    }
  }
  EXPECT_EQ(DecodeInt("1.5").error().message(), "json: cannot unmarshal number 1.5 into Go value of type int64");
}

TEST(JsonDecodeTest, RealsAndBools) {
  struct Case {
    std::string in;
    bool ok;
    double want;
  };
  const std::vector<Case> cases = {
      {"1e2", true, 100},   {"1.50", true, 1.5},  {"-0", true, -0.0},       {"42", true, 42},
      {"1e-400", true, 0},  {"1e400", false, 0},  {"-1e400", false, 0},     {"\"1\"", false, 0},
      {"null", false, 0},   {"1.", false, 0},     {"0.1", true, 0.1},       {"123456789012345678901234567890", true, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    auto v = DecodeDouble(c.in);
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (c.ok && v) {
      EXPECT_EQ(*v, c.want) << c.in;
    }
  }
  EXPECT_EQ(DecodeDouble("1e400").error().message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // signbit is needed because EXPECT_EQ treats -0.0 and 0.0 as equal, so the table above cannot
  // tell them apart.
  EXPECT_TRUE(std::signbit(*DecodeDouble("-0")));

  EXPECT_EQ(DecodeBool("true"), true);
  EXPECT_EQ(DecodeBool(" false "), false);
  EXPECT_EQ(DecodeBool("1").error().message(), "json: cannot unmarshal number 1 into Go value of type bool");
  // null fails for a plain bool, so the optional result is empty.
  EXPECT_FALSE(DecodeBool("null"));
}

// ---- ObjectReader ----

TEST(JsonObjectReaderTest, DecodesAnOllamaStreamLine) {
  const std::string line =
      R"({"model":"llama3.1:8b","created_at":"2024-01-01T00:00:00.000Z","message":{"role":"assistant","content":" world"},"done":false})";
  auto r = ObjectReader::Parse(line);
  ASSERT_TRUE(r) << r.error().message();
  std::string model, message;
  bool done = true;
  // Raw gives the member's text as written, which can then be parsed by a second ObjectReader.
  r->Str("model", &model).Raw("message", &message).Bool("done", &done);
  // status() is the first mismatch of the chained calls. When it is empty, every present field
  // decoded.
  ASSERT_TRUE(r->status());
  EXPECT_EQ(model, "llama3.1:8b");
  EXPECT_FALSE(done);
  auto m = ObjectReader::Parse(message);
  ASSERT_TRUE(m);
  std::string role, content;
  m->Str("role", &role).Str("content", &content);
  EXPECT_EQ(role, "assistant");
  EXPECT_EQ(content, " world");
}

TEST(JsonObjectReaderTest, TypeMismatchIsAnErrorWhileOtherFieldsStillDecode) {
  auto r = ObjectReader::Parse(R"({"model":7,"count":"x","name":"n","done":true,"extra":{"deep":[1]}})");
  ASSERT_TRUE(r);
  std::string model = "keep", name;
  int64_t count = 5;
  bool done = false;
  // model and count mismatch, and name and done still decode after them.
  r->Str("model", &model).Int("count", &count).Str("name", &name).Bool("done", &done);
  ASSERT_FALSE(r->status());
  // The first mismatch is the one reported.
  EXPECT_EQ(r->status().error().message(), "json: cannot unmarshal number 7 into field \"model\" of type string");
  // Targets whose value did not match keep what they held before the call.
  EXPECT_EQ(model, "keep");
  EXPECT_EQ(count, 5);
  EXPECT_EQ(name, "n");
  EXPECT_TRUE(done);
}

TEST(JsonObjectReaderTest, MismatchTexts) {
  struct Case {
    std::string json;
    std::string want;
  };
  // For a number the message includes its text. For an array or a string only the kind is named.
  const std::vector<Case> cases = {
      {R"({"v":1.5})", "json: cannot unmarshal number 1.5 into field \"v\" of type int64"},
      {R"({"v":1e2})", "json: cannot unmarshal number 1e2 into field \"v\" of type int64"},
      {R"({"v":[1]})", "json: cannot unmarshal array into field \"v\" of type int64"},
      {R"({"v":"1"})", "json: cannot unmarshal string into field \"v\" of type int64"},
  };
  for (const auto& c : cases) {
    auto r = ObjectReader::Parse(c.json);
    ASSERT_TRUE(r);
    int64_t v = 0;
    r->Int("v", &v);
    ASSERT_FALSE(r->status()) << c.json;
    EXPECT_EQ(r->status().error().message(), c.want);
  }
}

TEST(JsonObjectReaderTest, AbsentNullUnknownAndCaseFoldedKeys) {
  auto r = ObjectReader::Parse(R"({"unknown":{"x":[1,2]},"Name":"folded","n":null,"list":["a",null,"\u00e9"],"big":3000000000})");
  ASSERT_TRUE(r);
  std::string name, missing = "keep";
  int64_t n = 9;
  std::optional<int64_t> opt_n;
  std::optional<bool> opt_b;
  std::vector<std::string> list;
  int small = 1;
  std::optional<int64_t> big;
  // Key lookup folds case, so "name" finds "Name". Absent keys leave their targets alone. null
  // leaves a plain target alone and resets an optional one.
  r->Str("name", &name)
      .Str("missing", &missing)
      .Int("n", &n)
      .Int("n", &opt_n)
      .Bool("missing", &opt_b)
      .StrList("list", &list)
      .Int("big", &big);
  ASSERT_TRUE(r->status()) << r->status().error().message();
  EXPECT_EQ(name, "folded");
  EXPECT_EQ(missing, "keep");
  EXPECT_EQ(n, 9);
  EXPECT_FALSE(opt_n);
  EXPECT_FALSE(opt_b);
  // A null element in the list decodes to an empty string.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "\u00e9"}));
  EXPECT_EQ(big, 3000000000);
  // The same value does not fit an int: an error, the target untouched.
  r->Int("big", &small);
  EXPECT_EQ(small, 1);
  EXPECT_EQ(r->status().error().message(), "json: cannot unmarshal number 3000000000 into field \"big\" of type int");

  EXPECT_TRUE(r->Has("n"));
  // Has folds case like the getters but matches whole keys only, so the prefix "nam" is not found.
  EXPECT_TRUE(r->Has("NAME"));
  EXPECT_FALSE(r->Has("nam"));
  EXPECT_EQ(r->Get("n"), "null");
  EXPECT_EQ(r->Get("unknown"), R"({"x":[1,2]})");
  EXPECT_EQ(r->Get("absent"), std::nullopt);
}

TEST(JsonObjectReaderTest, LastMatchingKeyWinsAndRawKeepsText) {
  auto r = ObjectReader::Parse(R"({"model":"a","MODEL":"b","tools":null,"payload":{ "z" : 1.50 }})");
  ASSERT_TRUE(r);
  std::string model, tools = "x", payload;
  double d = 0;
  std::optional<double> od;
  // Both "model" and "MODEL" match, and the one that comes last in the input is the one used. Raw
  // turns a null member into the text "null" and overwrites "x". An absent key for Double is no
  // error and leaves both targets alone.
  r->Str("model", &model).Raw("tools", &tools).Raw("payload", &payload).Double("absent", &d).Double("absent", &od);
  EXPECT_EQ(model, "b");
  EXPECT_EQ(tools, "null");
  EXPECT_EQ(payload, R"({ "z" : 1.50 })");
  EXPECT_TRUE(r->status());
}

TEST(JsonObjectReaderTest, ParseOfNonObjects) {
  // A top-level null parses as an object with no keys. Other kinds fail with the unmarshal text.
  auto null_reader = ObjectReader::Parse(" null ");
  ASSERT_TRUE(null_reader);
  EXPECT_FALSE(null_reader->Has("x"));
  EXPECT_EQ(ObjectReader::Parse("[]").error().message(), "json: cannot unmarshal array into Go value of type object");
  EXPECT_EQ(ObjectReader::Parse("{\"a\":}").error().message(), "invalid character '}' looking for beginning of value");
  EXPECT_EQ(ObjectReader::Parse("nul").error().message(), "invalid character ' ' in literal null (expecting 'l')");
}

// ---- StreamDecoder ----

// Hands out its data in pieces of a fixed size, then an optional error.
class ChunkReader : public Reader {
 public:
  // Returns at most chunk bytes per Read. After the data it returns fail on every call if one is
  // given, and otherwise 0.
  ChunkReader(std::string data, size_t chunk, std::optional<Error> fail = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) {
      if (fail_) return Fail(*fail_);
      return size_t{0};
    }
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<Error> fail_;
  size_t pos_ = 0;
};

// Every value until the first error, whose text ends the list ("EOF" at a clean end).
std::vector<std::string> drain(StreamDecoder& d) {
  std::vector<std::string> got;
  // The guard ends the loop after 100 values in case Next never reports an error.
  for (int guard = 0; guard < 100; ++guard) {
    auto v = d.Next();
    if (!v) {
      got.push_back("error: " + v.error().message());
      break;
    }
    got.emplace_back(*v);
  }
  return got;
}

TEST(JsonStreamDecoderTest, ValuesSplitAcrossReads) {
  // Brackets and escaped quotes inside strings do not end a value. Values with no blanks between
  // them, as in true"s"{}, are still split. Every chunk size must give the same list.
  const std::string stream =
      "{\"a\":\"x}\\\"y\",\"b\":[1,{\"c\":null}]}\n"
      "  [\"]\" , 2]\n\n12 -3.5e2 true\"s\"{}\r\n\"\\\\\"null";
  const std::vector<std::string> want = {"{\"a\":\"x}\\\"y\",\"b\":[1,{\"c\":null}]}", "[\"]\" , 2]", "12", "-3.5e2", "true",
                                         "\"s\"", "{}", "\"\\\\\"", "null", "error: EOF"};
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
    ChunkReader r(stream, chunk);
    StreamDecoder d(r);
    EXPECT_EQ(drain(d), want) << "chunk " << chunk;
  }
}

TEST(JsonStreamDecoderTest, CleanEndIsEOFAndCutValueIsUnexpectedEOF) {
  struct Case {
    std::string stream;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {"error: EOF"}},
      {" \n\t ", {"error: EOF"}},
      {"{\"a\":1}\n{\"a\":", {"{\"a\":1}", "error: unexpected EOF"}},
      {"[1,2", {"error: unexpected EOF"}},
      {"\"abc", {"error: unexpected EOF"}},
      {"tru", {"error: unexpected EOF"}},
      {"-", {"error: unexpected EOF"}},
      // A fault before the end is reported as such.
      {"[x", {"error: invalid character 'x' looking for beginning of value"}},
      {"tru]", {"error: invalid character ']' in literal true (expecting 'e')"}},
      {"1 , 2", {"1", "error: invalid character ',' looking for beginning of value"}},
      {"truex", {"true", "error: invalid character 'x' looking for beginning of value"}},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.stream, 1);
    StreamDecoder d(r);
    EXPECT_EQ(drain(d), c.want) << c.stream;
    // err() stays empty after these faults, which are reported only through Next.
    EXPECT_FALSE(d.err());
  }
  // The EOF of a clean end is the io sentinel.
  ChunkReader r("1", 1);
  StreamDecoder d(r);
  ASSERT_TRUE(d.Next());
  // Is matches the error against the shared ErrEOF sentinel instead of comparing its text.
  EXPECT_TRUE(d.Next().error().Is(ErrEOF()));
}

TEST(JsonStreamDecoderTest, MoreStopsAtClosingBracketAndEnd) {
  ChunkReader r("{\"a\":1}\n {\"b\":2}  ]  ", 1);
  StreamDecoder d(r);
  std::vector<std::string> got;
  // More is false at a closing bracket that sits at top level and at a clean end, and neither case
  // sets err().
  while (d.More()) {
    auto v = d.Next();
    ASSERT_TRUE(v) << v.error().message();
    got.emplace_back(*v);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  EXPECT_FALSE(d.err());

  ChunkReader tail("  \n", 1);
  StreamDecoder at_end(tail);
  EXPECT_FALSE(at_end.More());
  EXPECT_FALSE(at_end.err());
}

TEST(JsonStreamDecoderTest, ReadErrorStopsMoreAndIsReturnedByNext) {
  // The reader fails after handing out "1 {\"a\"" in 2-byte pieces, so the second value is cut
  // short.
  ChunkReader r("1 {\"a\"", 2, Error("connection reset by peer"));
  StreamDecoder d(r);
  ASSERT_TRUE(d.More());
  EXPECT_EQ(*d.Next(), "1");
  EXPECT_TRUE(d.More());  // "{" is buffered
  auto v = d.Next();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "connection reset by peer");
  ASSERT_TRUE(d.err());
  EXPECT_EQ(d.err()->message(), "connection reset by peer");
  // The error stays: the cut value is never handed out as complete.
  EXPECT_EQ(d.Next().error().message(), "connection reset by peer");

  // With nothing buffered, More() is false on a read error.
  ChunkReader empty("", 1, Error("connection reset by peer"));
  StreamDecoder e(empty);
  // With nothing buffered, More reads ahead, meets the error, records it in err() and returns
  // false.
  EXPECT_FALSE(e.More());
  ASSERT_TRUE(e.err());
  EXPECT_EQ(e.Next().error().message(), "connection reset by peer");
}

TEST(JsonStreamDecoderTest, LongValueInOneByteReads) {
  std::string big = "[";
  // Builds an array of 5000 numbered strings that is tens of kilobytes long, to be read one byte
  // at a time.
  for (int i = 0; i < 5000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  ChunkReader r(big + " " + big, 1);
  StreamDecoder d(r);
  EXPECT_EQ(drain(d), (std::vector<std::string>{big, big, "error: EOF"}));
}

// Counts what the decoder took from an endless source.
class EndlessReader : public Reader {
 public:
  explicit EndlessReader(std::string head, char fill) : head_(std::move(head)), fill_(fill) {}
  // Fills every byte asked for, first with the head and then with fill forever, so Read never
  // returns 0. taken sums all the bytes handed out.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = 0;
    for (; k < n && pos_ < head_.size(); ++k) buf[k] = head_[pos_++];
    for (; k < n; ++k) buf[k] = fill_;
    taken += k;
    return k;
  }
  size_t taken = 0;

 private:
  std::string head_;
  size_t pos_ = 0;
  char fill_;
};

TEST(JsonStreamDecoderTest, ValueLimitStopsTheReadingNearIt) {
  constexpr size_t kLimit = 100000;
  struct Case {
    std::string name;
    std::string head;
    char fill;
  };
  // Each source has a head and then bytes that never close the value they are in. The last one
  // returns {} and [1] first.
  const std::vector<Case> cases = {
      {"endless string", "{\"a\":\"", 'x'},
      {"endless array", "[", '['},
      {"endless number", "1", '2'},
      {"complete values, then an endless one", "{} [1] \"", 'y'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessReader r(c.head, c.fill);
    StreamDecoder d(r, kLimit);
    std::vector<std::string> got = drain(d);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "error: json: value longer than the limit of 100000 bytes");
    // The decoder may read ahead by less than 64 KiB past the limit before it gives up, so reading
    // stays bounded.
    EXPECT_LT(r.taken, kLimit + 64 * 1024);
    // The error stays.
    EXPECT_FALSE(d.More());
    auto again = d.Next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "json: value longer than the limit of 100000 bytes");
    EXPECT_TRUE(again.error().Is(ErrValueTooLong()));
  }

  // Values up to the limit pass, also when reads end inside them.
  const std::string at_limit = "\"" + std::string(kLimit - 2, 'z') + "\"";
  ChunkReader r(at_limit + "\n" + at_limit, 777);
  StreamDecoder d(r, kLimit);
  EXPECT_EQ(drain(d), (std::vector<std::string>{at_limit, at_limit, "error: EOF"}));
  // 99999 z's plus two quotes is 100001 bytes, one byte over the limit.
  ChunkReader over_r("\"" + std::string(kLimit - 1, 'z') + "\"", 777);
  StreamDecoder over(over_r, kLimit);
  EXPECT_EQ(drain(over), (std::vector<std::string>{"error: json: value longer than the limit of 100000 bytes"}));

  // The limit counts the value's own bytes, never the one that ends it.
  struct Small {
    std::string stream;
    std::vector<std::string> want;
  };
  const std::string too_long = "error: json: value longer than the limit of 4 bytes";
  // With a limit of 4, the value "true", the number 1234 and the string "ab" with its quotes pass.
  // The space, newline or ] after them is not counted. "12345" and the string "abc" with its
  // quotes are 5 bytes and fail even at the end of the stream.
  const std::vector<Small> small = {
      {"true\n", {"true", "error: EOF"}},
      {"true", {"true", "error: EOF"}},
      {"1234 ", {"1234", "error: EOF"}},
      {"1234]", {"1234", "error: invalid character ']' looking for beginning of value"}},
      {"\"ab\" ", {"\"ab\"", "error: EOF"}},
      {"12345 ", {too_long}},
      {"12345", {too_long}},
      {"\"abc\"", {too_long}},
  };
  for (size_t chunk : {size_t{1}, size_t{4096}}) {
    for (const auto& c : small) {
      ChunkReader sr(c.stream, chunk);
      StreamDecoder sd(sr, 4);
      EXPECT_EQ(drain(sd), c.want) << c.stream << " in pieces of " << chunk;
    }
  }
}

// ---- ParseDom ----

using testsupport::ParseDom;

TEST(JsonDomTest, ParsesAndNeverThrows) {
  auto doc = ParseDom(R"( {"a":[1,2.5,"x"],"b":{"c":null}} )");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["a"][1].get<double>(), 2.5);
  EXPECT_TRUE((*doc)["b"]["c"].is_null());

  // Errors carry the same texts as the scanner's, and failure is returned, not thrown.
  EXPECT_EQ(ParseDom("{\"a\":}").error().message(), "invalid character '}' looking for beginning of value");
  EXPECT_EQ(ParseDom("").error().message(), "unexpected end of JSON input");
  // 20000 levels of nesting go past the depth limit.
  EXPECT_FALSE(ParseDom(std::string(20000, '[')));
  EXPECT_FALSE(ParseDom("[1e999]"));  // valid text, but no double holds it

  // Text that the rest of this layer reads with U+FFFD (invalid UTF-8, a
  // lone surrogate) parses the same way here.
  auto lax = ParseDom("[\"a\xff\", \"\\ud800<\"]");
  ASSERT_TRUE(lax) << lax.error().message();
  EXPECT_EQ((*lax)[0].get<std::string>(), "a\uFFFD");
  EXPECT_EQ((*lax)[1].get<std::string>(), "\uFFFD<");
}

}  // namespace
}  // namespace quorvex::platform::json
