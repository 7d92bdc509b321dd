/*
 * Starts outside programs with posix_spawn and captures their output. The program is first
 * resolved through a PATH search. Spawn then builds spawn attributes and file actions: an empty
 * signal mask, every signal reset to its default, an optional new process group, the requested
 * standard descriptors, and every descriptor from 3 up closed. Run connects stdin to /dev/null and
 * stdout and stderr to two close-on-exec pipes, then polls both pipes until each reaches end of
 * file. It kills the child at the deadline or when the context ends, and finally reaps it with
 * Wait.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "platform/files.h"

extern char** environ;

namespace quorvex::platform::process {
namespace {

// stat follows symlinks, so a link to a regular executable passes; a directory with execute
// permission fails the S_ISREG check.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}



}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name holding a slash, such as "./tool", is never searched in PATH.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutableFile(p)) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  // An unset PATH is searched as the empty string, which yields one empty entry, so only "./name"
  // is tried.
  std::string_view dirs = path ? path : "";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    // For PATH "/bin::/usr/bin" the entries are "/bin", "" and "/usr/bin", and the middle one is
    // searched as "."; a trailing colon likewise adds ".".
    std::string_view dir = dirs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate.append("/").append(name);
    if (isExecutableFile(candidate)) return candidate;
    // The last entry has no colon after it; breaking only after it has been checked keeps it in
    // the search.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Result<pid_t> Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Fail("exec: no command");
  // Only the lookup uses the resolved path; the child's argv[0] stays the name as given.
  auto path = LookPath(opts.argv[0]);
  if (!path) {
    return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", opts.argv[0]));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  // The child starts with nothing blocked and no inherited ignored signals, whatever the calling
  // thread had set.
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_process_group) {
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    // A process group of 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // dup2 clears close-on-exec on the target, so Run's O_CLOEXEC pipe ends survive as 0-2 while
  // their originals above 2 are closed.
  if (opts.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stdin_fd, 0);
  if (opts.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stdout_fd, 1);
  if (opts.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stderr_fd, 2);
  // Descriptors above 2 must not leak into the child (sockets of the proxy,
  // the settings file being written): close them all on exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<char*> argv;
  // The char pointers point into opts' strings, which stay alive until posix_spawn returns;
  // const_cast only fits the C signature.
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // A set env replaces the environment entirely; nothing of the caller's is merged in.
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence rc.
  if (rc != 0) return Fail(fmt::format("fork/exec {}: {}", *path, ErrnoText(rc)));
  return pid;
}

Result<int> Wait(pid_t pid, int* signal) {
  int status = 0;
  for (;;) {
    // Blocks for this one child; EINTR retries, and any other error, such as ECHILD for an already
    // reaped pid, fails.
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return Fail(fmt::format("wait: {}", ErrnoText(errno)));
  }
  // Reset first, so that a normal exit reports signal 0.
  if (signal) *signal = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status) && signal) *signal = WTERMSIG(status);
  return -1;
}

Result<Output> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const Context& ctx) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", ErrnoText(errno)));
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", ErrnoText(errno)));
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  SpawnOptions so;
  so.argv = argv;
  so.stdin_fd = null_in.get();
  so.stdout_fd = out_w.get();
  so.stderr_fd = err_w.get();
  auto pid = Spawn(so);
  if (!pid) return Fail(pid.error());
  // The parent must drop its write ends: while they stay open, read never returns 0, and the loop
  // could end only through the kill time-out.
  out_w.reset();
  err_w.reset();

  Output res;
  auto deadline = Clock::now() + timeout;
  bool killed = false;
  Clock::time_point kill_time;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    auto now = Clock::now();
    // The kill is sent at most once. timed_out is true only when the deadline caused it, not a
    // cancelled ctx.
    if (!killed && (now >= deadline || ctx.Done())) {
      ::kill(*pid, SIGKILL);
      killed = true;
      kill_time = now;
      res.timed_out = now >= deadline;
    }
    // Short polls so a cancelled context is noticed promptly.
    int wait_ms = killed ? 100 : static_cast<int>(std::min<int64_t>(
        50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    // Example: with 30 ms left the wait is min(50, 31) = 31 ms; a 0.4 ms remainder truncates to 0,
    // and the +1 still waits 1 ms instead of spinning.
    int n = ::poll(fds, 2, wait_ms);
    // Any poll error other than EINTR leaves the loop and goes straight to Wait with what was read
    // so far.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        sinks[i]->append(buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_count;
      }
    }
    // A grandchild can keep the pipes open after the child was killed.
    if (killed && Clock::now() > kill_time + std::chrono::seconds(1)) break;
  }
  int sig = 0;
  // Reaping happens even after a kill; the signal number is dropped, so callers see only exit_code
  // -1.
  auto code = Wait(*pid, &sig);
  if (!code) return Fail(code.error());
  res.exit_code = *code;
  return res;
}

}  // namespace quorvex::platform::process
