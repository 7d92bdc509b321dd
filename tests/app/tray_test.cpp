// The tray as a desktop host sees it: a private session bus, a fake
// StatusNotifierWatcher, and every check made over D-Bus (the item's
// properties, the dbusmenu layout, "clicked" events), plus the tray run of
// the application from its start to Quit and the fallback without a bus.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <future>
#include <optional>

#include <fmt/core.h>

#include "app/run.h"
#include "app/sni.h"
#include "app/tray.h"
#include "app_env.h"
#include "platform/process.h"

namespace quorvex::app {
namespace {

using namespace test_env;
using namespace std::chrono_literals;

// ---- the private bus and the fake browser opener, for the whole binary ----

// Starts one session bus for this process before any test runs (the
// environment must not change while threads read it). The bus ends when
// the process does: its wrapper waits on a pipe that only we hold open.
// xdg-open is replaced by a script that appends its arguments to a file.
class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A private temp dir holds a replacement xdg-open that is put first on PATH, so opening the
    // dashboard only appends to a log.
    char tmpl[] = "/tmp/quorvex-tray-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/bin");
    {
      std::ofstream f(dir_ + "/bin/xdg-open");
      // The script writes its arguments joined by spaces plus a newline; ReadOpenLog compares
      // against exactly that form.
      f << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << OpenLog() << "'\n";
    }
    ::chmod((dir_ + "/bin/xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_ + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    // Without dbus-run-session the address stays empty and every BusTest is skipped.
    if (!platform::process::LookPath("dbus-run-session")) return;
    int in[2], out[2];
    // Both pipes close on exec, so later children of this process do not inherit them.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // The daemon's complaints about resource limits are noise here.
    int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The shell prints the bus address as its first line, then cat reads stdin until EOF, which
    // comes only when this process closes in[1] by exiting, so the session lasts as long as the
    // test binary.
    auto pid = platform::process::Spawn(
        {.argv = {"dbus-run-session", "--", "sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"},
         .stdin_fd = in[0],
         .stdout_fd = out[1],
         .stderr_fd = quiet});
    ::close(quiet);
    ::close(in[0]);
    ::close(out[1]);
    std::string line;
    char c;
    // A bus that never says where it is leaves the tests without one.
    pollfd ready{out[0], POLLIN, 0};
    while (pid && ::poll(&ready, 1, 10000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // in[1] stays open for the life of the process.
    if (line.empty()) return;
    // The environment is set here, before any test starts threads that read it.
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& address() const { return address_; }
  std::string OpenLog() const { return dir_ + "/xdg-open.log"; }

 private:
  std::string dir_;
  std::string address_;
};

// Registered during static initialisation; gtest takes ownership of the object and runs SetUp
// before the first test.
BusEnvironment* const kBus =
    static_cast<BusEnvironment*>(::testing::AddGlobalTestEnvironment(new BusEnvironment()));

// ---- a desktop host's side of the bus ----

struct GVariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

// A menu entry as GetLayout shows it, defaults filled in.
struct Row {
  int id = 0;
  std::string text;  // "---" for a separator, else "label|tooltip|enabled|visible"
  std::string label;
};

struct Pixmap {
  int width = 0, height = 0;
  std::string argb;
};

// Owns org.kde.StatusNotifierWatcher on its own connection and loop thread
// and records every registration; also makes a host's calls.
class FakeWatcher {
 public:
  // Opens its own authenticated bus connection to the private address, separate from any
  // connection of the code under test.
  FakeWatcher() {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        kBus->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      ADD_FAILURE() << err->message;
      std::abort();
    }
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> ready;
    // The loop thread makes its own context the thread default so the object's calls are
    // dispatched there; the constructor waits on ready until the name request has returned.
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(ctx_);
      // The node info and vtable are static and shared by every watcher; the this pointer passed
      // as user data tells the instances apart.
      static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
                  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
                </interface></node>)xml",
          nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             GDBusMethodInvocation* inv, gpointer self) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // Each registration is recorded before an empty reply is returned, so the registering
            // item sees success.
            static_cast<FakeWatcher*>(self)->record(service);
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          nullptr, nullptr, {}};
      reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                               nullptr, nullptr);
      // The reply to the name request is only checked for its (u) type, and its value is
      // discarded.
      VariantPtr r(g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "RequestName",
                                               g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
      ready.set_value();
      g_main_loop_run(loop_);
      // Runs after the loop quits, still on the loop thread that registered the object.
      g_dbus_connection_unregister_object(conn_, reg_);
      g_main_context_pop_thread_default(ctx_);
    });
    ready.get_future().wait();
  }
  ~FakeWatcher() {
    // An idle source on the watcher's own context makes g_main_loop_quit run on the loop thread;
    // only after the join is the connection closed, which drops the watcher name for the next
    // watcher.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    thread_.join();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // The service named by the n-th registration (from 1), once it came.
  std::string WaitRegistration(size_t n = 1) {
    std::unique_lock lk(mu_);
    // Returns an empty string if fewer than n registrations arrived within ten seconds; Call
    // treats an empty service as "no service".
    if (!cv_.wait_for(lk, 10s, [&] { return services_.size() >= n; })) return "";
    return services_[n - 1];
  }

  VariantPtr Call(const std::string& service, const char* path, const char* iface, const char* method,
                  GVariant* params, const char* reply_type, std::string* error = nullptr) {
    if (service.empty()) {
      if (error) *error = "no service";
      return nullptr;
    }
    GError* err = nullptr;
    // Synchronous call with a five-second timeout; a null reply_type skips the check of the
    // reply's type.
    GVariant* r = g_dbus_connection_call_sync(conn_, service.c_str(), path, iface, method, params,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      // The message is copied before the GError is freed; a failed call returns an empty
      // VariantPtr.
      if (error) *error = err->message;
      g_error_free(err);
    }
    return VariantPtr(r);
  }

  VariantPtr Property(const std::string& service, const char* name) {
    // Reads an item property through the standard Properties.Get and unwraps the (v) around it.
    auto r = Call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r.get(), "(v)", &v);
    return VariantPtr(v);
  }

  std::string StringProperty(const std::string& service, const char* name) {
    auto v = Property(service, name);
    return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(v.get(), nullptr)
                                                                      : "<none>";
  }

  std::vector<Pixmap> IconPixmaps(const std::string& service) {
    std::vector<Pixmap> out;
    auto v = Property(service, "IconPixmap");
    if (!v) return out;
    for (size_t i = 0; i < g_variant_n_children(v.get()); ++i) {
      VariantPtr pm(g_variant_get_child_value(v.get(), i));
      Pixmap p;
      VariantPtr bytes;
      GVariant* raw = nullptr;
      // Each entry is (width, height, bytes); @ay hands over a reference that bytes then owns.
      g_variant_get(pm.get(), "(ii@ay)", &p.width, &p.height, &raw);
      bytes.reset(raw);
      gsize n = 0;
      const void* data = g_variant_get_fixed_array(bytes.get(), &n, 1);
      p.argb.assign(static_cast<const char*>(data), n);
      out.push_back(std::move(p));
    }
    return out;
  }

  std::vector<Row> Layout(const std::string& service) {
    std::vector<Row> rows;
    auto r = Call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return rows;
    VariantPtr root(g_variant_get_child_value(r.get(), 1));
    VariantPtr children(g_variant_get_child_value(root.get(), 2));
    for (size_t i = 0; i < g_variant_n_children(children.get()); ++i) {
      VariantPtr boxed(g_variant_get_child_value(children.get(), i));
      VariantPtr child(g_variant_get_variant(boxed.get()));
      Row row;
      g_variant_get_child(child.get(), 0, "i", &row.id);
      VariantPtr props(g_variant_get_child_value(child.get(), 1));
      // Fills in the dbusmenu defaults for absent properties: type standard, empty label and
      // description, enabled and visible true.
      const gchar* type = "standard";
      const gchar* label = "";
      const gchar* desc = "";
      gboolean enabled = TRUE, visible = TRUE;
      g_variant_lookup(props.get(), "type", "&s", &type);
      g_variant_lookup(props.get(), "label", "&s", &label);
      g_variant_lookup(props.get(), "accessible-desc", "&s", &desc);
      g_variant_lookup(props.get(), "enabled", "b", &enabled);
      g_variant_lookup(props.get(), "visible", "b", &visible);
      row.label = label;
      // A separator becomes "---"; any other row is, for example, "Stop|Stop current
      // service|off|shown".
      row.text = std::string_view(type) == "separator"
                     ? "---"
                     : fmt::format("{}|{}|{}|{}", label, desc, enabled ? "on" : "off", visible ? "shown" : "hidden");
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::vector<std::string> LayoutTexts(const std::string& service) {
    std::vector<std::string> out;
    for (auto& r : Layout(service)) out.push_back(r.text);
    return out;
  }

  // The row whose label starts with prefix; its text, or "<none>".
  std::string RowText(const std::string& service, std::string_view prefix) {
    for (auto& r : Layout(service)) {
      if (r.label.starts_with(prefix)) return r.text;
    }
    return "<none>";
  }

  // Sends "clicked" to the entry whose label starts with prefix.
  bool Click(const std::string& service, std::string_view prefix, std::string* error = nullptr) {
    for (auto& r : Layout(service)) {
      if (!r.label.starts_with(prefix)) continue;
      // Only the first row whose label matches is clicked; the event carries its id, "clicked",
      // int32 0 and timestamp 0, and succeeds when any reply arrives.
      return Call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", r.id, "clicked", g_variant_new_int32(0), 0u), nullptr, error) != nullptr;
    }
    if (error) *error = "no entry " + std::string(prefix);
    return false;
  }

 private:
  void record(const char* service) {
    std::lock_guard lk(mu_);
    // Called on the loop thread; services_ keeps registrations in arrival order under mu_.
    services_.emplace_back(service);
    cv_.notify_all();
  }

  GDBusConnection* conn_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint reg_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> services_;
};

// An empty string when the log does not exist yet.
std::string ReadOpenLog() { return ReadFileOr(kBus->OpenLog(), ""); }

// A PNG of w x h filled with one colour (alpha used when has_alpha).
std::string SolidPNG(int w, int h, bool has_alpha, uint32_t rgba) {
  // gdk_pixbuf_fill takes a packed RGBA value, and when has_alpha is false its alpha byte is
  // ignored.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, has_alpha, 8, w, h);
  gdk_pixbuf_fill(pb, rgba);
  gchar* buf = nullptr;
  gsize n = 0;
  // Encoded as PNG bytes for SetIcon, which receives the same form as the tray's own icon.
  gdk_pixbuf_save_to_buffer(pb, &buf, &n, "png", nullptr, nullptr);
  std::string out(buf, n);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// ---- formatting ----

TEST(FormatTrayTokensTest, UnitChosenBeforeRounding) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // The unit is picked from the raw value before rounding: 999999 is below one million, so it
  // stays K and rounds to 1000.0K, not 1.0M; negatives keep their sign, and INT64_MIN is formatted
  // without overflow.
  const std::vector<Case> cases = {
      {0, "0"},
      {999, "999"},
      {1000, "1.0K"},
      {1550, "1.6K"},
      {999999, "1000.0K"},
      {1000000, "1.0M"},
      {2345678, "2.3M"},
      {-1500, "-1.5K"},
      {-42, "-42"},
      {-2500000, "-2.5M"},
      {INT64_MIN, "-9223372036854.8M"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTrayTokens(c.n), c.want) << c.n;
}

// ---- the item on the bus ----

class BusTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Skips when the environment found no bus; otherwise a fresh watcher per test and an emptied
    // open log.
    if (kBus->address().empty()) GTEST_SKIP() << "dbus-run-session is not installed";
    watcher_ = std::make_unique<FakeWatcher>();
    std::ofstream(kBus->OpenLog(), std::ios::trunc).flush();
  }
  void TearDown() override {
    // A runner left running by a failed assertion is stopped through quit_ before join; the
    // watcher is reset only afterwards, because quit_ may click through it.
    if (runner_.joinable()) {
      if (quit_) quit_();
      runner_.join();
    }
    watcher_.reset();
    AppTest::TearDown();
  }

  // Runs loop on a thread until quit; false when no registration came.
  bool RunOnThread(std::function<platform::Status()> loop, std::function<void()> quit) {
    // quit_ is stored before the thread starts so TearDown can stop the loop whatever happens
    // next; service_ is the first registration.
    quit_ = std::move(quit);
    runner_ = std::thread([this, loop = std::move(loop)] { result_ = loop(); });
    service_ = watcher_->WaitRegistration();
    return !service_.empty();
  }

  std::unique_ptr<FakeWatcher> watcher_;
  std::thread runner_;
  std::function<void()> quit_;
  platform::Status result_;
  std::string service_;
};

