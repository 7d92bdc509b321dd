/*
 * Keeps the running executable current from a release site. CheckNow fetches the site's
 * latest-version JSON, records the result in info_ under mu_, and then refreshes the tray while
 * holding the controller lock; Start repeats it on a ticker until Stop cancels done_. update is
 * serialised by update_mu_. It downloads the archive for this OS and architecture into a temporary
 * directory and checks it against the published .sha256. It then extracts the regular file named
 * quorvex and installs it in place with a .old backup, or through privilegedInstall. Finally it
 * execs the resolved path with the process's own arguments. Every request goes through releaseGet,
 * which accepts only https URLs or the listed loopback host names, on redirects too.
 */
#include "app/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/core.h>

#include "app/maintenance.h"
#include "build_config.h"
#include "coordinator/url.h"
#include "platform/files.h"
#include "platform/gofmt.h"
#include "platform/http_client.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "platform/time.h"

// Passed to execve so that the restarted program gets this process's environment.
extern char** environ;

namespace quorvex::app {

using platform::Error;
using platform::Fail;
using platform::Logf;
using platform::Result;
using platform::Status;
using platform::Wrapped;
namespace http = platform::http;
namespace json = platform::json;

namespace {

// Used for every read/write loop here and as libarchive's read block size.
constexpr size_t kCopyBuffer = 64 * 1024;
// Caps both what validVersion accepts and how much of a rejected version invalidVersion puts into
// an error.
constexpr size_t kMaxVersion = 64;

// The limit error of a reader, naming what hit the limit.
Error naming(const Error& e, size_t limit, std::string_view what) {
  return e.Is(platform::ErrTooLarge()) ? platform::TooLargeError(limit, what) : e;
}

// Removes a temporary file when the update operation returns, unless kept.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() { Remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void Keep() { path_.clear(); }
  // Idempotent: the path is cleared after unlinking, so the destructor will not unlink a second
  // time.
  void Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

std::string tempDirOf(const UpdaterOptions& o) {
  // The option comes first, then a non-empty TMPDIR, then /tmp.
  if (!o.temp_dir.empty()) return o.temp_dir;
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}

std::string baseURLOf(const UpdaterOptions& o) {
  std::string base = o.release_base_url.empty() ? std::string(build::kReleaseBaseURL) : o.release_base_url;
  // Ensures a trailing slash so that "latest" and version paths can be appended directly; a base
  // ending in "releases" becomes "releases/".
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

Error invalidVersion(std::string_view v) {
  // A version over the cap is not quoted, so no more than kMaxVersion bytes of site text reach an
  // error message.
  if (v.size() > kMaxVersion) return Error(fmt::format("invalid version: longer than {} bytes", kMaxVersion));
  return Error(fmt::format("invalid version {}", platform::Quote(v)));
}

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  // Produces UTC at second precision in the form YYYY-MM-DDTHH:MM:SSZ.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A signed decimal integer, optional sign, digits only; 0 otherwise.
int64_t atoiOrZero(std::string_view s) {
  // from_chars accepts a leading '-' but not '+', so '+' is stripped by hand and "+-5" is refused.
  // Examples: "+7" gives 7, "-3" gives -3, "3a", "" and out-of-range values give 0.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

Result<std::unique_ptr<http::Response>> releaseGet(const std::string& url, std::chrono::milliseconds timeout) {
  // The status code is left to the caller. Both the first URL and every redirect target must pass
  // checkReleaseURL.
  if (auto st = checkReleaseURL(url); !st) return Fail(st.error());
  const http::Client client({.timeout = timeout, .redirect_check = [](const std::string& to) {
                               return checkReleaseURL(to);
                             }});
  return client.Get(platform::Context(), url);
}

Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error(fmt::format("readlink /proc/self/exe: {}", platform::ErrnoText(ec.value()))));
  std::string s = p.string();
  // The file this process started from was replaced (an earlier install).
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends this suffix to the link text when the file has been unlinked; stripping it
  // gives the path where the new executable should go.
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

Result<std::string> resolveSymlinks(const std::string& path) {
  std::error_code ec;
  // Resolves every symlink, so an install replaces the real file rather than a link pointing to
  // it.
  auto p = std::filesystem::canonical(path, ec);
  if (ec) return Fail(Error(fmt::format("lstat {}: {}", path, platform::ErrnoText(ec.value()))));
  return p.string();
}

std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Puts a copy of src at dst through a new file beside dst and a rename, so
// that dst is never half-written and a running executable can be replaced
// (Linux refuses to open one for writing). dst keeps its permission bits.
Status replaceFile(const std::string& src, const std::string& dst) {
  platform::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(platform::PathError("open", src, errno));
  // 0755 applies only when dst does not exist yet; the 07777 mask keeps setuid, setgid and sticky
  // bits as well as permissions.
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(dst.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Created beside dst so that the rename stays on one filesystem, where rename replaces the name
  // in one step.
  auto tmp = platform::CreateExclusive(platform::DirOf(dst), "." + baseOf(dst) + ".new-", "");
  if (!tmp) return Fail(tmp.error());
  platform::UniqueFd out = std::move(tmp->fd);
  // Any early return below unlinks the half-written file; out is closed by its UniqueFd.
  TempFile cleanup(tmp->path);
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(platform::PathError("read", src, errno));
    if (n == 0) break;
    if (auto w = platform::WriteAll(out.get(), {buf.data(), static_cast<size_t>(n)}, tmp->path); !w) return w;
  }
  if (::fchmod(out.get(), mode) != 0) return Fail(platform::PathError("chmod", tmp->path, errno));
  // Flushed before the rename, so the name never points at contents that are not yet on disk.
  if (::fsync(out.get()) != 0) return Fail(platform::PathError("sync", tmp->path, errno));
  // release hands the descriptor over, so UniqueFd does not close it a second time and a close
  // error can be reported.
  if (::close(out.release()) != 0) return Fail(platform::PathError("close", tmp->path, errno));
  if (::rename(tmp->path.c_str(), dst.c_str()) != 0) {
    return Fail(Error(fmt::format("rename {} {}: {}", tmp->path, dst, platform::ErrnoText(errno))));
  }
  // After the rename the temporary name no longer exists, so there is nothing to unlink.
  cleanup.Keep();
  return {};
}

// The previous executable goes to "<dst>.old" first; when the install fails
// it is put back.
Status installInPlace(const std::string& src, const std::string& dst) {
  const std::string backup = dst + ".old";
  ::unlink(backup.c_str());
  // A failed backup only warns: the install proceeds without a fallback.
  if (auto st = copyFile(dst, backup); !st) {
    Logf("Warning: could not create backup: {}", st.error().message());
    // A partial backup must never be restored over the executable.
    ::unlink(backup.c_str());
  }
  if (auto st = replaceFile(src, dst); !st) {
    // If no backup exists the restore fails too and is only logged; the install error is what
    // returns.
    if (auto rs = replaceFile(backup, dst); !rs) Logf("Warning: could not restore backup: {}", rs.error().message());
    return Wrapped(st.error(), "failed to install new binary");
  }
  return {};
}

// Descriptors the new image must not inherit: listening sockets above all,
// which would keep the new program from binding its ports.
void closeOnExecAbove2() {
  // CLOSE_RANGE_CLOEXEC marks the descriptors instead of closing them, so they stay usable if
  // execve fails. The /proc walk below covers kernels without close_range.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // The directory's own descriptor is skipped. Entries "." and ".." parse as 0 and fall under
    // the fd > 2 test.
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(d);
}

Error restartInPlace(const std::string& path) {
  auto cmdline = platform::ReadFile("/proc/self/cmdline");
  if (!cmdline) return cmdline.error();
  std::vector<std::string> args;
  // Arguments are NUL-separated with a trailing NUL, so "a\0b\0" yields exactly "a" and "b" with
  // no empty final argument.
  for (size_t start = 0; start < cmdline->size();) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.emplace_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  closeOnExecAbove2();
  ::execve(path.c_str(), argv.data(), environ);
  // Reached only when execve fails; on success this process image is gone.
  return Error(platform::ErrnoText(errno));
}

}  // namespace

// ---- versions and URLs ----

std::array<int64_t, 3> parseSemver(std::string_view v) {
  // A leading "v" is dropped and two dots are required, otherwise the result is {0, 0, 0}. The
  // patch part is cut at the first '-': "v1.12.3-rc1" gives {1, 12, 3}.
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  size_t first = v.find('.');
  if (first == std::string_view::npos) return {0, 0, 0};
  size_t second = v.find('.', first + 1);
  if (second == std::string_view::npos) return {0, 0, 0};
  std::string_view patch = v.substr(second + 1);
  patch = patch.substr(0, patch.find('-'));
  return {atoiOrZero(v.substr(0, first)), atoiOrZero(v.substr(first + 1, second - first - 1)), atoiOrZero(patch)};
}

// Arrays compare element by element, so "1.10.0" is newer than "1.9.9" and an unparseable latest
// ({0, 0, 0}) is never newer than a parseable current.
bool isNewer(std::string_view latest, std::string_view current) { return parseSemver(latest) > parseSemver(current); }

std::string_view releaseOS() { return "linux"; }

// Chosen at compile time from the target architecture; the name is what the release archive names
// use.
std::string_view releaseArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string archiveURL(std::string_view base, std::string_view version) {
  // Base "…/" with version "v1.2.3" on x86-64 gives "…/v1.2.3/quorvex-v1.2.3-linux-amd64.tar.gz".
  return fmt::format("{}{}/quorvex-{}-{}-{}.tar.gz", base, version, version, releaseOS(), releaseArch());
}

Status checkReleaseURL(std::string_view url) {
  // Plain http only for a release site on this machine named as such (a
  // local mirror, the tests); other loopback addresses are not taken.
  constexpr std::array<std::string_view, 3> kLoopbackNames = {"127.0.0.1", "[::1]", "localhost"};
  // A URL whose origin cannot be parsed falls through to the refusal.
  if (auto origin = coordinator::OriginOf(url)) {
    if (origin->scheme == "https") return {};
    if (std::find(kLoopbackNames.begin(), kLoopbackNames.end(), origin->host) != kLoopbackNames.end()) return {};
  }
  return Fail(fmt::format("refusing insecure release URL {}: https required", platform::Quote(url)));
}

bool validVersion(std::string_view v) {
  // The version becomes a path segment in archiveURL, hence the ban on ".." and on any byte
  // outside this set, including '/'.
  if (v.size() > kMaxVersion || v.find("..") != std::string_view::npos) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+' || c == '_';
  });
}

