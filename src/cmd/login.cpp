// The account commands: login (the device login that links a GitHub
// account), logout and whoami.
#include "cmd/login.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "auth/client.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "platform/gofmt.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace quorvex::cmd {

using platform::Clock;
using platform::Duration;
using platform::Error;
using platform::Fail;
using platform::Status;
namespace process = platform::process;

namespace {

constexpr char kTimedOut[] = "authentication timed out — please try again";

// The service's counts of seconds are capped so that scaling them can never
// overflow a duration (2^31 s is some 68 years).
constexpr int64_t kMaxServiceSeconds = int64_t{1} << 31;

Duration serviceSeconds(int64_t n, Duration second) {
  return std::clamp(n, -kMaxServiceSeconds, kMaxServiceSeconds) * second;
}

// An error whose text came (partly) from the network, made safe to print;
// the original stays in the chain.
Error printable(const Error& e) {
  std::string safe = terminalSafe(e.message());
  if (safe == e.message()) return e;
  return Error::WithCause(std::move(safe), e);
}

// The first 8 and the last 4 bytes; a token shorter than 8 (only a
// hand-edited settings file has one) is not shown at all.
std::string maskToken(std::string_view token) {
  if (token.size() < 8) return "...";
  return std::string(token.substr(0, 8)) + "..." + std::string(token.substr(token.size() - 4));
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [rune, width] = platform::DecodeRune(text);
    std::string_view raw = text.substr(0, width);
    text.remove_prefix(width);
    bool invalid = rune == U'\uFFFD' && width == 1;
    if (rune == '\t' || rune == '\n' || rune == '\v' || rune == '\f' || rune == '\r') {
      out += ' ';
    } else if (invalid || rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) {
      out += '?';
    } else {
      out += raw;
    }
  }
  return out;
}

