// Whole-file reads, atomic whole-file replacement with a fixed mode, and
// directories with a fixed mode: what the files under ~/.quorvex need.
// No shared state; safe from any thread (two writers of one path: last wins).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace quorvex::platform {

// Owns a descriptor and closes it, unless released first. One thread.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now and reports the close's own result (a late write error on
  // some file systems shows up only here).
  int Close();

 private:
  int fd_;
};

// strerror in lower case, like the system error texts that callers and
// users compare with ("no such file or directory", "permission denied").
std::string ErrnoText(int e);
// "<op> <path>: <reason>"; ENOENT is ErrNotExist() wrapped with "<op> <path>".
Error PathError(std::string_view op, std::string_view path, int e);

// The directory of path as written: everything before its last "/" without
// trailing slashes; "." for a bare name, "/" for a name in the root. No
// "." or ".." is resolved, so a link on the way keeps its meaning.
std::string DirOf(std::string_view path);

// Writes all of data, through short and interrupted writes. Errors read
// "write <path>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view path);

// A new file dir/<prefix><random decimal><suffix> of the given mode, created
// exclusively (another number while the name is taken), open for writing.
struct CreatedFile {
  UniqueFd fd;
  std::string path;
};
Result<CreatedFile> CreateExclusive(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                    mode_t mode = 0600);

// "no such file or directory", recognised with Is() through the
// "open <path>: ..." wrapping that ReadFile adds.
const Error& ErrNotExist();

// The whole content of a file. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Like ReadFile, for a file that someone else may have replaced: only a
// regular file (a link to one counts) of at most limit bytes is read.
// Anything else fails before a byte is read: "read <path>: is a directory",
// "read <path>: not a regular file", or "read <path>: file too large: over the limit of ..." (Is()
// ErrTooLarge()). Opening never waits for a FIFO's writer.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// What ReadRegularFile opens, for a reader that stops before the end: only
// a regular file, opened without waiting for a FIFO's writer. Errors as
// ReadRegularFile's.
Result<UniqueFd> OpenRegularFile(const std::string& path);

// Reads an open file; errors read "read <path>: <reason>". One thread.
class FileReader : public Reader {
 public:
  FileReader(const UniqueFd& fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  const UniqueFd& fd_;
  std::string path_;
};

// Replaces the file at path with data so that a reader sees either the old
// or the new content, never a part: a temporary file in the same directory
// is written, synced and renamed over path. The file ends with exactly the
// given mode, also when an older file had another one. On failure the old
// file is left as it was and the temporary file is removed. The temporary
// files that earlier writes of path left behind when they were killed are
// removed first.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that WriteFileAtomic left in dir when it was
// killed before its rename, whatever file they were for. A write still
// under way elsewhere keeps its own.
void RemoveAbandonedWrites(const std::string& dir);

// Creates the directory and any missing parents; directories it creates get
// exactly `mode`, an existing directory keeps its own. A non-directory in
// the way is an error "mkdir <path>: not a directory".
Status EnsureDir(const std::string& path, mode_t mode);

// The directory at path, open, when it is fit for this user's private files:
// owned by this user (the effective one) and writable by no one else, so
// that nobody else can place or swap a name in it. A symbolic link to it
// counts only when the link is this user's too. Errors read
// "use <path>: owned by another user", "use <path>: writable by group or
// others", "use <path>: not a directory", or the open's own.
Result<UniqueFd> OpenPrivateDir(const std::string& path);

}  // namespace quorvex::platform