TEST_F(BusTest, IconPixmapsAreARGBInNetworkOrder) {
  sni::Item item("probe");
  std::atomic<bool> quit_ran = false;
  std::atomic<bool> gone_at_quit = false;
  auto answers = [&] {
    return watcher_->Call(service_, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), "(v)") != nullptr;
  };
  // Runs as the quit callback and records whether the item has already stopped answering property
  // reads.
  auto on_quit = [&] {
    gone_at_quit = !answers();
    quit_ran = true;
  };
  ASSERT_TRUE(RunOnThread([&] { return item.Run(nullptr, on_quit); }, [&] { item.Quit(); }));
  // The registered name carries this process's id followed by a further part.
  EXPECT_TRUE(service_.starts_with(fmt::format("org.kde.StatusNotifierItem-{}-", ::getpid()))) << service_;
  EXPECT_EQ(watcher_->StringProperty(service_, "Id"), "probe");
  // No pixmaps are published before SetIcon.
  EXPECT_TRUE(watcher_->IconPixmaps(service_).empty());

  struct Case {
    std::string name;
    std::string png;
    std::string want_pixel;  // A, R, G, B of every size's first pixel
  };
  // The last case expects the same first pixel as the one before it, so bytes that are not a PNG
  // leave the previous icon published.
  const std::vector<Case> cases = {
      {"opaque RGB", SolidPNG(40, 40, false, 0x0a141e00), "\xff\x0a\x14\x1e"},
      {"RGBA keeps its alpha", SolidPNG(40, 40, true, 0xc8643280), "\x80\xc8\x64\x32"},
      {"bytes that are no PNG", "not a png", "\x80\xc8\x64\x32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    item.SetIcon(c.png);
    auto pixmaps = watcher_->IconPixmaps(service_);
    ASSERT_FALSE(pixmaps.empty());
    for (const auto& pm : pixmaps) {
      // Every published size must hold exactly four bytes per pixel.
      ASSERT_EQ(pm.argb.size(), static_cast<size_t>(pm.width * pm.height * 4)) << pm.width;
      EXPECT_EQ(pm.argb.substr(0, 4), c.want_pixel) << pm.width;
    }
  }

  item.Quit();
  runner_.join();
  EXPECT_TRUE(result_);
  EXPECT_TRUE(quit_ran);
  // Off the bus before the quit callback, whose stop sequence may be long.
  EXPECT_TRUE(gone_at_quit);
}

