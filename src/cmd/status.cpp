// The status command: the coordinator's state and a summary of the network.
#include <ostream>

#include "build_config.h"
#include "cmd/commands.h"
#include "cmd/login.h"
#include "cmd/oneshot.h"
#include "coordinator/client.h"
#include "platform/gofmt.h"
#include "platform/log.h"

namespace quorvex::cmd {


platform::Status runStatus(Command& cmd, const std::vector<std::string>&) {
  // Settings that fail to load are not an error here: the defaults stand in, and given flags still
  // override them.
  const config::Config cfg = settingsOrDefaults();
  const std::string url = flagOrSetting(cmd, "coordinator", cfg.CoordinatorURL);
  const std::string token = flagOrSetting(cmd, "token", cfg.Token);

  auto client = coordinator::NewClient(url, token);
  auto st = client->GetStatus();
  // Only a failed status request fails the command.
  if (!st) return platform::Wrapped(st.error(), "failed to get status");

  // The coordinator's texts reach the terminal: no control sequences.
  std::ostream& out = cmd.Out();
  // The URL is printed as is because it comes from the flag or the settings, not from the
  // coordinator.
  out << "Coordinator: " << url << " (v" << terminalSafe(st->Version) << ")\n";
  out << "Status: " << terminalSafe(st->Status) << "\n";
  out.flush();

  auto net = coordinator::Client::DecodeNetwork(st->Network);
  // A network section that does not decode is only logged. The command still succeeds after
  // printing the version and status lines.
  if (!net) {
    platform::Logf("Failed to parse network stats: {}", net.error().message());
    return {};
  }
  // Each model name is cleaned in place before FormatList joins them.
  for (auto& m : net->Models) m = terminalSafe(m);
  out << "\nNetwork:\n";
  out << "  Nodes online:       " << net->OnlineNodes << " / " << net->TotalNodes << "\n";
  out << "  Busy nodes:         " << net->BusyNodes << "\n";
  out << "  Capacity:           " << net->UsedCapacity << " / " << net->TotalCapacity << " slots\n";
  out << "  Available slots:    " << net->AvailableCapacity << "\n";
  // The TPS line is left out when the capacity is zero or below, and so is the concurrent-threads
  // line when its count is.
  if (net->TotalTPSCapacity > 0) {
    out << "  Total TPS:          " << platform::FormatReal1(net->TotalTPSCapacity) << " tok/s\n";
  }
  if (net->TotalConcurrentSlots > 0) out << "  Concurrent threads: " << net->TotalConcurrentSlots << "\n";
  // An empty list prints "(none)" so the Models line is never left blank.
  if (net->Models.empty()) {
    out << "  Models:             (none)\n";
  } else {
    out << "  Models:             " << platform::FormatList(net->Models) << "\n";
  }
  out.flush();
  return {};
}

void addStatusCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "status", "Show network status and connection info",
      "Display the current state of the Meridel Network including online nodes, capacity, and supported models.");
  // The built-in coordinator URL applies only when neither the flag nor the settings give one.
  // With no token flag and no stored token, the token is empty.
  c->StringFlag("coordinator", 0, build::kDefaultCoordinatorURL, kCoordinatorUsage)
      .StringFlag("token", 0, "", kTokenUsage);
  c->action = runStatus;
  root.AddCommand(std::move(c));
}

}  // namespace quorvex::cmd
