// The updater against a fake release site: version comparison, checks and
// the update state, the check loop, the update sequence with its checksum,
// archive and install failures, the privileged path through fake
// pkexec/sudo, the compute node's directed update, and a real restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/core.h>

#include "app/maintenance.h"
#include "app/updater.h"
#include "app_env.h"
#include "fakes/fake_release_site.h"
#include "platform/process.h"

namespace quorvex::app {
namespace {

namespace fs = std::filesystem;
using namespace test_env;
using namespace std::chrono_literals;
using fakes::FakeReleaseSite;
using fakes::FakeServer;
using fakes::TarEntry;
using fakes::TarGz;

// The two contents differ so that a test can tell which program sits at the executable path after
// an update, and whether the backup holds the program that was there before.
constexpr char kOldProgram[] = "old program\n";
constexpr char kNewProgram[] = "#!/bin/sh\necho new program\n";

// Builds the archive path relative to the release base URL. For "v0.8.0" it gives
// "v0.8.0/quorvex-v0.8.0-<os>-<arch>.tar.gz" for the host's OS and architecture. Tests prefix "/"
// to compare it with request paths and append ".sha256" for the checksum file.
std::string ArchivePath(const std::string& v) {
  return fmt::format("{}/quorvex-{}-{}-{}.tar.gz", v, v, releaseOS(), releaseArch());
}

// The inner braces close the stream before chmod, so the data is flushed before the mode is set.
// chmod sets the mode exactly, whatever the umask. Failures of either step are not reported.
void WriteFile(const fs::path& p, const std::string& data, mode_t mode) {
  { std::ofstream(p, std::ios::binary) << data; }
  ::chmod(p.c_str(), mode);
}

// Keeps the permission bits plus setuid, setgid and sticky. It returns 0 when stat fails, so a
// missing file matches no real mode.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names are sorted so that comparisons with expected vectors do not depend on directory order.
// directory_iterator throws if the directory cannot be opened.
std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives request paths in the order Requests() returns them, so a test can check both which files
// were fetched and in what sequence.
std::vector<std::string> Paths(const fakes::FakeServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.Requests()) out.push_back(r.path);
  return out;
}

// Nothing reads the machine's power supply in these tests.
Timing QuietTiming() {
  // Keeps every FastTiming value and only replaces the battery probe, which returns an empty
  // reading.
  Timing t = FastTiming();
  t.battery_probe = [] { return battery::Reading{}; };
  return t;
}

// Collects every StatusInfo pushed to the tray. The mutex lets Seen copy the list while Update is
// called from another thread.
class RecordingTray : public TrayView {
 public:
  void Update(const StatusInfo& s) override {
    std::lock_guard lk(mu);
    seen.push_back(s);
  }
  std::vector<StatusInfo> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<StatusInfo> seen;
};

// Each case compares the parsed triples from parseSemver. "v1.0" vs "v0.9.9" is false because a
// two-part version parses as 0.0.0. "v0.7.1+build" vs "v0.7.0" is false because the third part
// "1+build" is not a number and becomes 0. "v0.8.0+build" still beats "v0.7.9" because 8 > 7
// decides it first. "v0.10.0" beats "v0.9.0" because parts compare as numbers, not as text.
TEST(UpdaterVersionTest, IsNewer) {
  struct Case {
    std::string latest, current;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"v0.8.0", "v0.7.0", true},
      {"0.7.1", "v0.7.0", true},
      {"v0.7.1-rc1", "v0.7.0", true},
      {"v0.7.0", "v0.7.0-dirty", false},
      {"v1.0", "v0.9.9", false},
      {"v0.10.0", "v0.9.0", true},
      {"v0.8.0", "dev", true},
      {"", "v0.7.0", false},
      {"v0.8.0+build", "v0.7.9", true},
      {"v0.7.1+build", "v0.7.0", false},
      {"v1.0.0", "v0.99.99", true},
      {"v0.7.0", "v0.8.0", false},
  };
  // Streams both versions on failure so that the failing row can be identified in the output.
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

// As these cases show, one lower-case "v" is dropped, and the text splits on the first two dots
// into three parts. The third part is cut at its first "-". Each part is read as a signed integer,
// and any part that does not parse becomes 0. That covers an empty part, a doubled sign, a leading
// blank and a value too big for int64. Fewer than three parts gives all zeros.
TEST(UpdaterVersionTest, ParseSemver) {
  struct Case {
    std::string v;
    std::array<int64_t, 3> want;
  };
  const std::vector<Case> cases = {
      {"v1.2.3", {1, 2, 3}},
      {"1.2.3-rc1-x", {1, 2, 3}},
      {"V1.2.3", {0, 2, 3}},   // only a lower-case v is dropped
      {"vv1.2.3", {0, 2, 3}},  // and only one
      {"1.2.3.4", {1, 2, 0}},  // the third part keeps further dots
      {"+1.-2.+3", {1, -2, 3}},
      {"1.+-2.3", {1, 0, 3}},
      {"1..3", {1, 0, 3}},
      {"1.2", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"99999999999999999999.1.1", {0, 1, 1}},
      {" 1.2.3", {0, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSemver(c.v), c.want) << c.v;
}

TEST(UpdaterURLTest, OnlyHttpsOrLoopback) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://releases.example.net/", true},
      {"HTTPS://releases.example.net/latest", true},
      {"http://127.0.0.1:8080/latest", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://user@127.0.0.1/x", true},
      {"http://releases.example.net/latest", false},
      {"http://127.0.0.1.example.net/x", false},
      {"http://127.0.0.1@example.net/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///tmp/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto st = checkReleaseURL(c.url);
    EXPECT_EQ(st.has_value(), c.ok) << c.url;
    if (!st) {
      // The refusal message quotes the URL exactly as it was given, so the expected text is built
      // from the case itself.
      EXPECT_EQ(st.error().message(), "refusing insecure release URL \"" + c.url + "\": https required");
    }
  }
}

// An updater for a controller at v0.7.0, its executable in a directory of
// the test's own, and a fake release site.
class UpdaterTest : public AppTest {
 protected:
  // Each test gets a fresh mkdtemp root, with tmp as the updater's temp_dir and bin holding the
  // executable. Because tmp is private to the test, finding it empty afterwards shows that the
  // updater removed every file it made there.
  void SetUp() override {
    AppTest::SetUp();
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/quorvex-upd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tmp_ = root_ / "tmp";
    bin_ = root_ / "bin";
    fs::create_directories(tmp_);
    fs::create_directories(bin_);
    ResetExecutable();
  }
  // The error_code overload keeps a leftover or busy path from throwing during teardown.
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Restores the starting state between table cases. bin holds only the old program with mode
  // 0751, tmp is emptied and recorded restarts are cleared. exe_ is reset to the bin path, undoing
  // tests that point it elsewhere.
  void ResetExecutable() {
    std::error_code ec;
    fs::remove_all(bin_, ec);
    fs::create_directories(bin_);
    exe_ = (bin_ / "quorvex").string();
    WriteFile(exe_, kOldProgram, 0751);
    for (const auto& name : ListDir(tmp_)) fs::remove(tmp_ / name);
    std::lock_guard lk(mu_);
    restarts_.clear();
  }

  // Every app reports v0.7.0 as its current version, which is the "current" that the expected log
  // lines and UpdateInfo values name.
  std::shared_ptr<App> NewQuietApp(config::Config cfg) {
    auto a = App::New("v0.7.0", std::move(cfg), std::make_shared<LogBuffer>(), "", QuietTiming());
    apps_.push_back(a);
    return a;
  }

  // Connects an updater to the fixture. Each install then hits the fake site, writes into tmp_,
  // replaces exe_ and ends in the stub restart rather than an exec. That stub is why a successful
  // install still returns "failed to restart: stub exec".
  UpdaterOptions Options(const FakeReleaseSite& site) {
    UpdaterOptions o;
    o.release_base_url = site.BaseURL();
    o.temp_dir = tmp_.string();
    // The path is read under mu_ on every call, so a test may change exe_ after the Updater
    // exists. The lambda captures this, so the fixture must outlive the Updater.
    o.executable_path = [this]() -> platform::Result<std::string> {
      std::lock_guard lk(mu_);
      return exe_;
    };
    // Records the path it was asked to run and returns an error, so the update call comes back to
    // the test instead of replacing the process.
    o.restart = [this](const std::string& path) {
      std::lock_guard lk(mu_);
      restarts_.push_back(path);
      return platform::Error("stub exec");
    };
    return o;
  }

  std::vector<std::string> Restarts() {
    std::lock_guard lk(mu_);
    return restarts_;
  }

  fs::path root_, tmp_, bin_;
  std::mutex mu_;
  // Tests set exe_ under mu_, because the executable_path callback may read it from another thread
  // at the same time.
  std::string exe_;  // guarded by mu_
  std::vector<std::string> restarts_;
  // Tests note entries().size() before a call and then compare only the lines added after it.
  LogCapture logs_;
};

// The steps run in order against one Updater, so each step sees the state left by the one before
// it. A successful check replaces the result and clears Error, while a failed one only sets Error.
// So "newer" leaves v0.8.0 available, and the three failures after it keep that state. "no version
// key" succeeds with an empty latest version. "keys match in any case" sets v0.9.0, which the
// invalid versions after it never replace.
TEST_F(UpdaterTest, ChecksKeepTheStateOfTheLastSuccessfulOne) {
  struct Step {
    std::string name;
    int status;
    std::string body;
    std::string failure;  // "" when the check succeeds; else the logged line
    bool available;
    std::string latest;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"same version", 200, R"({"version":"v0.7.0"})", "", false, "v0.7.0", {}},
      {"newer", 200, R"({"version":"v0.8.0","notes":"x"})", "", true, "v0.8.0",
       {"Update available: v0.7.0 \u2192 v0.8.0"}},
      {"server error", 500, "boom", "Update check failed: status 500", true, "v0.8.0", {}},
      {"not json", 200, "<html>", "Update check failed: *", true, "v0.8.0", {}},
      {"version not text", 200, R"({"version":8})", "Update check failed: *", true, "v0.8.0", {}},
      {"empty body", 200, "", "Update check failed: EOF", true, "v0.8.0", {}},
      {"no version key", 200, R"({"other":1} trailing)", "", false, "", {}},
      {"keys match in any case", 200, R"({"VERSION":"v0.9.0"})", "", true, "v0.9.0",
       {"Update available: v0.7.0 \u2192 v0.9.0"}},
      // A version is checked before it is logged, shown or stored.
      {"blank in front", 200, R"({"version":" v1.0.0"})", "Update check failed: invalid version \" v1.0.0\"", true,
       "v0.9.0", {}},
      {"line break", 200, R"({"version":"v1.0.0\r\n2026/01/01 00:00:00 forged"})",
       "Update check failed: invalid version \"v1.0.0\\r\\n2026/01/01 00:00:00 forged\"", true, "v0.9.0", {}},
      {"path", 200, R"({"version":"v1.0.0/../../x"})", "Update check failed: invalid version \"v1.0.0/../../x\"",
       true, "v0.9.0", {}},
      {"too long", 200, "{\"version\":\"v1.0.0-" + std::string(60, 'a') + "\"}",
       "Update check failed: invalid version: longer than 64 bytes", true, "v0.9.0", {}},
  };
  FakeServer server;
  FakeReleaseSite site(server);
  auto app = NewQuietApp(BaseSettings());
  Updater u(app, Options(site));
  // Before any check, nothing is available, no latest version or check time is set, and only the
  // current version is known.
  EXPECT_EQ(u.Info(), (UpdateInfo{false, "", "v0.7.0", ""}));

  // CheckedAt must be a UTC time in RFC 3339 form with whole seconds and a trailing Z.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    site.SetLatestRaw(s.status, s.body);
    const UpdateInfo before = u.Info();
    // Marks where this step's log lines begin, because the capture keeps lines from every earlier
    // step.
    const size_t logged = logs_.entries().size();
    u.CheckNow();
    auto entries = logs_.entries();
    std::vector<std::string> lines(entries.begin() + static_cast<std::ptrdiff_t>(logged), entries.end());
    UpdateInfo info = u.Info();
    if (!s.failure.empty()) {
      // The last good result stays, with the failure beside it.
      ASSERT_EQ(lines.size(), 1u);
      // The logged line is the Error field with the prefix in front, so Error holds the bare
      // message.
      EXPECT_EQ("Update check failed: " + info.Error, lines[0]);
      // Copying the old Error into the new info lets one comparison prove that every other field,
      // CheckedAt included, is unchanged.
      info.Error = before.Error;
      EXPECT_EQ(info, before);
      // A failure ending in "*" is matched as a prefix, for messages whose wording the test does
      // not pin, such as a JSON parser's.
      if (s.failure.ends_with("*")) {
        EXPECT_TRUE(lines[0].starts_with(s.failure.substr(0, s.failure.size() - 1))) << lines[0];
      } else {
        EXPECT_EQ(lines[0], s.failure);
      }
      continue;
    }
    EXPECT_EQ(info.Error, "");
    // Only a newer version logs a line. A same-version check or a body without a version key logs
    // nothing.
    EXPECT_EQ(lines, s.lines);
    EXPECT_EQ(info.Available, s.available);
    EXPECT_EQ(info.Latest, s.latest);
    EXPECT_EQ(info.Current, "v0.7.0");
    EXPECT_TRUE(std::regex_match(info.CheckedAt, rfc3339)) << info.CheckedAt;
  }
}

// Both the tray and the updater are attached to the app before the check, so that the check has a
// tray and a status record to refresh.
TEST_F(UpdaterTest, CheckRefreshesAShownTrayAndTheStatusRecord) {
  FakeServer server;
  FakeReleaseSite site(server);
  site.SetLatest("v0.8.0");
  auto app = NewQuietApp(BaseSettings());
  auto tray = std::make_shared<RecordingTray>();
  app->SetTray(tray);
  auto u = std::make_shared<Updater>(app, Options(site));
  app->SetUpdater(u);

  u->CheckNow();
  auto seen = tray->Seen();
  // Exactly one push after the first successful check: one push per check, not one per field.
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].Update.has_value());
  EXPECT_TRUE(seen[0].Update->Available);
  EXPECT_EQ(seen[0].Update->Latest, "v0.8.0");
  // The status record carries the same UpdateInfo that the updater reports.
  EXPECT_EQ(app->Status().Update, u->Info());

  // An invalid version never reaches the tray.
  site.SetLatest("v0.9.0 <b>");
  // A version that fails validation makes the check fail, and a failed check pushes nothing to the
  // tray.
  u->CheckNow();
  EXPECT_EQ(tray->Seen().size(), 1u);
}