// ---- the tray ----

// Stands in for the updater: counts checks; every install fails.
class RecordingUpdater : public UpdaterService {
 public:
  void Start() override {}
  void Stop() override {}
  // Info reads under mu because tests change info while the tray reads it.
  UpdateInfo Info() const override {
    std::lock_guard lk(mu);
    return info;
  }
  platform::Status DoUpdateToVersion(const std::string&) override { return {}; }
  // checks and installs are atomics polled by tests on another thread.
  void CheckNow() override { ++checks; }
  platform::Status DoUpdate() override {
    ++installs;
    return platform::Fail("archive gone");
  }

  mutable std::mutex mu;
  // Starts with no update available; ClicksReachTheirActions sets Available and Latest under mu.
  UpdateInfo info{.Current = "v0.7.0"};
  std::atomic<int> checks = 0, installs = 0;
};

class TrayTest : public BusTest {
 protected:
  // The controller, its tray and the tray's loop; Setup runs as the ready
  // callback, as in a tray run.
  bool StartTray(const config::Config& cfg, TrayTiming timing = {}) {
    // The App and tray are linked both ways before the loop starts; Setup runs as the ready
    // callback, quit_ran_ is set by the quit callback, and a failed test quits by clicking Quit.
    app_ = NewApp(cfg);
    app_->SetUpdater(updater_);
    tray_ = NewTray(app_, timing);
    app_->SetTray(tray_);
    return RunOnThread([this] { return tray_->RunLoop([this] { tray_->Setup(); }, [this] { quit_ran_ = true; }); },
                       [this] { watcher_->Click(service_, "Quit"); });
  }

