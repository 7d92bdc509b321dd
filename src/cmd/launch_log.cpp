// Where the log of a launch goes, and whether the proxy that answers on the
// launcher's port is the one running in this process.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "cmd/commands.h"
#include "platform/files.h"
#include "platform/http_server.h"
#include "platform/io.h"

namespace quorvex::cmd {

using platform::Fail;

LaunchLog::LaunchLog(std::string path, size_t cap) : path_(std::move(path)), cap_(cap) {}

LaunchLog::~LaunchLog() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Status LaunchLog::Open() {
  std::lock_guard lk(mu_);
  // Afresh at each launch: what an earlier one left is of no use here.
  (void)::unlink((path_ + ".1").c_str());
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return Fail(platform::PathError("open", path_, errno));
  // An older file may carry other bits; the log may hold request payloads.
  (void)::fchmod(fd_, 0600);
  return {};
}

void LaunchLog::LeaveTerminal() {
  std::lock_guard lk(mu_);
  terminal_ = false;
}

bool LaunchLog::Write(std::string_view entry) {
  std::lock_guard lk(mu_);
  bool out = true;
  if (terminal_) out = platform::WriteAll(STDERR_FILENO, entry, "standard error").has_value();
  if (fd_ < 0) return out;
  std::string cut;
  if (entry.size() > cap_) {  // a whole payload at debug level 2
    cut = platform::CutText(entry, cap_ - platform::kTruncatedMark.size() - 1) + "\n";
    entry = cut;
  }
  if (written_ + entry.size() > cap_ && written_ > 0) {
    // The newest lines matter most: the full file becomes the one older
    // file kept, and a new one begins.
    ::close(fd_);
    (void)::rename(path_.c_str(), (path_ + ".1").c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    written_ = 0;
    if (fd_ < 0) return out;
  }
  // A failed write (a full disk) still counts: the file is only cut sooner.
  (void)platform::WriteAll(fd_, entry, path_);
  written_ += entry.size();
  // Once the tool has the terminal, the file and the dashboard are where
  // the entry goes: it always counts as written.
  return out;
}

platform::Status portFree(int64_t port) {
  platform::http::Server probe([](platform::http::ResponseWriter&, platform::http::ServerRequest&) {});
  auto st = probe.Listen(fmt::format("127.0.0.1:{}", port));
  probe.Shutdown(std::chrono::milliseconds(0));
  return st;
}

bool listenerIsOurs(int64_t port) {
  // The listening socket on 127.0.0.1:port as the kernel lists it: the
  // address as the kernel prints it (the network-order word in hex), the
  // state 0A (listen), then the socket's inode.
  auto table = platform::ReadRegularFile("/proc/net/tcp", kMaxProcNetTCP);
  if (!table) return true;  // cannot tell: the check before the start passed
  const std::string local = fmt::format("{:08X}:{:04X}", htonl(INADDR_LOOPBACK), static_cast<unsigned>(port));
  std::string inode;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string sl, addr, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> sl >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (addr == local && state == "0A") {
      inode = node;
      break;
    }
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool ours = false;
  while (dirent* e = ::readdir(dir)) {
    char target[64];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
      ours = true;
      break;
    }
  }
  ::closedir(dir);
  return ours;
}

}  // namespace quorvex::cmd
