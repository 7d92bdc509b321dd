// Running the built quorvex program in end-to-end tests: a child with its
// own environment, scripted input and captured output, temporary homes and
// free loopback ports. A Child is driven by one test thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/process.h"

namespace quorvex::e2e {

using namespace std::chrono_literals;

inline const char* QuorvexExe() { return QUORVEX_EXE; }

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string ReadFileOr(const std::string& path, std::string fallback = "<missing>") {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fallback;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorvex-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Every file below the directory with its content, to see what changed.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
      out[e.path().string()] = e.is_regular_file() ? ReadFileOr(e.path().string()) : "<dir>";
    }
    return out;
  }
  void Write(const std::string& rel, const std::string& content, std::filesystem::perms mode = {}) const {
    auto p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (mode != std::filesystem::perms{}) std::filesystem::permissions(p, mode);
  }

 private:
  std::string path_;
};

// The environment for the program: no proxies but a dead one for anything
// that is not loopback (so a slip can never leave the machine), no display.
inline std::vector<std::string> BaseEnv(const std::string& home, const std::string& path = "/usr/bin:/bin") {
  return {"HOME=" + home, "PATH=" + path, "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"};
}

// A program other than quorvex (the stand-alone fakes).
struct Program {
  std::string path;
};

class Child {
 public:
  Child(const std::vector<std::string>& args, std::vector<std::string> env, const std::string& input = "")
      : Child(Program{QuorvexExe()}, args, std::move(env), input) {}
  Child(const Program& program, const std::vector<std::string>& args, std::vector<std::string> env,
        const std::string& input = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    platform::process::SpawnOptions so;
    so.argv.push_back(program.path);
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.env = std::move(env);
    so.stdin_fd = in[0];
    so.stdout_fd = out[1];
    so.stderr_fd = err[1];
    auto pid = platform::process::Spawn(so);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!pid) {
      ADD_FAILURE() << pid.error().message();
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return;
    }
    pid_ = *pid;
    // The whole input, then end of input.
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(in[1]);
    out_thread_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
    err_thread_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    // The program's own children may hold the pipes; they end with it.
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Waits until the program catches sig (its SigCgt mask in /proc), so a
  // signal sent afterwards reaches its handler instead of the default
  // action; false after the bound.
  bool WaitCatching(int sig, std::chrono::milliseconds bound = 10s) const {
    const uint64_t bit = uint64_t{1} << (sig - 1);
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & bit)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The exit status (a signal's death as 128 + signal); nullopt after the
  // time-out, when the program is killed.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = -1;
        ADD_FAILURE() << "program did not end in time; stderr:\n" << Err();
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    return status_;
  }

  std::string Out() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Waits until standard error contains text.
  bool WaitErr(const std::string& text, std::chrono::milliseconds timeout = 15s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void drain(int fd, std::string& sink) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      sink.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

// Polls cond until it holds.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Polls url until it answers 200.
inline bool WaitHealthy(const std::string& url, std::chrono::milliseconds timeout = 15s) {
  platform::http::Client client(platform::http::ClientOptions{std::chrono::milliseconds(1000)});
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = client.Get(platform::Context(), url); r && (*r)->status() == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace quorvex::e2e
