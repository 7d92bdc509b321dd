// The uninstall command: removes the program, its settings and its desktop
// integration, after a confirmation.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "cmd/commands.h"
#include "cmd/oneshot.h"
#include "platform/files.h"

namespace quorvex::cmd {

namespace {

namespace fs = std::filesystem;

void report(Command& cmd, const std::string& path, const std::string& failure) {
  if (failure.empty()) {
    cmd.Out() << "Removed " << path << "\n";
    cmd.Out().flush();
  } else {
    cmd.Err() << "Warning: could not remove " << path << ": " << failure << "\n";
    cmd.Err().flush();
  }
}

// One file (never a directory tree): "" when removed, else the reason.
std::string removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return "";
  return "remove " + path + ": " + platform::ErrnoText(errno);
}

}  // namespace

platform::Result<std::string> runningExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return platform::Fail("readlink /proc/self/exe: " + ec.message());
  return p.string();
}

platform::Status runUninstall(Command& cmd, const std::vector<std::string>&, const ExecutableFunc& executable) {
  cmd.Out() << "This will remove quorvex and its configuration. Continue? [y/N]: ";
  cmd.Out().flush();
  const std::string answer = readAnswer(cmd.In());
  if (answer != "y" && answer != "yes") {
    cmd.Out() << "Cancelled.\n";
    cmd.Out().flush();
    return {};
  }

  // Everything below the home directory is skipped unless HOME names one
  // plainly: an empty or relative HOME would aim the removal somewhere else.
  auto home = homeDir();
  if (!home) {
    // Said out loud: the closing line would otherwise read as if the
    // settings were gone too.
    cmd.Err() << "Warning: could not remove ~/.quorvex or the desktop files: " << home.error().message() << "\n";
    cmd.Err().flush();
  } else {
    if (auto dir = config::ConfigDir()) {
      std::error_code ec;
      // Does not follow symbolic links: a linked ~/.quorvex loses the link
      // only, never what it points at.
      fs::remove_all(*dir, ec);
      report(cmd, *dir, ec ? "remove " + *dir + ": " + platform::ErrnoText(ec.value()) : "");
    }
    for (const fs::path& p :
         {fs::path(*home) / ".local" / "share" / "applications" / "quorvex.desktop",
          fs::path(*home) / ".local" / "share" / "icons" / "hicolor" / "256x256" / "apps" / "quorvex.png"}) {
      const std::string path = p.lexically_normal().string();
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      report(cmd, path, removeFile(path));
    }
  }

  if (auto exe = executable()) {
    // Only the file the path resolves to is removed: when the links cannot
    // be followed, removing the path itself could hit a link, not the program.
    std::error_code ec;
    fs::path resolved = fs::canonical(*exe, ec);
    if (ec) {
      report(cmd, *exe, "resolve " + *exe + ": " + platform::ErrnoText(ec.value()));
    } else {
      report(cmd, resolved.string(), removeFile(resolved.string()));
    }
  }

  cmd.Out() << "quorvex has been uninstalled.\n";
  cmd.Out().flush();
  return {};
}

void addUninstallCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "uninstall", "Remove quorvex from this system",
      "Remove the quorvex binary, configuration directory, and platform app integration (macOS .app bundle, Linux "
      ".desktop file).");
  c->action = [](Command& cmd, const std::vector<std::string>& args) { return runUninstall(cmd, args); };
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