// ---- release site ----

Result<std::string> fetchLatestVersion(const std::string& base, const UpdaterLimits& limits) {
  // Only a 200 answer is read, and only its first JSON value, within the latest_file byte limit.
  auto resp = releaseGet(base + "latest", limits.small_file_timeout);
  if (!resp) return Fail(resp.error());
  if ((*resp)->status() != 200) {
    int status = (*resp)->status();
    (*resp)->Close();
    return Fail(fmt::format("status {}", status));
  }
  platform::LimitedReader body(**resp, limits.latest_file);
  json::StreamDecoder dec(body);
  auto raw = dec.Next();
  if (!raw) {
    (*resp)->Close();
    return Fail(naming(raw.error(), limits.latest_file, "latest-version file"));
  }
  std::string version;
  auto r = json::ObjectReader::Parse(*raw);
  (*resp)->Close();
  if (!r) return Fail(r.error());
  r->Str("version", &version);
  if (!r->status()) return Fail(r->status().error());
  // Nothing the site wrote reaches a log line, the tray or the state unchecked.
  if (!validVersion(version)) return Fail(invalidVersion(version));
  return version;
}

Result<std::string> downloadToTemp(const std::string& url, const std::string& dir, const UpdaterLimits& limits) {
  auto resp = releaseGet(url, limits.archive_timeout);
  if (!resp) return Fail(resp.error());
  http::Response& answer = **resp;
  if (answer.status() != 200) {
    int status = answer.status();
    answer.Close();
    return Fail(fmt::format("download: status {}", status));
  }
  // A declared size over the limit fails before a byte lands on disk.
  uint64_t declared = 0;
  // A missing or non-numeric header fails to parse and is not refused; only a stated size over the
  // limit, or one too big for uint64_t, is refused here. LimitedReader still caps what is
  // streamed.
  const std::string length = answer.headers().Get("Content-Length");
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
  if ((ec == std::errc() && declared > limits.archive) || ec == std::errc::result_out_of_range) {
    answer.Close();
    return Fail(platform::TooLargeError(limits.archive, "archive"));
  }
  platform::LimitedReader body(answer, limits.archive);
  auto file = platform::CreateExclusive(dir, "quorvex-update-", ".tar.gz");
  if (!file) {
    answer.Close();
    return Fail(file.error());
  }
  platform::UniqueFd out = std::move(file->fd);
  // Unlinks the partial archive on any failure below, until Keep.
  TempFile cleanup(file->path);
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) {
      answer.Close();
      return Fail(naming(n.error(), limits.archive, "archive"));
    }
    if (*n == 0) break;
    if (auto st = platform::WriteAll(out.get(), {buf.data(), *n}, file->path); !st) {
      answer.Close();
      return Fail(st.error());
    }
  }
  answer.Close();
  if (::close(out.release()) != 0) return Fail(platform::PathError("close", file->path, errno));
  cleanup.Keep();
  return file->path;
}