// The check builds "<base>/latest" and the update builds "<base>/<archive path>". Both are refused
// by the URL rule, and the message quotes the full URL. The executable stays as it was.
TEST_F(UpdaterTest, InsecureReleaseSiteIsNeverAsked) {
  auto app = NewQuietApp(BaseSettings());
  FakeServer server;
  FakeReleaseSite site(server);
  UpdaterOptions o = Options(site);
  o.release_base_url = "http://releases.example.net";  // refused before any connection
  Updater u(app, o);
  u.CheckNow();
  EXPECT_TRUE(logs_.HasLine(
      "Update check failed: refusing insecure release URL \"http://releases.example.net/latest\": https required"));
  auto st = u.DoUpdateToVersion("v0.8.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "download failed: refusing insecure release URL \"http://releases.example.net/" + ArchivePath("v0.8.0") +
                "\": https required");
  EXPECT_EQ(ReadFileOr(exe_), kOldProgram);
}

// With a one-hour period only the immediate check can happen before Stop, so exactly one request
// arrives. With 2 ms, at least three must arrive, which shows that checks repeat. Start blocks
// until Stop, so it runs on its own thread, which is joined afterwards.
TEST_F(UpdaterTest, LoopChecksAtOnceThenEveryPeriodUntilStopped) {
  FakeServer server;
  FakeReleaseSite site(server);
  site.SetLatest("v0.7.0");
  auto app = NewQuietApp(BaseSettings());
  for (auto period : {std::chrono::milliseconds(1h), std::chrono::milliseconds(2)}) {
    SCOPED_TRACE(period.count());
    // The site and app are shared across both periods, so requests are counted from the number
    // seen before this round.
    const size_t before = server.Count("/latest");
    UpdaterOptions o = Options(site);
    o.check_period = period;
    Updater u(app, o);
    std::thread loop([&] { u.Start(); });
    const size_t want = period == 1h ? 1 : 3;
    // WaitFor returns whether the count was reached within its wait, so a loop that never repeats
    // fails here rather than hanging.
    EXPECT_TRUE(server.WaitFor("/latest", before + want));
    u.Stop();
    loop.join();
    u.Stop();  // once-only: a second stop does nothing
    if (period == 1h) {
      EXPECT_EQ(server.Count("/latest"), before + 1);
    }
  }
}

