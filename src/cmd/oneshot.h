// The one-shot commands (status, benchmark, debug tools, install-app,
// uninstall) and the serve pre-flight checks, for the command tree and its
// tests. Each runs on the tree's one thread; the helpers keep no state.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/benchmark.h"
#include "cmd/command.h"
#include "config/config.h"
#include "platform/error.h"

namespace quorvex::cmd {

// ---- shared -----------------------------------------------------------------

// The settings for filling flags that were not given: the loaded ones, or
// the built-in defaults when they cannot be loaded.
config::Config settingsOrDefaults();
// A string flag's value: as given, else the setting when not empty, else the
// flag's default.
std::string flagOrSetting(const Command& cmd, std::string_view flag, const std::string& setting);

// One answer line from in (up to and including a line feed; at the end of
// input whatever was read), lower-cased, blanks trimmed at both ends.
std::string readAnswer(std::istream& in);

// $HOME, refused when it is unset, empty or not an absolute path, so that no
// path built on it can land somewhere the user did not name.
platform::Result<std::string> homeDir();

// ---- status, benchmark, debug tools -----------------------------------------

platform::Status runStatus(Command& cmd, const std::vector<std::string>& args);

// bench: time-outs and probe locations of the benchmark (tests shrink them).
platform::Status runBenchmark(Command& cmd, const std::vector<std::string>& args,
                              const benchmark::Settings& bench = {});
// The benchmark configuration for a context limit: the default one for 0 or
// below.
benchmark::Config benchmarkConfigFor(int64_t max_context);

// timeout bounds each exchange with the local Ollama server.
platform::Status runDebugTools(Command& cmd, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));
// True when the model's template or modelfile names a tool-calling marker;
// false on any failure.
bool checkTemplateForTools(std::string_view ollama_url, std::string_view model,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The text as it is up to 200 bytes, else its first 200 bytes and "...".
std::string truncate(std::string_view text);

// ---- serve pre-flight -------------------------------------------------------

// The model check and the benchmark offer before serve starts, for the model
// and Ollama server that will be served (flag, else setting, else default).
// Fails only when the model cannot be made present; the failure is already
// logged and the caller ends the process with status 1.
platform::Status servePreflight(Command& cmd, const benchmark::Settings& bench = {});
// The progress line of a model pull, overwriting the previous one; width is
// the length of the text shown last, and is updated.
void serveProgress(std::ostream& out, size_t& width, const std::string& status, int64_t completed, int64_t total);

// ---- install-app, uninstall -------------------------------------------------

// The application picture, a 500 x 500 PNG, from the compiled-in assets;
// empty when the build left it out.
std::string_view appIconPNG();

// The desktop entry file's whole content.
std::string desktopEntry();

platform::Status runInstallApp(Command& cmd, const std::vector<std::string>& args);

// The path of the running executable.
using ExecutableFunc = std::function<platform::Result<std::string>()>;
platform::Result<std::string> runningExecutable();

// Never fails; executable says which file is the program (tests point it at
// a copy).
platform::Status runUninstall(Command& cmd, const std::vector<std::string>& args,
                              const ExecutableFunc& executable = runningExecutable);

}  // namespace quorvex::cmd