Result<std::string> fileSHA256(const std::string& path) {
  platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(platform::PathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot initialise");
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(platform::PathError("read", path, errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return Fail("sha256: update failed");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Fail("sha256: final failed");
  std::string hex;
  // Lowercase hex, two characters per byte: 64 characters for SHA-256.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Status verifyChecksum(const std::string& path, const std::string& checksum_url, const UpdaterLimits& limits) {
  auto resp = releaseGet(checksum_url, limits.small_file_timeout);
  if (!resp) return Wrapped(resp.error(), "checksum");
  if ((*resp)->status() != 200) {
    int status = (*resp)->status();
    (*resp)->Close();
    return Fail(fmt::format("checksum: status {}", status));
  }
  // A checksum file is one line; anything much longer is not one.
  auto text = platform::ReadAll(**resp, limits.checksum_file);
  (*resp)->Close();
  if (!text) return Wrapped(text.error(), "checksum");

  // "<hex digest>  <file name>" as sha256sum writes it, or the digest alone.
  std::string_view t = json::TrimSpace(*text);
  // Takes only the first whitespace-delimited token and lowercases it, so an uppercase digest
  // still matches the lowercase hex from fileSHA256.
  std::string want(t.substr(0, t.find_first_of(" \t\r\n")));
  platform::ToLowerASCIIInPlace(want);
  const bool hex = want.size() == 64 && std::all_of(want.begin(), want.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return Fail(fmt::format("checksum: no SHA-256 digest in {}", checksum_url));

  auto got = fileSHA256(path);
  if (!got) return Fail(got.error());
  if (*got != want) return Fail(fmt::format("checksum mismatch: archive has SHA-256 {}, release lists {}", *got, want));
  return {};
}

Result<std::string> extractBinaryFromTarGz(const std::string& path, const std::string& dir, size_t limit) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail("archive: out of memory");
  auto archiveError = [&]() -> Error {
    const char* msg = archive_error_string(a.get());
    return Error(msg != nullptr ? msg : "archive read failed");
  };
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads the file in kCopyBuffer-sized blocks.
  if (archive_read_open_filename(a.get(), path.c_str(), kCopyBuffer) != ARCHIVE_OK) return Fail(archiveError());
  // Without gzip libarchive would read a plain tar as well; only gzip'd ones are releases.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Fail("gzip: invalid header");

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Fail("binary not found in archive");
    // ARCHIVE_WARN still yields a usable header, so only worse results abort.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(archiveError());

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    // An entry is unsafe if it is absolute or has any ".." component. Because start runs up to
    // name.size(), a trailing "/.." is caught too: "a/../quorvex" is refused, while "a/..b"
    // passes.
    bool unsafe = name.starts_with('/');
    for (size_t start = 0; !unsafe && start <= name.size();) {
      size_t end = std::min(name.find('/', start), name.size());
      unsafe = name.compare(start, end - start, "..") == 0;
      start = end + 1;
    }
    if (unsafe) return Fail(fmt::format("unsafe path in archive: {}", platform::Quote(name)));
    // Directories, links and the like carry no executable, even when named so.
    if (baseOf(name) != "quorvex" || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry) != nullptr) {
      // continue goes to the next header, and libarchive skips the unread data; the first regular,
      // non-hardlink entry whose last component is quorvex is the one extracted.
      continue;
    }

    // A few compressed megabytes can unpack to gigabytes: an honest header
    // is refused at once, and the bytes written are counted whatever it said.
    if (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > limit) {
      // A size stated above the limit fails before any file is created.
      return Fail(platform::TooLargeError(limit, "executable"));
    }
    auto file = platform::CreateExclusive(dir, "quorvex-new-", "");
    if (!file) return Fail(file.error());
    platform::UniqueFd out = std::move(file->fd);
    TempFile cleanup(file->path);
    std::vector<char> buf(kCopyBuffer);
    for (size_t written = 0;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return Fail(archiveError());
      if (n == 0) break;
      written += static_cast<size_t>(n);
      // Counted per chunk, so an entry without a stated size, or with a false one, stops within
      // one buffer past the limit.
      if (written > limit) return Fail(platform::TooLargeError(limit, "executable"));
      if (auto st = platform::WriteAll(out.get(), {buf.data(), static_cast<size_t>(n)}, file->path); !st) return Fail(st.error());
    }
    if (::close(out.release()) != 0) return Fail(platform::PathError("close", file->path, errno));
    cleanup.Keep();
    return file->path;
  }
}

// ---- the updater ----

Updater::Updater(const std::shared_ptr<App>& app, UpdaterOptions opts)
    : app_(app), version_(app->Version()), opts_(std::move(opts)), done_(platform::Context().WithCancel()) {
  // Current is fixed at construction; only Latest, CheckedAt, Available and Error change later.
  info_.Current = version_;
}

std::shared_ptr<UpdaterService> NewUpdater(const std::shared_ptr<App>& app, UpdaterOptions opts) {
  return std::make_shared<Updater>(app, std::move(opts));
}

void Updater::Start() {
  // Blocks the calling thread: the first check runs at once, later ones on each tick until done_
  // is cancelled.
  CheckNow();
  // A check that outlasts the period is followed by one more at once, not
  // by one for every period it took.
  platform::Ticker ticker(opts_.check_period);
  while (ticker.Wait(done_)) CheckNow();
}

// Makes the ticker's Wait return false, ending Start after any check already running.
void Updater::Stop() { done_.Cancel(); }

UpdateInfo Updater::Info() const {
  std::lock_guard lk(mu_);
  return info_;
}

void Updater::CheckNow() {
  auto latest = fetchLatestVersion(baseURLOf(opts_), opts_.limits);
  if (!latest) {
    Logf("Update check failed: {}", latest.error().message());
    // Kept beside the last good result, so that the dashboard can tell a
    // failed check from an up-to-date one.
    std::lock_guard lk(mu_);
    // Latest and Available keep their previous values; only Error changes.
    info_.Error = latest.error().message();
    return;
  }
  const bool available = isNewer(*latest, version_);
  {
    std::lock_guard lk(mu_);
    info_.Latest = *latest;
    info_.CheckedAt = nowRFC3339();
    info_.Available = available;
    info_.Error.clear();
  }
  // Our lock is released: the controller's lock comes first in the order.
  if (auto app = app_.lock()) {
    auto lk = app->Lock();
    app->updateTray();
  }
  if (available) Logf("Update available: {} \u2192 {}", version_, *latest);
}

Status Updater::DoUpdate() {
  std::string target;
  {
    std::lock_guard lk(mu_);
    target = info_.Latest;
  }
  // Works from the last successful check: with no check yet, Latest is empty, so this logs and
  // returns success without downloading.
  if (target.empty() || !isNewer(target, version_)) {
    platform::LogLine("No update available");
    return {};
  }
  return update(target, false);
}

Status Updater::DoUpdateToVersion(const std::string& version) {
  // Returns success without installing when the requested version is not newer.
  if (!isNewer(version, version_)) {
    Logf("Target version {} is not newer than current {}, skipping", version, version_);
    return {};
  }
  return update(version, true);
}

Status Updater::update(const std::string& target, bool directed) {
  // A tray click during a directed update (or the reverse) is refused: two
  // installs of one executable must not interleave.
  std::unique_lock busy(update_mu_, std::try_to_lock);
  // try_to_lock makes a second concurrent update fail at once instead of waiting for the first.
  if (!busy.owns_lock()) return Fail("another update is in progress");
  if (target.empty() || !validVersion(target)) return Fail(invalidVersion(target));

  if (directed) {
    Logf("Downloading update {} (coordinator-directed)...", target);
  } else {
    Logf("Downloading update {}...", target);
  }
  const std::string tmp = tempDirOf(opts_);
  const std::string url = archiveURL(baseURLOf(opts_), target);
  auto archive_path = downloadToTemp(url, tmp, opts_.limits);
  if (!archive_path) return Wrapped(archive_path.error(), "download failed");
  // Unlinks the archive on every return from here, failures included.
  TempFile archive_file(*archive_path);
  // Nothing downloaded is unpacked, let alone run, before it matches the
  // digest the release site publishes beside it.
  if (auto st = verifyChecksum(*archive_path, url + ".sha256", opts_.limits); !st) {
    return Wrapped(st.error(), "verify failed");
  }

  auto extracted = extractBinaryFromTarGz(*archive_path, tmp, opts_.limits.executable);
  if (!extracted) return Wrapped(extracted.error(), "extract failed");
  TempFile new_file(*extracted);

  auto exe = opts_.executable_path ? opts_.executable_path() : executablePath();
  if (!exe) return Wrapped(exe.error(), "cannot find executable path");
  auto resolved = resolveSymlinks(*exe);
  if (!resolved) return Wrapped(resolved.error(), "cannot resolve symlinks");

  // isDirWritable decides between the direct rename and privilegedInstall.
  if (isDirWritable(*resolved)) {
    if (auto st = installInPlace(*extracted, *resolved); !st) return st;
  } else {
    Logf("Requesting authorization to update {}...", *resolved);
    if (auto st = privilegedInstall(*extracted, *resolved); !st) {
      if (!directed) {
        Logf("Privilege escalation failed: {}", st.error().message());
        Logf("You can update manually: {}",
             fmt::format("sudo cp {} {} && sudo chmod 755 {}", shellEscape(*extracted), shellEscape(*resolved),
                         shellEscape(*resolved)));
        // Keeps the extracted file, so the manual command logged above still names an existing
        // file.
        new_file.Keep();
      }
      return Wrapped(st.error(), "privilege escalation failed");
    }
  }

  if (directed) {
    Logf("Update to {} installed. Restarting...", target);
  } else {
    platform::LogLine("Update installed. Restarting...");
  }
  // A restart that works never comes back to remove them.
  archive_file.Remove();
  new_file.Remove();
  Error why = opts_.restart ? opts_.restart(*resolved) : restartInPlace(*resolved);
  // Both restart paths return only on failure, so reaching this line always yields an error.
  return Wrapped(why, "failed to restart");
}

}  // namespace quorvex::app