bool isWebURL(std::string_view url) {
  std::string_view rest;
  if (platform::HasPrefixFoldASCII(url, "https://")) {
    rest = url.substr(8);
  } else if (platform::HasPrefixFoldASCII(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

void openBrowser(std::string_view url) {
  // The opener's own chatter must not mix with the instructions on the
  // terminal, and it must not read what the user types.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  process::SpawnOptions so;
  so.argv = {"xdg-open", std::string(url)};
  so.stdin_fd = so.stdout_fd = so.stderr_fd = devnull;
  auto pid = process::Spawn(so);
  if (devnull >= 0) ::close(devnull);
  if (!pid) return;
  // Nobody waits for the browser; this only collects the child when it ends.
  std::thread([p = *pid] { (void)process::Wait(p); }).detach();
}

Status runLogin(Command& cmd, const std::vector<std::string>&, const LoginTiming& timing) {
  auto now = [&] { return timing.now ? timing.now() : Clock::now(); };
  const platform::Context ctx;
  std::ostream& out = cmd.Out();

  auto cfg = config::Load();
  if (!cfg) return platform::Wrapped(cfg.error(), "load config");
  const auth::Client client = auth::NewClient(cfg->CoordinatorURL);

  // Whatever token the machine uses now is offered for linking.
  auto device = client.StartDeviceFlow(ctx, cfg->Token);
  if (!device) return Fail(printable(device.error().Wrap("failed to start authentication")));

  out << "To authenticate, visit: " << terminalSafe(device->VerificationURI) << "\n"
      << "Enter code: " << terminalSafe(device->UserCode) << "\n\n";
  out.flush();
  // The address comes from the network: only a web address goes to the opener.
  if (isWebURL(device->VerificationURI)) openBrowser(device->VerificationURI);
  out << "Waiting for authorization...\n";
  out.flush();

  const auto deadline = now() + serviceSeconds(device->ExpiresIn, timing.second);
  Duration wait = std::max(serviceSeconds(device->Interval, timing.second), timing.min_first_wait);
  auth::PollResponse done;
  for (;;) {
    // Tested before the sleep: the last poll may come up to one wait after
    // the deadline, and a completion then still counts.
    if (now() >= deadline) return Fail(kTimedOut);
    if (timing.sleep) {
      timing.sleep(wait);
    } else {
      ctx.SleepFor(wait);
    }
    auto poll = client.PollDeviceFlow(ctx, device->DeviceCode);
    if (!poll) return Fail(printable(poll.error().Wrap("authentication failed")));
    if (poll->Status == "completed") {
      done = std::move(*poll);
      break;
    }
    if (poll->Status == "pending" && poll->Interval > 0) wait = serviceSeconds(poll->Interval, timing.second);
  }

  // Every other setting is written back as loaded, so a token that came from
  // the bootstrap endpoint is replaced rather than kept.
  cfg->Token = done.Token;
  cfg->GitHubLogin = done.GitHubLogin;
  cfg->UserID = done.UserID;
  if (auto st = config::Save(*cfg); !st) return platform::Wrapped(st.error(), "save config");

  out << "Authenticated as @" << terminalSafe(done.GitHubLogin) << "\n"
      << "Token saved to ~/.quorvex/config.toml\n";
  return {};
}

Status runLogout(Command& cmd, const std::vector<std::string>&) {
  std::ostream& out = cmd.Out();
  auto cfg = config::Load();
  if (!cfg) return platform::Wrapped(cfg.error(), "load config");
  if (cfg->Token.empty()) {
    out << "Not logged in.\n";
    return {};
  }
  // Only a token from a login is the user's own to revoke; a static or
  // bootstrap token is shared and only forgotten here.
  if (!cfg->GitHubLogin.empty()) {
    if (auto st = auth::NewClient(cfg->CoordinatorURL).RevokeToken(platform::Context(), cfg->Token); !st) {
      out << "Warning: could not revoke token server-side: " << terminalSafe(st.error().message()) << "\n";
    }
  }
  cfg->Token.clear();
  cfg->GitHubLogin.clear();
  cfg->UserID.clear();
  if (auto st = config::Save(*cfg); !st) return platform::Wrapped(st.error(), "save config");
  out << "Logged out. Token cleared from ~/.quorvex/config.toml\n";
  return {};
}

Status runWhoami(Command& cmd, const std::vector<std::string>&) {
  std::ostream& out = cmd.Out();
  auto cfg = config::Load();
  if (!cfg) return platform::Wrapped(cfg.error(), "load config");
  if (cfg->Token.empty()) {
    out << "Not authenticated. Run `quorvex login` to authenticate.\n";
    return {};
  }
  if (cfg->GitHubLogin.empty()) {
    out << "Auth: static token\n"
        << "Token: " << terminalSafe(maskToken(cfg->Token)) << "\n"
        << "Run `quorvex login` to link a GitHub account.\n";
    return {};
  }
  auto account = auth::NewClient(cfg->CoordinatorURL).GetAccount(platform::Context(), cfg->Token);
  if (!account) {
    out << "GitHub: @" << terminalSafe(cfg->GitHubLogin) << "\n"
        << "User ID: " << terminalSafe(cfg->UserID) << "\n"
        << "(could not reach coordinator for live info)\n";
    return {};
  }
  out << "GitHub: @" << terminalSafe(account->GitHubLogin) << "\n"
      << "User ID: " << terminalSafe(account->UserID) << "\n"
      << "Tokens: " << account->TokenCount << " active\n";
  return {};
}

void addLoginCommands(Command& root) {
  auto login = std::make_unique<Command>(
      "login", "Authenticate with GitHub",
      "Authenticate with GitHub using the Device Authorization Flow. Links your GitHub account to your quorvex "
      "identity.");
  login->action = [](Command& cmd, const std::vector<std::string>& args) { return runLogin(cmd, args); };
  root.AddCommand(std::move(login));

  auto logout = std::make_unique<Command>(
      "logout", "Log out and clear authentication",
      "Clear your authentication token. Optionally revokes the token server-side.");
  logout->action = runLogout;
  root.AddCommand(std::move(logout));

  auto whoami = std::make_unique<Command>("whoami", "Show current authentication status",
                                          "Display the currently authenticated GitHub account and user ID.");
  whoami->action = runWhoami;
  root.AddCommand(std::move(whoami));
}

}  // namespace quorvex::cmd
