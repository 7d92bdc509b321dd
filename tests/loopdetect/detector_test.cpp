/*
 * Feeds chunk sequences one by one to a fresh Detector and checks the first feed that reports,
 * along with its type and pattern. Feeds before that report must come back with an empty type and
 * pattern. Repeat and Concat build the inputs, and the chunks longer than kMaxKeptText exercise
 * the length-and-hash comparison. A second test pins down which phrase lengths the check at the
 * sixteenth feed can see.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "loopdetect/detector.h"

namespace quorvex::loopdetect {
namespace {

struct Verdict {
  size_t at;  // 1-based feed number that reports
  std::string type;
  std::string pattern;
};

struct Case {
  std::string name;
  std::vector<std::string> chunks;
  std::optional<Verdict> want;  // nullopt: no feed reports
};

// Yields n items cycling through cycle, not n copies of it; Repeat({"a","b","c"}, 4) gives a, b,
// c, a.
std::vector<std::string> Repeat(const std::vector<std::string>& cycle, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(cycle[i % cycle.size()]);
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Detector, Verdicts) {
  // Thirty chunks alternating "a" and "", so the fifteenth "a" is feed 29, the number the spaced
  // case expects.
  std::vector<std::string> spaced;
  for (int i = 0; i < 15; ++i) {
    spaced.push_back("a");
    spaced.push_back("");
  }
  const std::string long_chunk(300, 'q');
  // Chunks past what the detector keeps as text (compared by length and hash).
  const std::string big(Detector::kMaxKeptText + 1, 'b');
  std::vector<std::string> bigs_apart;
  // These twenty chunks share everything but their last byte, so only the hash can tell them
  // apart.
  for (int i = 0; i < 20; ++i) bigs_apart.push_back(big + static_cast<char>('a' + i));
  std::string big_b = big, big_c = big;
  // big_b differs from big in its first byte and big_c in its last, giving three distinct long
  // chunks of equal length.
  big_b[0] = 'B';
  big_c.back() = 'C';
  std::vector<std::string> cycle21;
  for (int i = 0; i < 21; ++i) cycle21.push_back("w" + std::to_string(i));

  // Traced counts: fifteen "x" report at feed 15; in the second case, fourteen "x" and a "y" never
  // reach fifteen, and the report comes at feed 24, the ninth "x" after "y"; "p", "q" and fourteen
  // "x" report at feed 16, the last chunk.
  const std::vector<Case> cases = {
      {"fifteen identical chunks", Repeat({"x"}, 20), Verdict{15, "token_repeat", "x"}},
      {"run restarts after another chunk, phrase test catches it",
       Concat(Concat(Repeat({"x"}, 14), {"y"}), Repeat({"x"}, 14)), Verdict{24, "phrase_cycle", "xxx"}},
      {"empty chunks neither count nor break a run", spaced, Verdict{29, "token_repeat", "a"}},
      {"pattern cut to 100 bytes", Repeat({long_chunk}, 15), Verdict{15, "token_repeat", long_chunk.substr(0, 100)}},
      {"three-chunk cycle reported at the sixteenth chunk", Repeat({"a", "b", "c"}, 40),
       Verdict{16, "phrase_cycle", "bca"}},
      {"alternation found through length four", Repeat({"a", "b"}, 40), Verdict{16, "phrase_cycle", "abab"}},
      {"run after other chunks is a phrase cycle first", Concat({"p", "q"}, Repeat({"x"}, 14)),
       Verdict{16, "phrase_cycle", "xxx"}},
      {"phrases longer than twenty are never cycles", Repeat(cycle21, 200), std::nullopt},
      {"fewer than sixteen chunks never run the phrase test", Repeat({"a", "b", "c"}, 15), std::nullopt},
      {"long chunks repeated", Repeat({big}, 20), Verdict{15, "token_repeat", big.substr(0, 100)}},
      {"long chunks that differ in their last byte", bigs_apart, std::nullopt},
      {"a cycle of long chunks", Repeat({big, big_b, big_c}, 40),
       Verdict{16, "phrase_cycle", big_b.substr(0, 100)}},
      {"a run of one long chunk among short ones", Concat({"p", "q"}, Repeat({big}, 14)),
       Verdict{16, "phrase_cycle", big.substr(0, 100)}},
  };

  for (const auto& c : cases) {
    Detector d = NewDetector();
    std::optional<Verdict> got;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      Result r = d.Feed(c.chunks[i]);
      // Only the first report counts, so the loop stops there and later feeds are not checked.
      if (r.Detected) {
        got = Verdict{i + 1, r.Type, r.Pattern};
        break;
      }
      EXPECT_TRUE(r.Type.empty() && r.Pattern.empty()) << c.name;
    }
    // ASSERT rather than EXPECT, so the dereferences of got and want below run only when both hold
    // a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << (got ? " reported at " + std::to_string(got->at) : "");
    if (got) {
      EXPECT_EQ(got->at, c.want->at) << c.name;
      EXPECT_EQ(got->type, c.want->type) << c.name;
      EXPECT_EQ(got->pattern, c.want->pattern) << c.name;
    }
  }
}

TEST(Detector, PhraseTestAtSixteenStopsAtLengthFive) {
  // A six-chunk phrase needs 18 stored chunks; the test at 16 cannot see it,
  // the test at 24 does.
  Detector d;
  auto chunks = Repeat({"1", "2", "3", "4", "5", "6"}, 24);
  for (size_t i = 0; i < chunks.size(); ++i) {
    Result r = d.Feed(chunks[i]);
    // The 24th chunk closes the fourth pass of the six-chunk cycle; every earlier feed, the
    // sixteenth included, must stay silent.
    if (i + 1 < 24) {
      ASSERT_FALSE(r.Detected) << "feed " << i + 1;
    } else {
      EXPECT_TRUE(r.Detected);
      EXPECT_EQ(r.Pattern, "123456");
    }
  }
}

}  // namespace
}  // namespace quorvex::loopdetect
