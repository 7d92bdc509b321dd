// The fake coordinator as a program, for end-to-end runs of the built
// quorvex: routing, queueing, nodes, relays, bootstrap and account login.
// Usage: fake_coordinator [--port N] [--heartbeat-ms N]
#include "fakes/fake_coordinator.h"
#include "fakes/fake_coordinator_auth.h"
#include "fakes/fake_coordinator_bootstrap.h"
#include "fakes/fake_main_util.h"

int main(int argc, char** argv) {
  using namespace quorvex::fakes;
  FakeServer server(static_cast<uint16_t>(FlagValue(argc, argv, "--port", 0)));
  FakeCoordinator coordinator(server);
  coordinator.SetHeartbeatIntervalMs(FlagValue(argc, argv, "--heartbeat-ms", 0));
  FakeBootstrap bootstrap(server);
  FakeAuth auth(server);
  ServeUntilSignal(server, "fake coordinator");
  return 0;
}
