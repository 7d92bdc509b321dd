// The compute node: registers, beats, obeys directives and runs one task at a
// time on the local Ollama server. Held by a shared_ptr (New) that its threads
// share; set fields before Run; Model() and NodeID() are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "coordinator/client.h"
#include "coordinator/records.h"
#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::serve {

namespace internal {
class NodeLoop;
}  // namespace internal

// Installs the given version. Returns only when the update did not happen
// (not newer: none; a failed step: the error); a successful update restarts
// the program in place.
using UpdateFunc = std::function<platform::Status(const std::string& version)>;
// Makes the given model present and the configured one.
using MigrateModelFunc = std::function<platform::Status(const std::string& model)>;

// The node's timers. Production uses the defaults; tests shrink them.
struct Timing {
  // Heartbeat period when the registration answer names none (or a negative one).
  std::chrono::milliseconds default_heartbeat = std::chrono::seconds(5);
  // Ceiling of the period while re-registration keeps failing.
  std::chrono::milliseconds max_heartbeat = std::chrono::seconds(60);
  // Whole-task limit, from the task's start to its last event.
  std::chrono::milliseconds task_deadline = std::chrono::seconds(120);
  // Keep-alive tick, and the silence of the model after which a tick pings.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  // How long a stop waits for the running task.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(30);
  // Limit of the tool-support check's question to Ollama.
  std::chrono::milliseconds tool_check_timeout = std::chrono::seconds(30);
  // Told every period the heartbeat ticker is (re)started with; tests
  // watch the back-off through it. Called on the loop's thread.
  std::function<void(std::chrono::milliseconds)> on_heartbeat_period;
};

class Server : public std::enable_shared_from_this<Server> {
  struct Private {
    explicit Private() = default;
  };

 public:
  static std::shared_ptr<Server> New(std::shared_ptr<const coordinator::Client> coordinator, std::string ollama_url,
                                     std::string model, Timing timing = {});
  Server(Private, std::shared_ptr<const coordinator::Client> coordinator, std::string ollama_url, std::string model,
         Timing timing);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Read-only once Run has started.
  std::shared_ptr<const coordinator::Client> Coordinator;
  // Base URL of the local Ollama server.
  std::string OllamaURL;
  // Sent with every registration when present.
  std::optional<coordinator::NodeCapabilities> Capabilities;
  // Whether a non-required update may be installed unasked.
  bool AutoUpdate = false;
  UpdateFunc UpdateFn;
  MigrateModelFunc MigrateFn;
  Timing timing;

  // The served model (replaced by a migration) and the id of the last
  // registration ("" before the first). Safe from any thread.
  std::string Model() const;
  void SetModel(std::string model);
  std::string NodeID() const;

  // Serves until stop ends, a drain completes, an update was attempted or a
  // failed migration leaves the node idle; none in all those cases. The only
  // error: "failed to register: %w" when the first registration fails. One
  // Run at a time; stop is also handed to every task.
  platform::Status Run(const platform::Context& stop);

  // Once per Server (used by the task pipeline; public for tests): warns
  // when the served model's template shows no sign of tool calling.
  // Bounded by Timing::tool_check_timeout and by stop.
  void checkModelToolSupport(const platform::Context& stop);

 private:
  friend class internal::NodeLoop;
  // One task, from the payload fetch to the completion report; none when
  // it completed and reported itself. Never clears the busy state.
  platform::Status handleTask(const platform::Context& stop, const coordinator::PendingTask& task);
  void setNodeID(std::string id);
  void runToolCheck(const platform::Context& stop);

  mutable std::mutex mu_;  // guards model_ and node_id_ only
  std::string model_;
  std::string node_id_;
  std::once_flag toolCheckOnce;
};

}  // namespace quorvex::serve