struct UpdateCase {
  std::string name;
  std::string version;
  // Puts the release of the version on the site; absent: nothing published.
  std::function<void(FakeReleaseSite&, const std::string& path)> publish;
  std::string error;  // exact, or a prefix when it ends in "*"
  std::vector<std::string> lines;
  bool installed = false;
};

// ASSERT_FALSE returns only from this helper, so on a success status the caller goes on with its
// checks. A "*" at the end makes want a prefix.
void ExpectError(const platform::Status& st, const std::string& want) {
  ASSERT_FALSE(st);
  if (want.ends_with("*")) {
    EXPECT_TRUE(st.error().message().starts_with(want.substr(0, want.size() - 1))) << st.error().message();
  } else {
    EXPECT_EQ(st.error().message(), want);
  }
}

// Every case gets a fresh server, site and executable but shares one app. Installed cases fetch
// the archive and then its .sha256, in that order. Failed cases leave the old program alone, and
// all cases leave tmp empty.
TEST_F(UpdaterTest, DirectedUpdate) {
  // The "quorvex/" directory entry comes before "dist/quorvex". So the test expects the updater to
  // skip entries that are not regular files and take a file whose last path component is
  // "quorvex", whatever its folder.
  const std::string archive = TarGz({{"quorvex/", "", 'd'}, {"README", "read me"}, {"dist/quorvex", kNewProgram}});
  // Each callback holds its own copy of the bytes, so the case table can outlive the lambda that
  // built it.
  auto published = [](std::string bytes) {
    return [bytes](FakeReleaseSite& s, const std::string& path) { s.Publish(path, bytes); };
  };
  // The callback captures archive by reference, which is valid because archive lives for the whole
  // test. sum is the full text of the .sha256 file, and an empty sum gives a 404, as the "checksum
  // missing" case expects.
  auto withChecksum = [&](std::string sum) {
    return [&archive, sum](FakeReleaseSite& s, const std::string& path) {
      s.PublishWithChecksum(path, archive, sum);
    };
  };
  const std::string downloading = "Downloading update v0.8.0 (coordinator-directed)...";
  const std::string installed = "Update to v0.8.0 installed. Restarting...";
  // Half of the archive, so reading fails partway. The error is matched only as a prefix because
  // the exact wording depends on where the read stops.
  const std::string truncated = archive.substr(0, archive.size() / 2);
  // An upper-case digest with no file name after it must still match, so the comparison ignores
  // case and needs only the digest.
  std::string upper_digest = fakes::SHA256Hex(archive);
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // "checksum of another file" fails on the digest, not the file name. "same version" and "older
  // version" return success after logging the skip. The version with "/.." is refused before any
  // log line or request.
  const std::vector<UpdateCase> cases = {
      {"executable under dist after a directory of the same name", "v0.8.0", published(archive),
       "failed to restart: stub exec", {downloading, installed}, true},
      {"symbolic link of that name skipped", "v0.8.0",
       published(TarGz({{"quorvex", "", 'l', "/bin/sh"}, {"bin/quorvex", kNewProgram}})),
       "failed to restart: stub exec", {downloading, installed}, true},
      {"bare upper-case digest", "v0.8.0", withChecksum(upper_digest + "\n"),
       "failed to restart: stub exec", {downloading, installed}, true},
      {"archive missing", "v0.8.0", nullptr, "download failed: download: status 404", {downloading}},
      {"checksum missing", "v0.8.0", withChecksum(""), "verify failed: checksum: status 404", {downloading}},
      {"checksum of another file", "v0.8.0", withChecksum(fakes::SHA256Hex("other") + "  x.tar.gz\n"),
       "verify failed: checksum mismatch: archive has SHA-256 " + fakes::SHA256Hex(archive) + ", release lists " +
           fakes::SHA256Hex("other"),
       {downloading}},
      {"checksum file without a digest", "v0.8.0", withChecksum("see the web page\n"),
       "verify failed: checksum: no SHA-256 digest in *", {downloading}},
      {"no executable in the archive", "v0.8.0",
       published(TarGz({{"quorvex.txt", "x"}, {"dist/quorvex-helper", "y"}, {"quorvex/", "", 'd'}})),
       "extract failed: binary not found in archive", {downloading}},
      {"parent directory entry", "v0.8.0", published(TarGz({{"../quorvex", kNewProgram}})),
       "extract failed: unsafe path in archive: \"../quorvex\"", {downloading}},
      {"absolute entry", "v0.8.0", published(TarGz({{"README", "x"}, {"/usr/local/bin/quorvex", kNewProgram}})),
       "extract failed: unsafe path in archive: \"/usr/local/bin/quorvex\"", {downloading}},
      {"plain tar", "v0.8.0", published(fakes::Tar({{"quorvex", kNewProgram}})),
       "extract failed: gzip: invalid header", {downloading}},
      {"cut-off archive", "v0.8.0", published(truncated), "extract failed: *", {downloading}},
      {"same version", "v0.7.0", nullptr, "", {"Target version v0.7.0 is not newer than current v0.7.0, skipping"}},
      {"older version", "v0.6.9", nullptr, "", {"Target version v0.6.9 is not newer than current v0.7.0, skipping"}},
      {"version that climbs out of the release path", "v0.8.0/../../../evil", nullptr,
       "invalid version \"v0.8.0/../../../evil\"", {}},
  };
  auto app = NewQuietApp(BaseSettings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the old program in bin and an empty tmp.
    ResetExecutable();
    FakeServer server;
    FakeReleaseSite site(server);
    // With no publish callback nothing is served, so a request for the archive gets a 404.
    if (c.publish) c.publish(site, ArchivePath(c.version));
    Updater u(app, Options(site));
    const size_t logged = logs_.entries().size();

    auto st = u.DoUpdateToVersion(c.version);

    auto entries = logs_.entries();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<std::ptrdiff_t>(logged), entries.end()),
              c.lines);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ExpectError(st, c.error);
    }
    // Every case, whether it succeeds or fails, must leave the updater's temp directory empty.
    EXPECT_EQ(ListDir(tmp_), std::vector<std::string>{});
    if (c.installed) {
      // An installed case keeps mode 0751 on the new file and saves the old program as quorvex.old
      // beside it. It also asks for a restart with the executable's path.
      EXPECT_EQ(Paths(server), (std::vector<std::string>{"/" + ArchivePath("v0.8.0"),
                                                         "/" + ArchivePath("v0.8.0") + ".sha256"}));
      EXPECT_EQ(ReadFileOr(exe_), kNewProgram);
      EXPECT_EQ(ModeOf(exe_), 0751u);
      EXPECT_EQ(ReadFileOr(exe_ + ".old"), kOldProgram);
      EXPECT_EQ(ListDir(bin_), (std::vector<std::string>{"quorvex", "quorvex.old"}));
      EXPECT_EQ(Restarts(), std::vector<std::string>{exe_});
    } else {
      EXPECT_EQ(ReadFileOr(exe_), kOldProgram);
      EXPECT_EQ(ListDir(bin_), std::vector<std::string>{"quorvex"});
      EXPECT_EQ(Restarts(), std::vector<std::string>{});
      // Any version other than v0.8.0 is rejected before a single request is sent.
      if (c.version != "v0.8.0") {
        EXPECT_EQ(server.Requests().size(), 0u);
      }
    }
  }
}

