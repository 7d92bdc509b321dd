// The self-updater: checks the release site at start and every few hours,
// installs a version (checked against its published SHA-256) and restarts in
// place. Thread-safe: checks, Info and updates may come from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/records.h"
#include "app/services.h"
#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::app {

// Bounds on what the release site may send and how long it may take. Each
// is far above what a real release needs; tests shrink them.
struct UpdaterLimits {
  size_t latest_file = 64 * 1024;
  size_t checksum_file = 4096;
  size_t archive = size_t{512} << 20;
  // Counted in bytes written, whatever the archive's header claims.
  size_t executable = size_t{512} << 20;
  // Whole exchange of the latest-version and checksum files.
  std::chrono::milliseconds small_file_timeout = std::chrono::seconds(30);
  // Whole exchange of an archive download, even over a slow line.
  std::chrono::milliseconds archive_timeout = std::chrono::minutes(30);
};

// What an updater is built from. Production uses the defaults; tests point
// it at a fake release site and observe the restart.
struct UpdaterOptions {
  // Release download base URL; empty: the build's. A missing final "/" is
  // added. Only https is accepted, or http to a loopback host.
  std::string release_base_url;
  // Period of the check loop, measured from the end of the first check.
  std::chrono::milliseconds check_period = std::chrono::hours(6);
  // Where downloads and extracted executables go; empty: TMPDIR, else /tmp.
  std::string temp_dir;
  // The running executable's path; empty: the platform's (/proc/self/exe).
  std::function<platform::Result<std::string>()> executable_path;
  // Replaces the process with the executable at path, under the program's
  // own arguments and environment; returns only with the failure. Empty:
  // execve of the path with /proc/self/cmdline and the current environment.
  std::function<platform::Error(const std::string& path)> restart;
  UpdaterLimits limits;
};

class Updater : public UpdaterService {
 public:
  // Current = the controller's version, nothing checked yet. The controller
  // is not owned: the updater keeps a weak reference.
  Updater(const std::shared_ptr<App>& app, UpdaterOptions opts);

  // One check at once, then one per period until Stop.
  void Start() override;
  void Stop() override;
  UpdateInfo Info() const override;
  // Asks the release site for the latest version; the outcome is logged and
  // a shown tray is refreshed. Failures change nothing.
  void CheckNow() override;
  // Installs the version the last check found (the tray's update item).
  platform::Status DoUpdate() override;
  // Installs the given version (the compute node's update callback); none
  // when it is not newer than the running one.
  platform::Status DoUpdateToVersion(const std::string& version) override;

 private:
  // The shared steps after the gate; directed: the compute node asked.
  platform::Status update(const std::string& target, bool directed);

  const std::weak_ptr<App> app_;
  const std::string version_;
  const UpdaterOptions opts_;
  const platform::Context done_;  // the stop signal
  std::mutex update_mu_;          // held by the one update operation under way

  mutable std::mutex mu_;  // guards info_; taken after the controller lock, never before it
  UpdateInfo info_;
};

// The product's updater for a run.
std::shared_ptr<UpdaterService> NewUpdater(const std::shared_ptr<App>& app, UpdaterOptions opts = {});

// ---- the steps, exposed for tests ----

// major, minor, patch of "v1.2.3-rc1"-like texts; 0, 0, 0 unless there are
// exactly three dot-separated parts; a part that is no number counts as 0.
std::array<int64_t, 3> parseSemver(std::string_view v);
// True when latest is a higher version than current.
bool isNewer(std::string_view latest, std::string_view current);
// The operating-system and architecture names of release archives.
std::string_view releaseOS();
std::string_view releaseArch();
// base (ending in "/") + "<v>/quorvex-<v>-<os>-<arch>.tar.gz".
std::string archiveURL(std::string_view base, std::string_view version);
// Refuses URLs the updater must not fetch code from: anything but https,
// except http to 127.0.0.1, ::1 or localhost. Every redirect of an update
// request is held to the same rule.
platform::Status checkReleaseURL(std::string_view url);
// True for a version text fit to log, show, store and put in a URL path:
// empty, or up to 64 letters, digits and ".-+_" without "..".
bool validVersion(std::string_view v);
// "version" of the latest-version file under base; an invalid one is an
// error.
platform::Result<std::string> fetchLatestVersion(const std::string& base, const UpdaterLimits& limits);
// Streams url into a new "quorvex-update-*.tar.gz" (0600) in dir.
platform::Result<std::string> downloadToTemp(const std::string& url, const std::string& dir,
                                             const UpdaterLimits& limits);
// Compares the SHA-256 of the file with the hex digest that starts the text
// at checksum_url.
platform::Status verifyChecksum(const std::string& path, const std::string& checksum_url,
                                const UpdaterLimits& limits);
// Lower-case hex SHA-256 of a file's content.
platform::Result<std::string> fileSHA256(const std::string& path);
// Extracts the first regular-file entry named ".../quorvex" of a gzip'd tar
// into a new "quorvex-new-*" (0600) in dir. Entries with absolute paths or
// ".." make the whole archive fail, and so does an executable of more than
// limit bytes.
platform::Result<std::string> extractBinaryFromTarGz(const std::string& path, const std::string& dir,
                                                     size_t limit);

}  // namespace quorvex::app
