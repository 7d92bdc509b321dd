// The records that travel between the program and the coordinator service:
// what the consumer and compute-node calls send and what they get back.
// Plain values; each is owned by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"

namespace quorvex::coordinator {

// ---- consumer side ----

// Arguments of Client::Route beyond model and payload.
struct RouteOptions {
  std::string Model;  // carried along, never sent
  std::vector<std::string> ExcludeNodes;
  // How long attempts are made: once it has ended, a wait between attempts
  // ends at once and no new attempt starts, while the one under way still
  // finishes (only Route's own ctx cuts it). Background: as long as ctx.
  platform::Context Trying;  // carried along, never sent
};

struct RouteResponse {
  std::string Status;  // "queued", or anything else for an assigned request
  std::string NodeID;
  std::string RequestID;
  std::string RelayURL;
  std::string ConnectionToken;
  int64_t QueuePosition = 0;
  std::string PollURL;
};

struct QueuePollResponse {
  std::string Status;  // "waiting", "assigned", "streaming", "completed", "error", "cancelled"
  int64_t Position = 0;
  std::string RelayURL;
  std::string ConnectionToken;
};

struct BalanceResponse {
  int64_t TokensServed = 0;
  int64_t TokensConsumed = 0;
  int64_t Balance = 0;
  int64_t ActiveRequests = 0;
};

struct StatusResponse {
  std::string Status;
  std::string Version;
  std::string Network;  // raw JSON as received; empty when absent
};

// The "network" member of a status answer.
struct NetworkSummary {
  int64_t TotalNodes = 0;
  int64_t OnlineNodes = 0;
  int64_t BusyNodes = 0;
  int64_t TotalCapacity = 0;
  int64_t UsedCapacity = 0;
  int64_t AvailableCapacity = 0;
  double TotalTPSCapacity = 0;
  int64_t TotalConcurrentSlots = 0;
  std::vector<std::string> Models;
};

// ---- compute-node side ----

// Raw JSON values by key (kept as text, written compacted).
using RawMap = std::map<std::string, std::string>;

struct NodeCapabilities {
  int64_t BenchmarkVersion = 0;
  double PeakGenerationTPS = 0;
  double PeakPromptEvalTPS = 0;
  int64_t MaxContextLength = 0;
  int64_t MaxConcurrency = 0;
  int64_t RecommendedMaxConc = 0;
  RawMap Hardware;
  std::string BenchmarkedAt;
};

struct RegisterResponse {
  std::string NodeID;
  int64_t HeartbeatIntervalMs = 0;
};

struct PendingTask {
  std::string RequestID;
  std::string FetchURL;
  std::string ConnectionToken;
  int64_t TimeoutSeconds = 0;
};

struct UpdateDirective {
  std::string Version;
  bool Required = false;
};

struct ModelMigrationDirective {
  std::string TargetModel;
  bool Required = false;
};

struct Directives {
  bool Drain = false;
  std::optional<coordinator::UpdateDirective> Update;
  std::optional<coordinator::ModelMigrationDirective> MigrateModel;
};

struct HeartbeatResponse {
  bool Ack = false;
  std::optional<coordinator::PendingTask> PendingTask;
  std::optional<coordinator::Directives> Directives;
};

struct CompletionReport {
  std::string NodeID;
  std::string RequestID;
  std::string Model;
  std::string Error;
  int64_t ActualDurationMs = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TimeToFirstTokenMs = 0;
  double TokensPerSecond = 0;
  bool LoopDetected = false;
  std::string LoopType;
  std::string LoopPattern;
  int64_t LoopTokensBeforeDetect = 0;
  std::optional<RawMap> SamplingConfig;
};

}  // namespace quorvex::coordinator
