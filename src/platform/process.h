// Running outside programs with argument lists (never through a shell unless
// the documented command is one). Children start with the default signal
// mask and dispositions and with no descriptors above 2. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::platform::process {

// Finds a program like a shell would: a name with "/" is checked as it
// stands, else each PATH entry (an empty entry meaning "."). The file must be
// a regular executable file. nullopt when none is found.
std::optional<std::string> LookPath(std::string_view name);

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program (resolved through LookPath)
  // The whole environment, "KEY=value"; the caller's own when unset.
  std::optional<std::vector<std::string>> env;
  // Descriptors for the child's stdin/stdout/stderr; -1 inherits.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Starts the child in a new process group whose id is its pid, so that it
  // and everything it starts can be signalled at once.
  bool new_process_group = false;
};

// Starts the program; the caller must Wait() for it.
Result<pid_t> Spawn(const SpawnOptions& opts);

// Waits for the child: its exit code, or -1 and the signal in *signal when a
// signal killed it.
Result<int> Wait(pid_t pid, int* signal = nullptr);

struct Output {
  int exit_code = 0;     // -1 when killed by a signal (the time-out included)
  bool timed_out = false;
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs argv to the end, capturing its output; kills it (SIGKILL) when the
// timeout passes or ctx ends. Fails only when the program cannot be started.
Result<Output> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                   const Context& ctx = Context());

// The process environment as "KEY=value" entries.
std::vector<std::string> Environ();

}  // namespace quorvex::platform::process