// text with each "{name}" replaced by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Keys are replaced in the order given, and every occurrence is replaced. The inner loop
  // searches from the start again after each replacement, so a value is expected not to contain
  // its own key.
  for (const auto& [key, value] : values) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// What a hostile route wrote, and whether it has given up.
struct Sent {
  // Atomic because the server's handler thread writes these while the test thread reads them.
  std::atomic<uint64_t> bytes = 0;
  std::atomic<bool> done = false;
};

// Sends head, then filler for as long as the client reads (up to a bound far
// past any limit under test); declared_length, when set, is claimed up front.
fakes::Route Endless(std::string head, std::shared_ptr<Sent> sent, std::string declared_length = "") {
  // Sets the claimed Content-Length first, if there is one, then sends the head followed by 16 KiB
  // chunks. It stops when WriteFlush fails, meaning the client stopped reading, or once 1 GiB has
  // gone out. done is set on the way out so that the test can wait for the handler to finish.
  return [=](platform::http::ResponseWriter& w, platform::http::ServerRequest&) {
    if (!declared_length.empty()) w.Header().Set("Content-Length", declared_length);
    w.WriteHeader(200);
    const std::string filler(16 * 1024, 'a');
    std::string_view piece = head;
    while (sent->bytes < (uint64_t{1} << 30) && w.WriteFlush(piece)) {
      sent->bytes += piece.size();
      piece = filler;
    }
    sent->done = true;
  };
}

