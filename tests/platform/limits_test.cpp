// Bounded reads of what others send or leave behind: limited readers, cut
// error texts, files that are not what they should be, and the temporary
// files of an interrupted write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/files.h"
#include "platform/io.h"

namespace quorvex::platform {
namespace {

namespace fs = std::filesystem;

// An endless stream of one byte that counts what it handed out.
class EndlessReader : public Reader {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    std::fill_n(buf, n, 'z');
    given += n;
    return n;
  }
  size_t given = 0;
};

TEST(LimitedReader, PassesUpToTheLimitAndRefusesMore) {
  struct Case {
    std::string data;
    size_t limit;
    bool fails;
  };
  const Case cases[] = {
      {"", 0, false},
      {"abc", 3, false},
      {"abc", 4, false},
      {"abcd", 3, true},
      {"a", 0, true},
  };
  for (const auto& c : cases) {
    StringReader in(c.data);
    LimitedReader r(in, c.limit);
    auto got = ReadAll(r);
    if (c.fails) {
      ASSERT_FALSE(got) << c.data;
      EXPECT_TRUE(got.error().Is(ErrTooLarge()));
    } else {
      ASSERT_TRUE(got) << c.data << ": " << got.error().message();
      EXPECT_EQ(*got, c.data);
    }
  }
}

TEST(LimitedReader, StopsAnEndlessStreamAtTheLimit) {
  EndlessReader endless;
  LimitedReader r(endless, 5 << 20);
  auto got = ReadAll(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "body too large: over the limit of 5 MiB");
  EXPECT_EQ(endless.given, (5u << 20) + 1);

  EndlessReader again;
  auto all = ReadAll(again, 1000);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "body too large: over the limit of 1000 bytes");
  EXPECT_LE(again.given, 1000u + 16384u);
}

TEST(LimitedReader, ErrorsNameTheLimitInItsUnit) {
  EXPECT_EQ(TooLargeError(4 << 10).message(), "body too large: over the limit of 4 KiB");
  EXPECT_EQ(TooLargeError(3 << 20, "file").message(), "file too large: over the limit of 3 MiB");
  EXPECT_EQ(TooLargeError(1500).message(), "body too large: over the limit of 1500 bytes");
}

TEST(ErrorBody, IsCutAtTheLimitAndMarked) {
  struct Case {
    std::string body;
    size_t limit;
    std::string want;
  };
  const std::string mark(kTruncatedMark);
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven byte", 10, "eleven byt" + mark},
      // A cut never splits a character: "é" is two bytes, "€" three.
      {"abcdefghi\xc3\xa9", 10, "abcdefghi" + mark},
      {"abcdefgh\xe2\x82\xac", 10, "abcdefgh" + mark},
      {"abcdefg\xe2\x82\xac", 10, "abcdefg\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    StringReader r(c.body);
    EXPECT_EQ(ReadErrorBody(r, c.limit), c.want) << c.body;
    EXPECT_EQ(CutText(c.body, c.limit), c.want) << c.body;
  }
  EndlessReader endless;
  EXPECT_EQ(ReadErrorBody(endless), std::string(kMaxErrorBody, 'z') + mark);
  EXPECT_EQ(endless.given, kMaxErrorBody + 1);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvx-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& data) const { std::ofstream(path(name)) << data; }
  fs::path dir_;
};

TEST_F(FilesTest, ReadsOnlyBoundedRegularFiles) {
  write("small", "hello");
  write("big", std::string(2000, 'b'));
  fs::create_symlink(path("small"), path("link-to-small"));
  fs::create_symlink("/dev/zero", path("link-to-zero"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("dir"));

  struct Case {
    std::string name;
    std::string want;  // content, or the error text after "read <path>: "
    bool ok;
  };
  const Case cases[] = {
      {"small", "hello", true},
      {"link-to-small", "hello", true},
      {"big", "file too large: over the limit of 1000 bytes", false},
      {"link-to-zero", "not a regular file", false},
      // Opening a FIFO without a writer does not wait for one.
      {"fifo", "not a regular file", false},
      {"dir", "is a directory", false},
  };
  for (const auto& c : cases) {
    auto got = ReadRegularFile(path(c.name), 1000);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "read " + path(c.name) + ": " + c.want);
    }
  }
  auto missing = ReadRegularFile(path("none"), 1000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST_F(FilesTest, AWriteRemovesTheLeftoversOfKilledWrites) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto leftover = [&](const std::string& name, bool aged) {
    write(name, "partial");
    if (aged) fs::last_write_time(path(name), old);
  };
  leftover(".config.toml.tmp-Ab12Cd", true);
  leftover(".config.toml.tmp-zzzzzz", true);
  // A killed write's file is known by its lock being gone, not by its age.
  leftover(".config.toml.tmp-fresh1", false);
  // Not ours: another file's, another pattern.
  leftover(".other.toml.tmp-Ab12Cd", true);
  leftover(".config.toml.tmp-Ab12Cd7", true);
  leftover("config.toml.tmp-Ab12Cd", true);
  // An old one that a live (stuck) writer still holds.
  leftover(".config.toml.tmp-held12", true);
  int held = ::open(path(".config.toml.tmp-held12").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A directory of that name is not a file of ours.
  fs::create_directory(path(".config.toml.tmp-dir123"));
  fs::last_write_time(path(".config.toml.tmp-dir123"), old);

  ASSERT_TRUE(WriteFileAtomic(path("config.toml"), "new", 0600));
  ::close(held);

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"config.toml", ".other.toml.tmp-Ab12Cd", ".config.toml.tmp-Ab12Cd7",
                                          "config.toml.tmp-Ab12Cd", ".config.toml.tmp-held12",
                                          ".config.toml.tmp-dir123"}));
  std::ifstream f(path("config.toml"));
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "new");
}

// At start-up every killed write's file goes, whichever file it was for;
// a live write's and everything that is not of the pattern stay.
TEST_F(FilesTest, AbandonedWritesOfAnyFileAreRemoved) {
  for (const char* name : {".config.toml.tmp-Ab12Cd", ".benchmark.json.tmp-x9Y8z7", ".b.tmp-123456", ".held.tmp-Ab12Cd",
                           ".tmp-Ab12Cd", ".config.toml.tmp-Ab12C", "config.toml", ".config.toml", "notes.tmp-Ab12Cd"}) {
    write(name, "partial");
  }
  fs::create_directory(path(".dir.tmp-Ab12Cd"));
  fs::create_symlink(path("config.toml"), path(".link.tmp-Ab12Cd"));
  int held = ::open(path(".held.tmp-Ab12Cd").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  RemoveAbandonedWrites(dir_.string());
  ::close(held);

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".held.tmp-Ab12Cd", ".tmp-Ab12Cd", ".config.toml.tmp-Ab12C", "config.toml",
                                          ".config.toml", "notes.tmp-Ab12Cd", ".dir.tmp-Ab12Cd",
                                          ".link.tmp-Ab12Cd"}));
  EXPECT_TRUE(fs::exists(path("config.toml")));
}

}  // namespace
}  // namespace quorvex::platform
