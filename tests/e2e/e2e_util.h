// Running the built quorvex program in end-to-end tests: a child with its
// own environment, PATH, scripted input and captured output, temporary homes
// and free loopback ports. A Child is driven by one test thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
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

// A port on 127.0.0.1 that was free a moment ago, and never one this process
// had before: the kernel hands a port just given back out again, so two ports
// asked for in a row (a proxy's and its dashboard's) could be the same one.
inline int FreePort() {
  static std::set<int> given;
  for (int tries = 0; tries < 100; ++tries) {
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
    if (given.insert(ntohs(a.sin_port)).second) return ntohs(a.sin_port);
  }
  return 0;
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

// The name of the variable that marks every process of one test run; CI
// looks for processes that still carry it once the tests have ended.
inline constexpr char kRunMarker[] = "QUORVEX_TEST_RUN";

// env plus this run's marker, when the tests run under one.
inline std::vector<std::string> WithRunMarker(std::vector<std::string> env) {
  if (const char* run = std::getenv(kRunMarker)) env.push_back(std::string(kRunMarker) + "=" + run);
  return env;
}

// The environment for the program: a PATH with nothing on it unless the test
// names a folder of its own (see BinDir), no proxies but a dead one for
// anything that is not loopback (so a slip can never leave the machine), no
// display.
inline std::vector<std::string> BaseEnv(const std::string& home, const std::string& path = "") {
  return {"HOME=" + home, "PATH=" + (path.empty() ? home + "/no-programs" : path), "HTTP_PROXY=http://127.0.0.1:9",
          "HTTPS_PROXY=http://127.0.0.1:9"};
}

// A folder that is a program's whole PATH: the scripts a test writes into it
// and links to the few real programs those scripts use, so that nothing
// installed on the machine stands in for a program meant to be absent.
class BinDir : public TempDir {
 public:
  explicit BinDir(std::initializer_list<const char*> real_programs = {}) {
    for (const char* name : real_programs) {
      auto real = platform::process::LookPath(name);
      if (!real) {
        ADD_FAILURE() << name << " is not installed";
        continue;
      }
      std::filesystem::create_symlink(*real, std::filesystem::path(path()) / name);
    }
  }
};

// A program other than quorvex (the stand-alone fakes).
struct Program {
  std::string path;
};

// A program run in a process group of its own: whatever it starts is killed
// with it when the test is done with it, or when a wait runs out, so no
// process outlives the test. Every wait is bounded.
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
    so.env = WithRunMarker(std::move(env));
    so.stdin_fd = in[0];
    so.stdout_fd = out[1];
    so.stderr_fd = err[1];
    so.new_process_group = true;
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
      endGroup();
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    joinReaders();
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
  // time-out, when the program is killed. Once the program has ended, what
  // it started gets a moment to finish (while it holds the program's output
  // open), then whatever is left of the group is killed.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // Not reaped yet: the group keeps its id while it is signalled.
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    if (ended) {
      for (auto grace = std::chrono::steady_clock::now() + 5s;
           open_readers_ > 0 && std::chrono::steady_clock::now() < grace;) {
        std::this_thread::sleep_for(10ms);
      }
    }
    endGroup();
    int st = 0;
    ::waitpid(pid_, &st, 0);
    if (!ended) {
      status_ = -1;
      joinReaders();
      ADD_FAILURE() << "program did not end in time; stderr:\n" << Err();
      return std::nullopt;
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    joinReaders();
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
  // The program's group, the program included.
  void endGroup() const { ::kill(-pid_, SIGKILL); }

  // The output pipes end once the group is gone, unless a process left the
  // group and holds them; the readers are not waited for beyond a bound.
  void joinReaders() {
    give_up_at_ = (std::chrono::steady_clock::now() + 5s).time_since_epoch().count();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    if (abandoned_) ADD_FAILURE() << "a process outside the program's group kept its output open";
  }

  void drain(int fd, std::string& sink) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready == 0) {
        auto until = give_up_at_.load();
        if (until != 0 && std::chrono::steady_clock::now().time_since_epoch().count() > until) {
          abandoned_ = true;
          break;
        }
        continue;
      }
      ssize_t n = ready < 0 ? -1 : ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      sink.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    --open_readers_;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::atomic<std::chrono::steady_clock::rep> give_up_at_{0};
  std::atomic<bool> abandoned_{false};
  std::atomic<int> open_readers_{2};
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
