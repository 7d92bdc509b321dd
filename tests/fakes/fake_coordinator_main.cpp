// The fake coordinator as a program, for end-to-end runs and benchmarks of
// the built quorvex: routing, queueing, nodes, relays, bootstrap and account
// login.
#include <cstdio>

#include "fakes/fake_coordinator.h"
#include "fakes/fake_coordinator_auth.h"
#include "fakes/fake_coordinator_bootstrap.h"
#include "fakes/fake_main_util.h"

namespace {

// The options below are read by HasFlag and FlagValue in main; the usage text is printed only for
// --help.
constexpr const char* kUsage = R"(Usage: fake_coordinator [options]
  --port N           listen on 127.0.0.1:N (default: any free port)
  --heartbeat-ms N   "heartbeat_interval_ms" given to registering nodes
                     (default: left out)
  --buffered-relay   hold a node's whole upload back until it has ended
                     before the consumer's download gets any of it (default:
                     every piece is passed on as it arrives)
Prints "fake coordinator listening on <url>" once listening; ends on SIGINT/SIGTERM.
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvex::fakes;
  if (HasFlag(argc, argv, "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A port of 0, the default, lets the server take any free port.
  FakeServer server(static_cast<uint16_t>(FlagValue(argc, argv, "--port", 0)));
  FakeCoordinator coordinator(server);
  // 0 is the default here, the case the usage text describes as leaving the field out.
  coordinator.SetHeartbeatIntervalMs(FlagValue(argc, argv, "--heartbeat-ms", 0));
  coordinator.SetBufferedRelay(HasFlag(argc, argv, "--buffered-relay"));
  // The three fakes install their routes on the one server, so a single URL serves routing,
  // bootstrap and login.
  FakeBootstrap bootstrap(server);
  FakeAuth auth(server);
  // Blocks until SIGINT or SIGTERM; the fakes above must stay alive until then.
  ServeUntilSignal(server, "fake coordinator");
  return 0;
}