// The limits are small: 1 KiB for the latest-version file, 100 bytes for the checksum, 64 KiB for
// the archive and the executable, and 300 ms per request. A failure that ignored a limit would
// read for a long time or run into the 1 GiB bound of Endless.
TEST_F(UpdaterTest, WhatTheReleaseSiteSendsIsBounded) {
  const UpdaterLimits small{.latest_file = 1024,
                            .checksum_file = 100,
                            .archive = 64 * 1024,
                            .executable = 64 * 1024,
                            .small_file_timeout = 300ms,
                            .archive_timeout = 300ms};
  const std::string path = ArchivePath("v0.8.0");
  using Setup = std::function<void(FakeReleaseSite&, std::shared_ptr<Sent>)>;
  struct Case {
    std::string name;
    Setup setup;
    bool check;         // a check rather than an update
    std::string error;  // the check's log line or the update's error
  };
  const std::vector<Case> cases = {
      {"endless latest-version file",
       [](FakeReleaseSite& s, auto sent) { s.server().On("GET", "/latest", Endless("{\"version\":\"v", sent)); }, true,
       "Update check failed: latest-version file too large: over the limit of 1 KiB"},
      {"latest-version file that never comes",
       [](FakeReleaseSite& s, auto) { s.server().On("GET", "/latest", fakes::Hang()); }, true,
       "Update check failed: Get \"{base}latest\": context deadline exceeded (Client.Timeout exceeded while "
       "awaiting headers)"},
      {"endless archive", [&](FakeReleaseSite& s, auto sent) { s.server().On("GET", "/" + path, Endless("", sent)); },
       false, "download failed: archive too large: over the limit of 64 KiB"},
      {"archive declared too large",
       [&](FakeReleaseSite& s, auto sent) { s.server().On("GET", "/" + path, Endless("", sent, "1073741824")); },
       false, "download failed: archive too large: over the limit of 64 KiB"},
      {"archive that never comes", [&](FakeReleaseSite& s, auto) { s.server().On("GET", "/" + path, fakes::Hang()); },
       false,
       "download failed: Get \"{base}" + path +
           "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"endless checksum file",
       [&](FakeReleaseSite& s, auto sent) {
         s.Publish(path, TarGz({{"quorvex", kNewProgram}}));
         // The checksum body begins as a run of hex digits and never ends, so only the 100-byte
         // limit stops the read.
         s.server().On("GET", "/" + path + ".sha256", Endless(std::string(64, '0'), sent));
       },
       false, "verify failed: checksum: body too large: over the limit of 100 bytes"},
      {"executable that unpacks past the limit",
       [&](FakeReleaseSite& s, auto) { s.Publish(path, TarGz({{"quorvex", std::string(1 << 20, '\0')}})); }, false,
       "extract failed: executable too large: over the limit of 64 KiB"},
  };
  auto app = NewQuietApp(BaseSettings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetExecutable();
    FakeServer server;
    FakeReleaseSite site(server);
    auto sent = std::make_shared<Sent>();
    c.setup(site, sent);
    UpdaterOptions o = Options(site);
    o.limits = small;
    Updater u(app, o);
    const size_t logged = logs_.entries().size();

    if (c.check) {
      u.CheckNow();
      auto entries = logs_.entries();
      ASSERT_EQ(entries.size(), logged + 1);
      // A check failure is logged once. The Error field holds the text after the first ": ", for
      // example "latest-version file too large: over the limit of 1 KiB".
      const std::string line = Fill(c.error, {{"{base}", site.BaseURL()}});
      EXPECT_EQ(entries.back(), line);
      // Only Error is set, because no earlier check succeeded on this Updater.
      EXPECT_EQ(u.Info(), (UpdateInfo{false, "", "v0.7.0", "", line.substr(line.find(": ") + 2)}));
    } else {
      ExpectError(u.DoUpdateToVersion("v0.8.0"), Fill(c.error, {{"{base}", site.BaseURL()}}));
    }
    EXPECT_EQ(ReadFileOr(exe_), kOldProgram);
    EXPECT_EQ(ListDir(tmp_), std::vector<std::string>{});
    EXPECT_EQ(Restarts(), std::vector<std::string>{});
    // Only the Endless routes count bytes. 16 << 20 is 16 MiB, far below the 1 GiB bound, so a
    // reader that kept going would fail this.
    if (sent->bytes > 0) {
      // The reader let go near the limit: what the sender got rid of is the
      // limit plus what the client and both socket buffers hold.
      ASSERT_TRUE(Eventually([&] { return sent->done.load(); }));
      EXPECT_LT(sent->bytes, uint64_t{16} << 20);
    }
  }
}

// A gzip'd tar whose one entry, "quorvex", claims size bytes and holds a
// few: what an archive that unpacks to far more than it weighs looks like
// before its content is read.
std::string ArchiveClaiming(uint64_t size) {
  // The entry really holds four bytes, so only its header says otherwise. The size field must be
  // rewritten in the header, and then the header checksum recomputed.
  std::string tar = fakes::Tar({{"quorvex", "tiny"}});
  // The ustar size field (offset 124, 11 octal digits) and the header
  // checksum over the first 512 bytes with its own field read as blanks.
  std::string digits = fmt::format("{:011o}", size);
  // For 2 << 30 bytes, {:011o} gives "20000000000", which fills the 11 digits. The largest size 11
  // octal digits can express is just under 8 GiB.
  tar.replace(124, 11, digits);
  std::fill(tar.begin() + 148, tar.begin() + 156, ' ');
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  // The checksum is written as six octal digits, a NUL and a space, which fills its eight bytes.
  tar.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  return fakes::Gzip(tar);
}

// The default executable limit is 512 MiB, and the entry claims 2 GiB. The refusal comes from the
// header alone, since tmp afterwards holds only the input archive.
TEST_F(UpdaterTest, ArchiveEntryClaimingGigabytesIsRefusedBeforeItIsWritten) {
  const std::string archive = (tmp_ / "bomb.tar.gz").string();
  WriteFile(archive, ArchiveClaiming(uint64_t{2} << 30), 0600);
  auto got = extractBinaryFromTarGz(archive, tmp_.string(), UpdaterLimits{}.executable);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "executable too large: over the limit of 512 MiB");
  EXPECT_EQ(ListDir(tmp_), std::vector<std::string>{"bomb.tar.gz"});
}

