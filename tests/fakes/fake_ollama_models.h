// Fake Ollama model store on a FakeServer: GET /api/tags with a scripted list,
// POST /api/pull with scripted progress, bad and error lines (paced, with a
// hold point). Thread-safe: tests script, release and query while it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.h"

namespace quorvex::fakes {

struct PullScript {
  // Anything but 200 answers `body` with this status and stops.
  int status = 200;
  std::string body;
  // The stream: each line is sent as written plus "\n", flushed on its own.
  std::vector<std::string> lines;
  std::chrono::milliseconds gap{0};  // pause before every line but the first
  // After this many lines the answer waits for Release() (at most 10 s, then
  // it goes on and HoldExpired() tells) before it sends the rest.
  std::optional<size_t> hold_after;
};

class FakeOllamaModels {
 public:
  // Installs both routes on the server; the server may outlive this object.
  // Until scripted, /api/tags lists no models and /api/pull answers empty.
  explicit FakeOllamaModels(FakeServer& server);

  // /api/tags lists these names, in this order, in Ollama's answer shape.
  void SetModels(std::vector<std::string> names);
  // /api/tags answers this status and body as they stand.
  void SetTagsAnswer(int status, std::string body);
  void SetPull(PullScript script);
  void Release();

  // Every /api/pull request body received, in order.
  std::vector<std::string> PullBodies() const;
  // True when a pull answer gave up waiting at its hold point.
  bool HoldExpired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Pull answer lines in Ollama's shape.
std::string PullStatusLine(std::string_view status);
std::string PullProgressLine(std::string_view status, std::string_view digest, int64_t total, int64_t completed);
std::string PullErrorLine(std::string_view error);

}  // namespace quorvex::fakes
