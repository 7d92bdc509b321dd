/*
 * Turns the controller's and updater's state into a StatusNotifierItem menu and turns menu clicks
 * back into controller and updater calls. Setup appends the entries in menu order, stores their
 * handles, raises built_, and then starts two detached threads. One thread takes clicks, and the
 * other refreshes the balance entry on a fixed period. Update and refreshBalance do nothing until
 * built_ is seen raised, which orders their reads of the handles after Setup's writes. Most click
 * actions run on their own detached thread holding a shared_ptr to the tray, so a slow controller
 * call does not stall the click loop.
 */
#include "app/tray.h"

#include <thread>

#include <fmt/core.h>

#include "app/assets.h"
#include "build_config.h"
#include "platform/log.h"
#include "platform/process.h"

namespace quorvex::app {

using platform::Logf;

namespace {

// Looks up the embedded icon.png once, in a function-local static that C++ initialises only once
// even across threads. An empty view is returned when the asset is absent.
std::string_view applicationPicture() {
  static const std::string_view png = [] {
    const assets::File* f = assets::Find(assets::Embedded(), "icon.png");
    return f ? f->data : std::string_view();
  }();
  return png;
}

}  // namespace

std::string_view trayIcon() { return applicationPicture(); }
std::string_view trayIconUpdate() { return applicationPicture(); }

// At 1,000,000 and above the value is shown in millions, at 1,000 and above in thousands, both
// with one decimal; smaller values are shown as plain digits. For example, 1000 gives "1.0K" and
// -42 gives "-42".
std::string formatTrayTokens(int64_t n) {
  const char* sign = n < 0 ? "-" : "";
  // Unsigned, so that the most negative count has an absolute value too.
  const uint64_t a = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (a >= 1'000'000) return fmt::format("{}{:.1f}M", sign, static_cast<double>(a) / 1'000'000);
  if (a >= 1'000) return fmt::format("{}{:.1f}K", sign, static_cast<double>(a) / 1'000);
  return fmt::format("{}{}", sign, a);
}

// The Private tag restricts construction to make_shared here, so every Tray is owned by a
// shared_ptr, as the shared_from_this calls in Setup and handleClick require.
std::shared_ptr<Tray> NewTray(const std::shared_ptr<App>& app, TrayTiming timing) {
  return std::make_shared<Tray>(Tray::Private(), app, std::move(timing));
}

Tray::Tray(Private, std::weak_ptr<App> app, TrayTiming timing)
    : app_(std::move(app)), timing_(std::move(timing)), item_(std::make_shared<sni::Item>("quorvex")) {}

platform::Status Tray::RunLoop(const std::function<void()>& on_ready, const std::function<void()>& on_quit) {
  return item_->Run(on_ready, on_quit);
}

void Tray::Setup() {
  item_->SetIcon(trayIcon());
  item_->SetTitle("");
  item_->SetTooltip("quorvex");

  std::string version;
  if (auto app = app_.lock()) version = app->Version();
  // With the controller already gone the version is empty and the title reads "quorvex " with a
  // trailing space.
  m_version_ = item_->AddItem(fmt::format("quorvex {}", version), "");
  // Disabled entries are display-only: NextClick hands out only ids of enabled, visible entries.
  m_version_.Disable();
  item_->AddSeparator();
  m_status_ = item_->AddItem("Status: Idle", "");
  m_status_.Disable();
  m_balance_ = item_->AddItem("Balance: --", "");
  m_balance_.Disable();
  item_->AddSeparator();
  m_connect_ = item_->AddItem("Connect", "Start in user proxy mode");
  m_serve_ = item_->AddItem("Serve", "Start in compute contributor mode");
  m_both_ = item_->AddItem("Both", "Start in combined mode");
  m_stop_ = item_->AddItem("Stop", "Stop current service");
  // The start entries begin enabled and Stop disabled, which matches what Update shows for mode
  // "idle".
  m_stop_.Disable();
  item_->AddSeparator();
  m_dashboard_ = item_->AddItem("Open Dashboard", "Open web dashboard in browser");
  m_check_update_ = item_->AddItem("Check for Updates", "Check for a newer version");
  m_update_ = item_->AddItem("Update Available", "Download and install update");
  // Stays hidden until Update sees a status record with an available update.
  m_update_.Hide();
  item_->AddSeparator();
  m_quit_ = item_->AddItem("Quit", "Quit quorvex");
  // This release pairs with the acquire loads in Update and refreshBalance, so threads that see
  // true also see every handle written above.
  built_.store(true, std::memory_order_release);

  // The click thread holds a strong reference, keeping the tray alive until the click loop ends.
  // The poller holds only a weak one, so it stops once the tray is gone.
  std::thread([self = shared_from_this()] { self->eventLoop(); }).detach();
  std::thread(pollBalance, weak_from_this(), timing_.balance_poll).detach();
}

void Tray::Update(const StatusInfo& s) {
  if (!built_.load(std::memory_order_acquire)) return;

  // Any status other than the four named here, including an empty one, is shown as Idle.
  if (s.Status == "error") {
    m_status_.SetTitle(s.Error.empty() ? "Status: ✕ Error" : fmt::format("Status: ✕ {}", s.Error));
  } else if (s.Status == "serving") {
    m_status_.SetTitle("Status: ● Serving");
  } else if (s.Status == "starting") {
    m_status_.SetTitle("Status: ◌ Starting...");
  } else if (s.Status == "connected") {
    m_status_.SetTitle("Status: ● Connected");
  } else {
    m_status_.SetTitle("Status: Idle");
  }

  // Only mode "idle" offers the three start entries. Every other mode, including an empty one,
  // offers only Stop.
  if (s.Mode == "idle") {
    m_connect_.Enable();
    m_serve_.Enable();
    m_both_.Enable();
    m_stop_.Disable();
  } else {
    m_connect_.Disable();
    m_serve_.Disable();
    m_both_.Disable();
    m_stop_.Enable();
  }

  // The icon is set again on every call, so clearing the update also resets the picture.
  if (s.Update && s.Update->Available) {
    m_update_.SetTitle(fmt::format("⬆ Update Available ({})", s.Update->Latest));
    m_update_.Show();
    item_->SetIcon(trayIconUpdate());
  } else {
    m_update_.Hide();
    item_->SetIcon(trayIcon());
  }
}

void Tray::eventLoop() {
  // Ends when NextClick reports that the item has quit, or when a Quit click makes handleClick
  // return false.
  while (auto id = item_->NextClick()) {
    if (!handleClick(*id)) return;
  }
}

bool Tray::handleClick(int id) {
  auto self = shared_from_this();
  // Each action gets a copy of self, so the tray outlives the thread even if every other owner
  // lets go.
  auto onThread = [&](std::function<void(Tray&)> fn) {
    std::thread([self, fn = std::move(fn)] { fn(*self); }).detach();
  };
  if (id == m_connect_.id()) {
    onThread([](Tray& t) { t.setModeOrPrivacy("connect"); });
  } else if (id == m_serve_.id()) {
    onThread([](Tray& t) { t.setModeOrPrivacy("serve"); });
  } else if (id == m_both_.id()) {
    onThread([](Tray& t) { t.setModeOrPrivacy("both"); });
  } else if (id == m_stop_.id()) {
    onThread([](Tray& t) {
      auto app = t.app_.lock();
      if (!app) return;
      if (auto st = app->SetMode("idle"); !st) Logf("Failed to stop: {}", st.error().message());
    });
  } else if (id == m_dashboard_.id()) {
    // Runs on the click thread itself; it only spawns a browser process, so it does not block on
    // the controller.
    openDashboard();
  } else if (id == m_check_update_.id()) {
    onThread([](Tray& t) {
      auto app = t.app_.lock();
      if (auto upd = app ? app->updater() : nullptr) upd->CheckNow();
    });
  } else if (id == m_update_.id()) {
    onThread([](Tray& t) {
      auto app = t.app_.lock();
      auto upd = app ? app->updater() : nullptr;
      if (!upd) return;
      if (auto st = upd->DoUpdate(); !st) Logf("Update failed: {}", st.error().message());
    });
  } else if (id == m_quit_.id()) {
    // Quit makes later NextClick calls return nullopt; returning false also ends eventLoop without
    // waiting for that.
    item_->Quit();
    return false;
  }
  // Ids that match no entry are ignored and the loop goes on.
  return true;
}

void Tray::setModeOrPrivacy(const std::string& mode) {
  auto app = app_.lock();
  if (!app) return;
  auto st = app->SetMode(mode);
  if (st) return;
  // Instead of being logged, a privacy-notice refusal sends the user to the dashboard, where that
  // notice is presumably shown.
  if (st.error().Is(ErrPrivacyRequired())) {
    platform::LogLine("Privacy notice required — opening dashboard");
    openDashboard();
    return;
  }
  Logf("Failed to start {}: {}", mode, st.error().message());
}

void Tray::openDashboard() {
  auto app = app_.lock();
  if (!app) return;
  const int64_t port = app->Settings().DashboardPort;
  // The URL targets the loopback address, with the port taken from the current settings.
  auto pid = platform::process::Spawn({.argv = {"xdg-open", fmt::format("http://127.0.0.1:{}", port)}});
  // Reaped on the side so that no zombie stays behind; nobody waits for it.
  if (pid) std::thread([p = *pid] { (void)platform::process::Wait(p); }).detach();
}

void Tray::refreshBalance() {
  if (!built_.load(std::memory_order_acquire)) return;
  auto app = app_.lock();
  if (!app) return;
  // The settings are copied, so the network call below runs without any reference into the
  // controller's state.
  const config::Config cfg = app->Settings();
  const std::string token = cfg.Token;
  std::string url = cfg.CoordinatorURL;
  if (token.empty()) {
    m_balance_.SetTitle("Balance: no token");
    return;
  }
  if (url.empty()) url = build::kDefaultCoordinatorURL;
  // A new client is built for every refresh, so a changed token or coordinator URL takes effect on
  // the next tick.
  auto client = coordinator::NewClient(url, token, timing_.coordinator);
  auto balance = client->GetBalance();
  if (!balance) {
    m_balance_.SetTitle("Balance: unavailable");
    return;
  }
  m_balance_.SetTitle(fmt::format("Balance: {} tokens", formatTrayTokens(balance->Balance)));
}

// The first refresh runs at once. Worked example with a 30 s period: a refresh ending at 75 s
// finds the next tick (30 s) already past, so grid moves by 30 × (75 / 30 = 2) to 60 s and the
// next refresh starts immediately. After that, next is 90 s, which lies ahead, so the thread
// sleeps until 90 s. The loop ends once the tray can no longer be locked.
void Tray::pollBalance(std::weak_ptr<Tray> tray, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  auto refresh = [&] {
    auto self = tray.lock();
    if (!self) return false;
    self->refreshBalance();
    return true;
  };
  // Ticks on a fixed grid; a refresh that overruns one is followed at once
  // by the next, and the ticks it overran in full are dropped.
  Clock::time_point grid = Clock::now();
  if (!refresh()) return;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point next = grid + period;
    if (next > now) {
      std::this_thread::sleep_until(next);
      grid = next;
    } else {
      grid += period * ((now - grid) / period);
    }
    if (!refresh()) return;
  }
}

}  // namespace quorvex::app