// Each redirect target is checked with the same rule as the first URL. A redirect on the same site
// is followed. A refusal is reported inside a "Get" error that names the URL first requested.
TEST_F(UpdaterTest, RedirectsAreHeldToTheSameRuleAsTheFirstURL) {
  const std::string path = ArchivePath("v0.8.0");
  struct Case {
    std::string name;
    std::string from;  // the path that redirects
    std::string to;    // where to; "<insecure>": plain http to a host that is not loopback
    bool check;
    std::string error;  // "" when the check or update goes through
  };
  const std::vector<Case> cases = {
      {"latest-version file moved on the same site", "/latest", "/moved/latest", true, ""},
      {"latest-version file sent to plain http", "/latest", "<insecure>/latest", true,
       "Update check failed: Get \"{base}latest\": refusing insecure release URL \"{insecure}/latest\": https "
       "required"},
      {"archive sent to plain http", "/" + path, "<insecure>/a.tar.gz", false,
       "download failed: Get \"{base}" + path +
           "\": refusing insecure release URL \"{insecure}/a.tar.gz\": https required"},
      {"checksum sent to plain http", "/" + path + ".sha256", "<insecure>/a.sha256", false,
       "verify failed: checksum: Get \"{base}" + path +
           ".sha256\": refusing insecure release URL \"{insecure}/a.sha256\": https required"},
      {"archive sent to another scheme", "/" + path, "file:///etc/passwd", false,
       "download failed: Get \"{base}" + path +
           "\": refusing insecure release URL \"file:///etc/passwd\": https required"},
  };
  auto app = NewQuietApp(BaseSettings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetExecutable();
    FakeServer server;
    FakeReleaseSite site(server);
    site.SetLatest("v0.8.0");
    site.Publish(path, TarGz({{"quorvex", kNewProgram}}));
    server.On("GET", "/moved/latest", fakes::Respond(200, R"({"version":"v0.8.0"})"));
    // 127.0.0.2 is loopback to the kernel but not to the rule, and nothing
    // listens there: a followed redirect would fail another way.
    const std::string insecure = fmt::format("http://127.0.0.2:{}", server.Port());
    std::string to = c.to;
    // "<insecure>" is ten characters long, which is why ten characters are replaced with the
    // plain-http URL.
    if (to.starts_with("<insecure>")) to.replace(0, 10, insecure);
    server.On("GET", c.from, fakes::RespondWith(302, "", {{"Location", to}}));
    auto fill = [&](const std::string& text) {
      return Fill(text, {{"{base}", site.BaseURL()}, {"{insecure}", insecure}});
    };
    Updater u(app, Options(site));
    const size_t logged = logs_.entries().size();

    if (c.check) {
      u.CheckNow();
      auto entries = logs_.entries();
      if (c.error.empty()) {
        EXPECT_EQ(u.Info().Latest, "v0.8.0");
      } else {
        ASSERT_EQ(entries.size(), logged + 1);
        EXPECT_EQ(entries.back(), fill(c.error));
        // A refused redirect on the first check leaves no latest version behind.
        EXPECT_EQ(u.Info().Latest, "");
      }
      continue;
    }
    ExpectError(u.DoUpdateToVersion("v0.8.0"), fill(c.error));
    EXPECT_EQ(ReadFileOr(exe_), kOldProgram);
    EXPECT_EQ(ListDir(tmp_), std::vector<std::string>{});
  }
}

// DoUpdate installs the version found by the last check. Its log lines differ from a directed
// update's: no "(coordinator-directed)", and no version in "Update installed.".
TEST_F(UpdaterTest, TrayUpdateInstallsTheCheckedVersion) {
  FakeServer server;
  FakeReleaseSite site(server);
  site.Publish(ArchivePath("v0.8.0"), TarGz({{"quorvex", kNewProgram}}));
  auto app = NewQuietApp(BaseSettings());
  Updater u(app, Options(site));

  // Before any check there is nothing to install, and nothing is fetched.
  ASSERT_TRUE(u.DoUpdate());
  EXPECT_EQ(logs_.entries(), std::vector<std::string>{"No update available"});
  EXPECT_EQ(server.Requests().size(), 0u);

  site.SetLatest("v0.8.0");
  u.CheckNow();
  ExpectError(u.DoUpdate(), "failed to restart: stub exec");
  EXPECT_EQ(logs_.entries(),
            (std::vector<std::string>{"No update available", "Update available: v0.7.0 \u2192 v0.8.0",
                                      "Downloading update v0.8.0...", "Update installed. Restarting..."}));
  EXPECT_EQ(ReadFileOr(exe_), kNewProgram);
  EXPECT_EQ(Restarts(), std::vector<std::string>{exe_});
}

// The link stays a link, and the file it points to is replaced. The backup goes beside the target,
// not the link, and the restart is asked for with the target's path.
TEST_F(UpdaterTest, SymlinkedExecutableIsReplacedAtItsTarget) {
  FakeServer server;
  FakeReleaseSite site(server);
  site.Publish(ArchivePath("v0.8.0"), TarGz({{"quorvex", kNewProgram}}));
  auto app = NewQuietApp(BaseSettings());
  const std::string target = exe_;
  fs::create_directories(root_ / "links");
  fs::create_symlink(target, root_ / "links/quorvex");
  {
    std::lock_guard lk(mu_);
    exe_ = (root_ / "links/quorvex").string();
  }
  Updater u(app, Options(site));
  ExpectError(u.DoUpdateToVersion("v0.8.0"), "failed to restart: stub exec");
  EXPECT_TRUE(fs::is_symlink(root_ / "links/quorvex"));
  EXPECT_EQ(ReadFileOr(target), kNewProgram);
  EXPECT_EQ(ReadFileOr(target + ".old"), kOldProgram);
  EXPECT_EQ(ListDir(root_ / "links"), std::vector<std::string>{"quorvex"});
  EXPECT_EQ(Restarts(), std::vector<std::string>{target});
}

