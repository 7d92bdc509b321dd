// The install-app command: the desktop entry and icon for app launchers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "app/assets.h"
#include "cmd/commands.h"
#include "cmd/oneshot.h"
#include "platform/files.h"
#include "platform/process.h"

namespace quorvex::cmd {

namespace {

using platform::Error;
using platform::Fail;
using platform::Status;
namespace fs = std::filesystem;

// The launcher caches may take a while on a big icon theme, but a hung one
// must not keep the command from ending.
constexpr auto kCacheProgramTimeout = std::chrono::seconds(30);

std::string joined(const std::string& home, std::initializer_list<const char*> parts) {
  fs::path p(home);
  for (const char* part : parts) p /= part;
  return p.lexically_normal().string();
}

// Creates the directory and its missing parents with mode (less the umask);
// existing ones are left as they are.
Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(platform::PathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(platform::PathError("mkdir", path, e));
  }
  return {};
}

// Writes the file in place: a new one gets mode (less the umask), an
// existing one is truncated and keeps its own.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(platform::PathError("open", path, errno));
  if (auto st = platform::WriteAll(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return Fail(platform::PathError("close", path, errno));
  return {};
}

// Refreshes a launcher cache when the program is there; whatever happens is
// of no concern to the command.
void refresh(const char* program, const std::string& dir) {
  (void)platform::process::Run({program, dir}, kCacheProgramTimeout);
}

}  // namespace

std::string_view appIconPNG() {
  const app::assets::File* icon = app::assets::Find(app::assets::Embedded(), "icon.png");
  return icon != nullptr ? icon->data : std::string_view();
}

std::string desktopEntry() {
  return "[Desktop Entry]\n"
         "Name=quorvex\n"
         "Comment=Meridel Network\n"
         "Exec=/usr/local/bin/quorvex app\n"
         "Icon=quorvex\n"
         "Type=Application\n"
         "Categories=Utility;Network;\n"
         "Terminal=false\n"
         "StartupNotify=false\n";
}

Status runInstallApp(Command& cmd, const std::vector<std::string>&) {
  auto home = homeDir();
  if (!home) return platform::Wrapped(home.error(), "get home dir");
  const std::string apps_dir = joined(*home, {".local", "share", "applications"});
  const std::string desktop_file = joined(apps_dir, {"quorvex.desktop"});
  const std::string theme_dir = joined(*home, {".local", "share", "icons", "hicolor"});
  const std::string icon_dir = joined(theme_dir, {"256x256", "apps"});
  const std::string icon_file = joined(icon_dir, {"quorvex.png"});
  std::ostream& out = cmd.Out();

  if (auto s = makeDirs(apps_dir, 0755); !s) return platform::Wrapped(s.error(), "create applications dir");
  if (auto s = writeFile(desktop_file, desktopEntry(), 0644); !s) {
    return platform::Wrapped(s.error(), "write desktop file");
  }
  out << "Installed " << desktop_file << "\n";
  out.flush();

  if (auto s = makeDirs(icon_dir, 0755); !s) return platform::Wrapped(s.error(), "create icon dir");
  const std::string_view icon = appIconPNG();
  // Only a broken build lacks the picture; an empty icon file is no icon.
  if (icon.empty()) return Fail("write icon: the application icon is not built into this program");
  if (auto s = writeFile(icon_file, icon, 0644); !s) return platform::Wrapped(s.error(), "write icon");
  out << "Installed " << icon_file << "\n";
  out.flush();

  refresh("update-desktop-database", apps_dir);
  refresh("gtk-update-icon-cache", theme_dir);
  out << "quorvex should now appear in your app launcher.\n";
  out.flush();
  return {};
}

void addInstallAppCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "install-app", "Install a .desktop entry for app launchers",
      "Installs a .desktop file and icon so quorvex appears in GNOME, KDE, and other XDG-compliant app "
      "launchers.");
  c->action = runInstallApp;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
