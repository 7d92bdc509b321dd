/*
 * Tests ASCII-only case folding and control-byte detection, lexical directory extraction, and
 * exclusive file creation with complete writes. The file tests each run in a fresh temporary
 * directory that is removed with its contents afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/strings.h"

namespace quorvex::platform {
namespace {

namespace fs = std::filesystem;

TEST(StringsTest, FoldsOnlyASCIILetters) {
  // Only A-Z are lowered. The UTF-8 bytes of É and é pass through unchanged, as do '@', '[', '`'
  // and '{', which border the letter ranges.
  EXPECT_EQ(ToLowerASCII("Content-TYPE: \xC3\x89t\xC3\xA9 @[`{"), "content-type: \xC3\x89t\xC3\xA9 @[`{");

  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"Location", "location", true},
      {"", "", true},
      {"abc", "ab", false},
      // '@' and '`' sit next to the letters; only A-Z fold.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;

  EXPECT_TRUE(HasPrefixFoldASCII("HTTPS://x", "https://"));
  EXPECT_TRUE(HasPrefixFoldASCII("https://", "https://"));
  EXPECT_FALSE(HasPrefixFoldASCII("https:/", "https://"));
  EXPECT_FALSE(HasPrefixFoldASCII("http://x", "https://"));
}

TEST(StringsTest, ControlBytes) {
  // Space, bytes above 0x7f (including the UTF-8 form of U+0085 and 0xFF) and '~' do not count.
  // Bytes below 0x20 and 0x7f do.
  EXPECT_FALSE(HasControlByte("http://a b/\xC2\x85\xFF~"));
  EXPECT_TRUE(HasControlByte(std::string_view("a\0b", 3)));
  EXPECT_TRUE(HasControlByte("a\x1f"));
  EXPECT_TRUE(HasControlByte("\x7f"));
  EXPECT_TRUE(HasControlByte("line\n"));
}

TEST(DirOfTest, KeepsThePathAsWritten) {
  struct Case {
    std::string path, dir;
  };
  const std::vector<Case> cases = {
      {"/home/u/.quorvex/config.toml", "/home/u/.quorvex"},
      {"config.toml", "."},
      {"/quorvex", "/"},
      {"//quorvex", "/"},
      {"a//b", "a"},
      {"/a/b/", "/a/b"},
      // A link named "l" may point anywhere: its ".." is not ours to resolve.
      {"/a/l/../b", "/a/l/.."},
  };
  // DirOf works on the string alone. It drops trailing slashes and collapses slash runs, but never
  // resolves ".." or links.
  for (const auto& c : cases) EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorvex-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TempDirTest, CreateExclusiveMakesNewFilesOnly) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    // Twenty calls must give twenty distinct names, each with the given prefix and suffix, exactly
    // mode 0600 and size zero.
    auto f = CreateExclusive(dir_.string(), "x-", ".part", 0600);
    ASSERT_TRUE(f) << f.error().message();
    const std::string name = fs::path(f->path).filename().string();
    EXPECT_TRUE(name.starts_with("x-") && name.ends_with(".part")) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }

  // Creating a file in a directory that does not exist reports ErrNotExist.
  auto missing = CreateExclusive((dir_ / "none").string(), "x-", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist())) << missing.error().message();
}

TEST_F(TempDirTest, WriteAllWritesEverythingOrNamesThePath) {
  auto f = CreateExclusive(dir_.string(), "w-", "");
  ASSERT_TRUE(f);
  // 3 << 20 is 3145728 bytes. The file size must match exactly, so every byte has to be written.
  const std::string data(3 << 20, 'q');
  ASSERT_TRUE(WriteAll(f->fd.get(), data, f->path));
  EXPECT_EQ(fs::file_size(f->path), data.size());

  UniqueFd ro(::open(f->path.c_str(), O_RDONLY | O_CLOEXEC));
  // A descriptor opened read-only fails with EBADF. The message names the path passed in, not the
  // file behind the descriptor.
  auto st = WriteAll(ro.get(), "x", "/some/file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write /some/file: bad file descriptor");
}

}  // namespace
}  // namespace quorvex::platform