// The three warnings show the order of the steps: back up, install by rename, then restore from
// the backup when the install fails. No restart follows a failed install, and the temp file is
// still removed.
TEST_F(UpdaterTest, FailedInstallWithoutBackupLeavesTheTargetAsItWas) {
  FakeServer server;
  FakeReleaseSite site(server);
  site.Publish(ArchivePath("v0.8.0"), TarGz({{"quorvex", kNewProgram}}));
  auto app = NewQuietApp(BaseSettings());
  // A directory where the executable should be: neither the backup, nor
  // the install, nor the restore can work.
  fs::remove(exe_);
  fs::create_directories(fs::path(exe_) / "inside");
  Updater u(app, Options(site));

  ExpectError(u.DoUpdateToVersion("v0.8.0"), "failed to install new binary: rename *");
  // HasLine is an exact match, while Has below matches part of a line, since the restore warning
  // may carry more text.
  EXPECT_TRUE(logs_.HasLine("Warning: could not create backup: read " + exe_ + ": is a directory"));
  EXPECT_TRUE(logs_.Has("Warning: could not restore backup: open " + exe_ + ".old: no such file or directory"));
  EXPECT_FALSE(logs_.Has("Restarting"));
  EXPECT_TRUE(fs::is_directory(fs::path(exe_) / "inside"));
  EXPECT_EQ(ListDir(bin_), std::vector<std::string>{"quorvex"});
  EXPECT_EQ(ListDir(tmp_), std::vector<std::string>{});
  EXPECT_EQ(Restarts(), std::vector<std::string>{});
}

// The executable lies where nobody, not even root, can create a file, so
// the install goes through fake pkexec and sudo that only record their
// arguments.
class PrivilegedUpdateTest : public UpdaterTest {
 protected:
  // PATH holds only the fake directory, so pkexec and sudo resolve to the recording scripts. exe_
  // is set under mu_ because the executable_path callback reads it from there.
  void SetUp() override {
    UpdaterTest::SetUp();
    fakes_ = root_ / "fakebin";
    fs::create_directories(fakes_);
    // PATH is put back in TearDown. An unset PATH comes back as empty.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", fakes_.c_str(), 1);
    std::lock_guard lk(mu_);
    exe_ = "/proc/self/comm";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    UpdaterTest::TearDown();
  }
  // Writes a script that appends its own name, then each argument, one per line to root_/calls,
  // and then exits with exit_code.
  void Fake(const std::string& name, int exit_code) {
    WriteFile(fakes_ / name,
              fmt::format("#!/bin/sh\nprintf '%s\\n' {} \"$@\" >> {}\nexit {}\n", name, (root_ / "calls").string(),
                          exit_code),
              0755);
  }

  fs::path fakes_;
  std::string old_path_;
};

TEST_F(PrivilegedUpdateTest, AuthorisedInstallRestarts) {
  // canonical turns /proc/self into this process's own directory, which is the path the updater
  // logs, installs to and restarts.
  const std::string resolved = fs::canonical("/proc/self/comm");
  FakeServer server;
  FakeReleaseSite site(server);
  site.Publish(ArchivePath("v0.8.0"), TarGz({{"quorvex", kNewProgram}}));
  auto app = NewQuietApp(BaseSettings());
  Fake("pkexec", 0);
  Fake("sudo", 0);
  Updater u(app, Options(site));

  ExpectError(u.DoUpdateToVersion("v0.8.0"), "failed to restart: stub exec");
  EXPECT_EQ(logs_.entries(), (std::vector<std::string>{"Downloading update v0.8.0 (coordinator-directed)...",
                                                       "Requesting authorization to update " + resolved + "...",
                                                       "Update to v0.8.0 installed. Restarting..."}));
  const std::string calls = ReadFileOr(root_ / "calls");
  // Only pkexec appears in calls, so sudo was not run once pkexec succeeded. The command installs
  // the temp file "quorvex-new-<digits>" with mode 755 over the resolved path and then removes the
  // .old backup.
  const std::regex want("pkexec\nsh\n-c\ninstall -m 755 '" + tmp_.string() + "/quorvex-new-[0-9]+' '" + resolved +
                        "' && rm -f '" + resolved + ".old'\n");
  EXPECT_TRUE(std::regex_match(calls, want)) << calls;
  EXPECT_EQ(ListDir(tmp_), std::vector<std::string>{});
  EXPECT_EQ(Restarts(), std::vector<std::string>{resolved});
}

// Both fakes fail, and the reported error is sudo's, so sudo is tried after pkexec. A directed
// update cleans up tmp and logs no manual command. An update from the tray keeps the new file and
// tells the user how to install it.
TEST_F(PrivilegedUpdateTest, RefusedInstall) {
  struct Case {
    std::string name;
    bool tray;
  };
  const std::string resolved = fs::canonical("/proc/self/comm");
  auto app = NewQuietApp(BaseSettings());
  Fake("pkexec", 1);
  Fake("sudo", 1);
  for (const Case& c : {Case{"directed", false}, Case{"tray", true}}) {
    SCOPED_TRACE(c.name);
    // ResetExecutable points exe_ back at bin, so each case sets it to /proc/self/comm again.
    ResetExecutable();
    {
      std::lock_guard lk(mu_);
      exe_ = "/proc/self/comm";
    }
    FakeServer server;
    FakeReleaseSite site(server);
    site.Publish(ArchivePath("v0.8.0"), TarGz({{"quorvex", kNewProgram}}));
    site.SetLatest("v0.8.0");
    Updater u(app, Options(site));
    // DoUpdate installs only what a check found, so the tray case checks first.
    if (c.tray) u.CheckNow();
    const size_t logged = logs_.entries().size();

    auto st = c.tray ? u.DoUpdate() : u.DoUpdateToVersion("v0.8.0");

    ExpectError(st, "privilege escalation failed: sudo: exit status 1");
    auto entries = logs_.entries();
    std::vector<std::string> lines(entries.begin() + static_cast<std::ptrdiff_t>(logged), entries.end());
    const std::string asking = "Requesting authorization to update " + resolved + "...";
    EXPECT_EQ(Restarts(), std::vector<std::string>{});
    if (!c.tray) {
      EXPECT_EQ(lines, (std::vector<std::string>{"Downloading update v0.8.0 (coordinator-directed)...", asking}));
      EXPECT_EQ(ListDir(tmp_), std::vector<std::string>{});
      continue;
    }
    // The tray keeps the new executable for the command it shows.
    auto left = ListDir(tmp_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("quorvex-new-")) << left[0];
    const std::string kept = (tmp_ / left[0]).string();
    EXPECT_EQ(ReadFileOr(kept), kNewProgram);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Downloading update v0.8.0...", asking, "Privilege escalation failed: sudo: exit status 1",
                         fmt::format("You can update manually: sudo cp '{}' '{}' && sudo chmod 755 '{}'", kept,
                                     resolved, resolved)}));
  }
}