  bool RowBecomes(std::string_view prefix, const std::string& want) {
    return Eventually([&] { return watcher_->RowText(service_, prefix) == want; });
  }
  // The update entry, whatever its title.
  std::string UpdateRow() {
    auto rows = watcher_->Layout(service_);
    return rows.size() == 15 ? rows[12].text : "<none>";
  }

  std::shared_ptr<App> app_;
  std::shared_ptr<Tray> tray_;
  std::shared_ptr<RecordingUpdater> updater_ = std::make_shared<RecordingUpdater>();
  std::atomic<bool> quit_ran_ = false;
};

TEST_F(TrayTest, PublishesIconTooltipAndMenu) {
  config::Config cfg = BaseSettings();
  // Without a token the balance row reads "no token" and no balance request is made.
  cfg.Token.clear();
  ASSERT_TRUE(StartTray(cfg));

  EXPECT_EQ(watcher_->StringProperty(service_, "Title"), "");
  EXPECT_EQ(watcher_->StringProperty(service_, "Status"), "Active");
  auto menu = watcher_->Property(service_, "Menu");
  ASSERT_TRUE(menu);
  EXPECT_STREQ(g_variant_get_string(menu.get(), nullptr), "/MenuBar");
  auto tooltip = watcher_->Property(service_, "ToolTip");
  ASSERT_TRUE(tooltip);
  const gchar* tip_title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "quorvex");

  // The application picture, offered at panel sizes.
  std::string_view png = trayIcon();
  ASSERT_GT(png.size(), 24u);
  // Checks the PNG signature; be32 reads big-endian words, and offsets 16 and 20 hold the IHDR
  // width and height, both expected to be 500.
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 500u);
  EXPECT_EQ(be32(20), 500u);
  // The update icon has the same bytes as the normal icon.
  EXPECT_EQ(trayIconUpdate(), png);
  std::vector<int> sizes;
  for (const auto& pm : watcher_->IconPixmaps(service_)) {
    EXPECT_EQ(pm.width, pm.height);
    EXPECT_EQ(pm.argb.size(), static_cast<size_t>(pm.width * pm.height * 4));
    sizes.push_back(pm.width);
  }
  // Seven square sizes, in ascending order.
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64, 128}));

  const std::vector<std::string> want = {
      "quorvex v0.7.0||off|shown",
      "---",
      "Status: Idle||off|shown",
      "Balance: no token||off|shown",
      "---",
      "Connect|Start in user proxy mode|on|shown",
      "Serve|Start in compute contributor mode|on|shown",
      "Both|Start in combined mode|on|shown",
      "Stop|Stop current service|off|shown",
      "---",
      "Open Dashboard|Open web dashboard in browser|on|shown",
      "Check for Updates|Check for a newer version|on|shown",
      "Update Available|Download and install update|on|hidden",
      "---",
      "Quit|Quit quorvex|on|shown",
  };
  // Polled because the menu may be filled only after the item registers.
  EXPECT_TRUE(Eventually([&] { return watcher_->LayoutTexts(service_) == want; }))
      << testing::PrintToString(watcher_->LayoutTexts(service_));
  // Without a token nothing is asked.
  EXPECT_EQ(coordinator_server_.Count("/v1/ledger/balance"), 0u);
}

