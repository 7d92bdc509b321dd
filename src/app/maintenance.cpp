/*
 * Helpers for replacing the running executable. They remove the .old backup beside its resolved
 * path, probe whether a directory accepts new files, copy a file, quote words for sh, and run a
 * shell command as administrator through pkexec or sudo. Each step that can fail returns a Status
 * instead of logging.
 */
#include "app/maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/process.h"

namespace quorvex::app {

using platform::Fail;

namespace {

// The directory of path, cleaned as text: a part that does not exist yet
// ("sub/..") does not keep a probe from the directory meant.
std::string cleanDirOf(const std::string& path) {
  // lexically_normal can leave a trailing slash ("a/b/.." becomes "a/"), so the slash is stripped,
  // keeping a lone "/"; an empty result stands for the working directory.
  std::string dir = std::filesystem::path(platform::DirOf(path)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

}  // namespace

void cleanupOldBinaryOf(const std::string& exe_path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(exe_path, ec);
  // canonical fails for a path that does not exist, so nothing is unlinked then; the unlink's own
  // result is ignored, so a missing .old file goes unreported.
  if (ec || resolved.empty()) return;
  ::unlink((resolved.string() + ".old").c_str());
}

void CleanupOldBinary() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return;
  cleanupOldBinaryOf(exe.string());
}

bool isDirWritable(const std::string& path) {
  auto probe = platform::CreateExclusive(cleanDirOf(path), ".quorvex-write-test-", "");
  if (!probe) return false;
  probe->fd.reset();
  ::unlink(probe->path.c_str());
  return true;
}

platform::Status copyFile(const std::string& src, const std::string& dst) {
  platform::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(platform::PathError("open", src, errno));
  platform::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (out.get() < 0) return Fail(platform::PathError("open", dst, errno));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(platform::PathError("read", src, errno));
    if (n == 0) break;
    if (auto st = platform::WriteAll(out.get(), {buf, static_cast<size_t>(n)}, dst); !st) return st;
  }
  // release() hands the descriptor over so that it is closed once, here, and a failed close is
  // reported; on the earlier returns, UniqueFd closes both files.
  if (::close(out.release()) != 0) return Fail(platform::PathError("close", dst, errno));
  return {};
}

std::string shellEscape(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, adds a double-quoted ' and reopens, so it's becomes 'it'"'"'s'; an empty
      // word becomes ''.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

platform::Status privilegedInstall(const std::string& src, const std::string& dst) {
  // rm runs only after install succeeds, because of the &&.
  return escalateLinux(fmt::format("install -m 755 {} {} && rm -f {}", shellEscape(src), shellEscape(dst),
                                   shellEscape(dst + ".old")));
}

platform::Status escalateLinux(const std::string& command) {
  namespace process = platform::process;
  if (auto pkexec = process::LookPath("pkexec")) {
    // What pkexec prints is of no use to anyone; only its exit status counts.
    platform::Result<pid_t> pid;
    {
      platform::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      process::SpawnOptions so;
      so.argv = {*pkexec, "sh", "-c", command};
      // Both streams go to /dev/null; null_fd is closed when the block ends, after Spawn has
      // returned.
      so.stdout_fd = null_fd.get();
      so.stderr_fd = null_fd.get();
      pid = process::Spawn(so);
    }
    if (pid) {
      auto code = process::Wait(*pid);
      // Any other pkexec outcome (a failed spawn or wait, or a nonzero exit) falls through to
      // sudo, which is spawned without redirected streams.
      if (code && *code == 0) return {};
    }
  }
  process::SpawnOptions so;
  so.argv = {"sudo", "sh", "-c", command};
  auto pid = process::Spawn(so);
  if (!pid) return Fail(pid.error().Wrap("sudo"));
  int sig = 0;
  auto code = process::Wait(*pid, &sig);
  if (!code) return Fail(code.error().Wrap("sudo"));
  // A death by signal is reported before the exit code is looked at.
  if (sig != 0) return Fail(fmt::format("sudo: signal: {}", strsignal(sig)));
  if (*code != 0) return Fail(fmt::format("sudo: exit status {}", *code));
  return {};
}

}  // namespace quorvex::app