// Settings with TermsAcceptedGive are written before the app is made. The fake coordinator beats
// every 10 ms and sends a required update to v0.8.0. The app then updates through the attached
// Updater, and the stub restart's error is logged as that update's failure.
TEST_F(UpdaterTest, ComputeNodeUpdatesThroughTheUpdater) {
  FakeServer server;
  FakeReleaseSite site(server);
  site.Publish(ArchivePath("v0.8.0"), TarGz({{"quorvex", kNewProgram}}));
  config::Config cfg = BaseSettings();
  cfg.TermsAcceptedGive = true;
  WriteSettings(cfg);
  auto app = NewQuietApp(cfg);
  app->SetUpdater(std::make_shared<Updater>(app, Options(site)));
  coordinator_.SetHeartbeatIntervalMs(10);
  coordinator_.NextDirectives(R"({"update":{"version":"v0.8.0","required":true}})");

  ASSERT_TRUE(app->SetMode("serve"));
  ASSERT_TRUE(logs_.WaitFor("Update to v0.8.0 failed: failed to restart: stub exec"));
  EXPECT_TRUE(logs_.HasLine("Update to v0.8.0 installed. Restarting..."));
  EXPECT_EQ(ReadFileOr(exe_), kNewProgram);
  EXPECT_EQ(Restarts(), std::vector<std::string>{exe_});
}

// The real restart cannot run inside this process: a child copy of the test
// binary runs RestartChild below, whose update replaces it with a script
// that reports what it got.
constexpr char kRestartDirVar[] = "QUORVEX_TEST_RESTART_DIR";
// The child opens a descriptor at this number without close-on-exec. The new program reports
// whether it is still open after the restart.
constexpr int kInheritedFd = 200;

TEST_F(UpdaterTest, RestartRunsTheNewProgramWithTheSameArgumentsAndEnvironment) {
  platform::process::SpawnOptions so;
  // Includes an argument with two blanks and an empty argument, so the args file shows whether
  // each one survives the exec unchanged.
  so.argv = {fs::canonical("/proc/self/exe").string(), "--gtest_filter=UpdaterRestartChild.*", "serve", "--model",
             "a b  c", ""};
  std::vector<std::string> env = platform::process::Environ();
  env.push_back(fmt::format("{}={}", kRestartDirVar, root_.string()));
  env.push_back("QUORVEX_TEST_MARK=kept as it was");
  so.env = env;
  // The parent closes its own copy once the child has started. O_CLOEXEC keeps it out of any other
  // child.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  so.stdout_fd = null_fd;
  // A group of its own, killed whole on the way out, so that nothing the
  // child started outlives the test.
  so.new_process_group = true;
  auto pid = platform::process::Spawn(so);
  ::close(null_fd);
  ASSERT_TRUE(pid) << pid.error().message();
  // Left unreaped while waiting, so the group keeps its id until it is killed.
  bool ended = false;
  // Polls for up to 60 s. WNOWAIT leaves the child unreaped, so its pid and group id stay taken
  // until the kill below.
  for (auto end = std::chrono::steady_clock::now() + 60s; !ended && std::chrono::steady_clock::now() < end;) {
    siginfo_t info{};
    ended = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == *pid;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ::kill(-*pid, SIGKILL);
  int st = 0;
  ::waitpid(*pid, &st, 0);
  ASSERT_TRUE(ended) << "the restart child did not end in time";
  ASSERT_TRUE(WIFEXITED(st)) << "the restart child died of signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);

  // "$@" leaves out $0, so the file starts at the filter. The empty argument becomes the final
  // empty line. "closed" shows that the restart closed descriptor 200 before the exec.
  EXPECT_EQ(ReadFileOr(root_ / "args"), "--gtest_filter=UpdaterRestartChild.*\nserve\n--model\na b  c\n\n");
  EXPECT_NE(ReadFileOr(root_ / "env").find("\nQUORVEX_TEST_MARK=kept as it was\n"), std::string::npos);
  EXPECT_EQ(ReadFileOr(root_ / "fd"), "closed\n");
  EXPECT_EQ(ReadFileOr(bin_ / "quorvex.old"), kOldProgram);
}

TEST(UpdaterRestartChild, ReplacesTheProcess) {
  const char* dir = std::getenv(kRestartDirVar);
  // Without the variable this is an ordinary test run, which skips this test.
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the restart test";
  // The script runs in place of this process, so no teardown of this process runs after the exec.
  // The script removes $HOME itself when it lies under /tmp/quorvex-home-.
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$@\" > \"$QUORVEX_TEST_RESTART_DIR/args\"\n"
      "env > \"$QUORVEX_TEST_RESTART_DIR/env\"\n"
      "if [ -e /proc/self/fd/200 ]; then echo open; else echo closed; fi > \"$QUORVEX_TEST_RESTART_DIR/fd\"\n"
      "case \"$HOME\" in /tmp/quorvex-home-*) rm -rf \"$HOME\" ;; esac\n";
  FakeServer server;
  FakeReleaseSite site(server);
  site.Publish(ArchivePath("v0.8.0"), TarGz({{"quorvex", script}}));
  auto app = App::New("v0.7.0", config::DefaultConfig(), std::make_shared<LogBuffer>(), "", QuietTiming());
  UpdaterOptions o;
  o.release_base_url = site.BaseURL();
  o.temp_dir = std::string(dir) + "/tmp";
  // restart is left unset, so the updater's own restart runs and replaces this process with the
  // script.
  o.executable_path = [exe = std::string(dir) + "/bin/quorvex"]() -> platform::Result<std::string> { return exe; };
  Updater u(app, o);
  // A descriptor without close-on-exec, as a listening socket may be.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, kInheritedFd), kInheritedFd);

  auto st = u.DoUpdateToVersion("v0.8.0");
  // A real restart never returns, so reaching this line fails the child. The parent then sees a
  // nonzero exit instead of the script's 0.
  FAIL() << (st ? std::string("returned without a restart") : st.error().message());
}

}  // namespace
}  // namespace quorvex::app