TEST_F(TrayTest, UpdateShowsEachStatusRecord) {
  ASSERT_TRUE(StartTray(BaseSettings()));
  struct Case {
    std::string name;
    std::string mode, status, error;
    std::optional<UpdateInfo> update;
    std::string status_row;
    bool modes_enabled;
    std::string update_row;
  };
  // newer makes the update row shown with the version in its title; same hides it again.
  const UpdateInfo newer{.Available = true, .Latest = "v0.8.0", .Current = "v0.7.0"};
  const UpdateInfo same{.Available = false, .Latest = "v0.7.0", .Current = "v0.7.0"};
  // The status row shows the error text after a cross, or "Error" when the text is empty; the mode
  // entries are enabled only when idle, and Stop is the opposite.
  const std::vector<Case> cases = {
      {"failed start", "idle", "error", "listen tcp 127.0.0.1:9: bind: address already in use", std::nullopt,
       "Status: ✕ listen tcp 127.0.0.1:9: bind: address already in use", true,
       "Update Available|Download and install update|on|hidden"},
      {"error without text", "idle", "error", "", std::nullopt, "Status: ✕ Error", true,
       "Update Available|Download and install update|on|hidden"},
      {"both connected, update found", "both", "connected", "", newer, "Status: ● Connected", false,
       "⬆ Update Available (v0.8.0)|Download and install update|on|shown"},
      {"starting", "serve", "starting", "", newer, "Status: ◌ Starting...", false,
       "⬆ Update Available (v0.8.0)|Download and install update|on|shown"},
      // Hidden again; the title stays as it was.
      {"serving, no update any more", "serve", "serving", "", same, "Status: ● Serving", false,
       "⬆ Update Available (v0.8.0)|Download and install update|on|hidden"},
      {"idle", "idle", "idle", "", std::nullopt, "Status: Idle", true,
       "⬆ Update Available (v0.8.0)|Download and install update|on|hidden"},
  };
  // Only the pixmap count is compared, showing that status updates do not change the icon.
  const auto icon = watcher_->IconPixmaps(service_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusInfo s;
    s.Mode = c.mode;
    s.Status = c.status;
    s.Error = c.error;
    s.Update = c.update;
    tray_->Update(s);
    const std::string on = c.modes_enabled ? "on" : "off";
    const std::string stop = c.modes_enabled ? "off" : "on";
    EXPECT_TRUE(RowBecomes("Status:", c.status_row + "||off|shown")) << watcher_->RowText(service_, "Status:");
    EXPECT_TRUE(Eventually([&] { return UpdateRow() == c.update_row; })) << UpdateRow();
    EXPECT_EQ(watcher_->RowText(service_, "Connect"), "Connect|Start in user proxy mode|" + on + "|shown");
    EXPECT_EQ(watcher_->RowText(service_, "Serve"), "Serve|Start in compute contributor mode|" + on + "|shown");
    EXPECT_EQ(watcher_->RowText(service_, "Both"), "Both|Start in combined mode|" + on + "|shown");
    EXPECT_EQ(watcher_->RowText(service_, "Stop"), "Stop|Stop current service|" + stop + "|shown");
    // The version and balance entries are left alone.
    EXPECT_EQ(watcher_->RowText(service_, "quorvex"), "quorvex v0.7.0||off|shown");
    EXPECT_TRUE(watcher_->IconPixmaps(service_).size() == icon.size());
  }
}

TEST_F(TrayTest, BalanceTitlesFollowTheCoordinator) {
  struct Case {
    std::string name;
    bool reachable;
    std::vector<std::pair<std::string, std::string>> answers;  // raw balance answer, wanted title
  };
  // The unreachable case points at a free port where nothing listens; malformed JSON also yields
  // "unavailable".
  const std::vector<Case> cases = {
      {"unreachable coordinator", false, {{"", "Balance: unavailable"}}},
      // The second answer shows only through a later refresh of the poller.
      {"answers",
       true,
       {{R"({"balance":999999,"tokens_consumed":0,"tokens_served":0})", "Balance: 1000.0K tokens"},
        {R"({"balance":-2500000,"tokens_consumed":0,"tokens_served":0})", "Balance: -2.5M tokens"},
        {"{not json", "Balance: unavailable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = BaseSettings();
    if (!c.reachable) cfg.CoordinatorURL = fmt::format("http://127.0.0.1:{}", FreePort());
    coordinator_.SetBalance(c.answers.front().first);
    TrayTiming timing;
    // A 50 ms poll and a 1 ms retry base make each new answer show up within Eventually's wait.
    timing.balance_poll = 50ms;
    timing.coordinator.retry_base = 1ms;
    ASSERT_TRUE(StartTray(cfg, timing));
    for (const auto& [raw, title] : c.answers) {
      if (!raw.empty()) coordinator_.SetBalance(raw);
      EXPECT_TRUE(RowBecomes("Balance:", title + "||off|shown")) << watcher_->RowText(service_, "Balance:");
    }
    if (c.reachable) {
      auto reqs = coordinator_server_.Requests("/v1/ledger/balance");
      ASSERT_FALSE(reqs.empty());
      // The first balance request carries the configured token as a bearer credential.
      EXPECT_EQ(reqs.front().headers.Get("Authorization"), std::string("Bearer ") + kToken);
    }
    watcher_->Click(service_, "Quit");
    runner_.join();
    watcher_.reset();  // the name goes before the next watcher asks for it
    watcher_ = std::make_unique<FakeWatcher>();
  }
}

TEST_F(TrayTest, ClicksReachTheirActions) {
  // Captures log lines so that the tray's messages can be awaited.
  LogCapture logs;
  config::Config cfg = BaseSettings();
  ASSERT_TRUE(StartTray(cfg));
  const std::string dashboard = fmt::format("http://127.0.0.1:{}", cfg.DashboardPort);

  // Terms of connect not accepted: the dashboard opens instead.
  ASSERT_TRUE(watcher_->Click(service_, "Connect"));
  EXPECT_TRUE(logs.WaitFor("Privacy notice required — opening dashboard"));
  EXPECT_TRUE(Eventually([&] { return ReadOpenLog() == dashboard + "\n"; })) << ReadOpenLog();
  EXPECT_EQ(app_->Status().Mode, "idle");

  ASSERT_TRUE(watcher_->Click(service_, "Open Dashboard"));
  EXPECT_TRUE(Eventually([&] { return ReadOpenLog() == dashboard + "\n" + dashboard + "\n"; })) << ReadOpenLog();

  ASSERT_TRUE(watcher_->Click(service_, "Check for Updates"));
  EXPECT_TRUE(Eventually([&] { return updater_->checks == 1; }));

  // A hidden entry cannot be chosen; once shown, the install runs and fails.
  ASSERT_TRUE(watcher_->Click(service_, "Update Available"));
  {
    // Set under the updater's mutex, since the tray reads Info from its own thread.
    std::lock_guard lk(updater_->mu);
    updater_->info.Available = true;
    updater_->info.Latest = "v0.8.0";
  }
  // SetMode makes the controller refresh the tray, which then reads the new update info.
  ASSERT_TRUE(app_->SetMode("idle"));  // the controller refreshes the tray
  ASSERT_TRUE(RowBecomes("⬆", "⬆ Update Available (v0.8.0)|Download and install update|on|shown"));
  ASSERT_TRUE(watcher_->Click(service_, "⬆ Update Available"));
  EXPECT_TRUE(logs.WaitFor("Update failed: archive gone"));
  // One install only: the earlier click on the hidden entry did not start one.
  EXPECT_EQ(updater_->installs, 1);

  // With the terms accepted the controller starts and refreshes the menu.
  ASSERT_TRUE(app_->AcceptTerms("connect"));
  ASSERT_TRUE(watcher_->Click(service_, "Connect"));
  EXPECT_TRUE(RowBecomes("Status:", "Status: ● Connected||off|shown"));
  EXPECT_TRUE(RowBecomes("Stop", "Stop|Stop current service|on|shown"));
  EXPECT_EQ(HealthStatus(cfg.ListenPort), 200);
  ASSERT_TRUE(watcher_->Click(service_, "Stop"));
  EXPECT_TRUE(RowBecomes("Status:", "Status: Idle||off|shown"));
  EXPECT_EQ(app_->Status().Mode, "idle");
  // No start or stop failed along the way.
  EXPECT_FALSE(logs.Has("Failed to"));

  // Quit ends the loop, then the quit callback runs; the menu is gone.
  ASSERT_TRUE(watcher_->Click(service_, "Quit"));
  runner_.join();
  EXPECT_TRUE(result_);
  EXPECT_TRUE(quit_ran_);
  std::string err;
  // After Quit the item is off the bus, so a further click fails.
  EXPECT_FALSE(watcher_->Click(service_, "Connect", &err));
  EXPECT_EQ(updater_->installs, 1);
}

// ---- the tray run of the application ----

struct RunEvents {
  // mu guards list, which the run's threads append to in whatever order they reach it.
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    list.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return list;
  }
};

class EventDashboard : public Dashboard {
 public:
  EventDashboard(std::shared_ptr<RunEvents> ev, std::weak_ptr<App> app) : ev_(std::move(ev)), app_(std::move(app)) {}
  // Unlike FakeDashboard, Start returns at once and only records itself.
  platform::Status Start() override {
    ev_->Add("dashboard.start");
    return {};
  }
  void Stop() override {
    auto app = app_.lock();
    // "?" when the App is already gone.
    ev_->Add("dashboard.stop mode=" + (app ? app->Status().Mode : "?"));
  }

 private:
  std::shared_ptr<RunEvents> ev_;
  std::weak_ptr<App> app_;
};

class EventUpdater : public RecordingUpdater {
 public:
  explicit EventUpdater(std::shared_ptr<RunEvents> ev) : ev_(std::move(ev)) {}
  // Start and Stop only record events; Info and the install come from RecordingUpdater.
  void Start() override { ev_->Add("updater.start"); }
  void Stop() override { ev_->Add("updater.stop"); }

 private:
  std::shared_ptr<RunEvents> ev_;
};

class TrayRunTest : public BusTest {
 protected:
  void TearDown() override {
    BusTest::TearDown();
    ::setenv("DISPLAY", "", 1);
  }

  // A tray run on a thread; false when its item never registered.
  bool StartRun(std::shared_ptr<RunEvents> ev) {
    // Fast timings and a 1 ms tray retry base; the dashboard factory records the App so Ring can
    // read its logs.
    env_.timing = FastTiming();
    env_.tray.coordinator.retry_base = 1ms;
    env_.new_dashboard = [this, ev](const std::shared_ptr<App>& app) {
      app_ = app;
      return std::make_shared<EventDashboard>(ev, app);
    };
    env_.new_updater = [ev](const std::shared_ptr<App>&) { return std::make_shared<EventUpdater>(ev); };
    // A tray run must not subscribe to signals; a "signals" entry would break the four-event
    // check.
    env_.subscribe_signals = [ev](std::function<void(int)> fn) {
      ev->Add("signals");
      return platform::signals::Subscribe(std::move(fn));
    };
    ::setenv("DISPLAY", ":99", 1);
    // DISPLAY was set to ":99" just before, so CanShowTray is true and the run takes the tray
    // path.
    return RunOnThread([this] { return app::Run("v0.7.0", {}, env_); },
                       [this] { watcher_->Click(service_, "Quit"); });
  }

  std::vector<std::string> Ring() {
    std::vector<std::string> out;
    auto app = app_.lock();
    // Empty once the App is gone; messages lose their 20-character prefix as in RingMessages.
    if (auto e = app ? app->Logs()->Entries() : std::nullopt) {
      for (const auto& x : *e) out.push_back(x.Message.size() > 20 ? x.Message.substr(20) : x.Message);
    }
    return out;
  }
  bool RingHas(const std::string& line) {
    return Eventually([&] {
      auto r = Ring();
      return std::find(r.begin(), r.end(), line) != r.end();
    });
  }

  RunEnv env_;
  std::weak_ptr<App> app_;
};

TEST_F(TrayRunTest, StartsFromTheMenuAndQuitStopsInOrder) {
  config::Config cfg = BaseSettings();
  cfg.Mode = "connect";
  cfg.TermsAcceptedUse = true;
  WriteSettings(cfg);
  auto ev = std::make_shared<RunEvents>();
  ASSERT_TRUE(StartRun(ev));

  // The saved mode starts on its own thread and shows in the menu.
  EXPECT_TRUE(Eventually([&] { return watcher_->RowText(service_, "Status:") == "Status: ● Connected||off|shown"; }));
  EXPECT_EQ(HealthStatus(cfg.ListenPort), 200);
  // Two events means both the dashboard and the updater have started.
  EXPECT_TRUE(Eventually([&] { return ev->Get().size() == 2; }));

  ASSERT_TRUE(watcher_->Click(service_, "Quit"));
  runner_.join();
  ASSERT_TRUE(result_) << result_.error().message();
  auto events = ev->Get();
  // Four events: two starts in either order, then the two ordered stops, with no signal
  // subscription.
  ASSERT_EQ(events.size(), 4u) << testing::PrintToString(events);
  // Dashboard and updater start in either order on their threads; the stop
  // is ordered: service, dashboard, updater. No signal wait in a tray run.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()),
            (std::vector<std::string>{"dashboard.stop mode=idle", "updater.stop"}));
  // The proxy is down after Quit, while the saved mode is still connect.
  EXPECT_EQ(HealthStatus(cfg.ListenPort), 0);
  EXPECT_EQ(SavedSettings().Mode, "connect");
}

TEST_F(TrayRunTest, InitialModeWithoutTermsOpensTheDashboard) {
  config::Config cfg = BaseSettings();
  cfg.Mode = "serve";
  WriteSettings(cfg);
  ASSERT_TRUE(StartRun(std::make_shared<RunEvents>()));
  // Serve's terms were never accepted, so the run logs the notice, opens the dashboard once and
  // stays idle.
  EXPECT_TRUE(RingHas("Privacy notice required — open the dashboard to accept"));
  EXPECT_TRUE(Eventually([&] { return ReadOpenLog() == fmt::format("http://127.0.0.1:{}\n", cfg.DashboardPort); }))
      << ReadOpenLog();
  EXPECT_EQ(watcher_->RowText(service_, "Status:"), "Status: Idle||off|shown");
}

// Without any session bus a desktop cannot show the tray; the run goes on
// headless. Checked in a fresh process, before GLib connected anywhere.
TEST(TrayFallbackTest, NoSessionBusRunsHeadless) {
  // In the child, with no session bus, dashboard or updater, the subscription itself delivers
  // SIGTERM from another thread, so the headless run goes straight to shutdown; exit 0 means Run
  // succeeded, and stderr must show the fallback before the shutdown line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NoSessionBus();
        RunEnv env;
        env.new_dashboard = nullptr;
        env.new_updater = nullptr;
        env.subscribe_signals = [](std::function<void(int)> fn) {
          auto sub = platform::signals::Subscribe(fn);
          std::thread([fn] { fn(SIGTERM); }).detach();
          return sub;
        };
        auto st = app::Run("v0.7.0", {}, env);
        std::fflush(nullptr);
        std::_Exit(st ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Tray unavailable, running without it: .*Shutting down\\.\\.\\.");
}

}  // namespace
}  // namespace quorvex::app
