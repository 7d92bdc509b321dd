// A coordinator that never stops sending: every answer is read up to its
// limit and no further, and an error body goes into the error text cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "coordinator/client.h"
#include "coordinator/test_support.h"
#include "fakes/fake_server.h"
#include "platform/io.h"

namespace quorvex::coordinator {
namespace {

using testing::RecordedClient;
using ::testing::EndsWith;
using ::testing::HasSubstr;

enum class Op { kRoute, kPoll, kRegister, kHeartbeat, kBalance, kStatus, kFetchTask, kRelay };

struct Call {
  Op op;
  std::string method;
  std::string path;
  std::string prefix;
};

const Call kCalls[] = {
    {Op::kRoute, "POST", "/v1/route", "route"},
    {Op::kPoll, "GET", "/poll", "poll queue"},
    {Op::kRegister, "POST", "/v1/nodes/register", "register node"},
    {Op::kHeartbeat, "POST", "/v1/heartbeat", "heartbeat"},
    {Op::kBalance, "GET", "/v1/ledger/balance", "balance"},
    {Op::kStatus, "GET", "/v1/status", "status"},
    {Op::kFetchTask, "GET", "/task", "fetch task"},
    {Op::kRelay, "POST", "/relay", "relay"},
};

// Runs one call; its error text, or "" on success.
std::string run(const Client& c, Op op) {
  platform::Context ctx;
  auto text = [](const auto& r) { return r ? std::string() : r.error().message(); };
  switch (op) {
    case Op::kRoute:
      return text(c.Route(ctx, "m", "{}"));
    case Op::kPoll:
      return text(c.PollQueue(ctx, "/poll", "ct"));
    case Op::kRegister:
      return text(c.RegisterNode(ctx, "m", std::nullopt));
    case Op::kHeartbeat:
      return text(c.Heartbeat(ctx, "n1", "idle", "m"));
    case Op::kBalance:
      return text(c.GetBalance());
    case Op::kStatus:
      return text(c.GetStatus());
    case Op::kFetchTask:
      return text(c.FetchTaskPayload("/task", "ct"));
    case Op::kRelay:
      return text(c.RelayRequest(ctx, "/relay", "ct", "{}"));
  }
  return "";
}

// Loopback socket buffers hold a few MiB that the fake counts as sent
// although nobody read them; a reader without a limit takes the fake's cap.
constexpr size_t kBufferSlack = size_t{16} << 20;

struct Hostile {
  std::string name;
  int status;
  std::string head;
  char filler;
};

const Hostile kHostile[] = {
    // A JSON text that never closes.
    {"endless_value", 200, R"({"status":"assigned","request_id":")", 'a'},
    // A whole answer followed by blanks without end.
    {"endless_body", 200, R"({"status":"assigned","request_id":"r1"})", ' '},
    // An error page without end (404 is final: no retry).
    {"endless_error", 404, "<html>", 'x'},
};

// Every call with every hostile answer, but a relay's 200: its body is
// handed to the caller, whose reader has limits of its own.
std::vector<std::tuple<Call, Hostile>> limitCases() {
  std::vector<std::tuple<Call, Hostile>> out;
  for (const auto& call : kCalls) {
    for (const auto& hostile : kHostile) {
      if (call.op != Op::kRelay || hostile.status != 200) out.emplace_back(call, hostile);
    }
  }
  return out;
}

class CoordinatorLimitTest : public ::testing::TestWithParam<std::tuple<Call, Hostile>> {};

TEST_P(CoordinatorLimitTest, StopsReadingAtTheLimit) {
  const auto& [call, hostile] = GetParam();
  fakes::FakeServer srv;
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  srv.On(call.method, call.path, fakes::Endless(hostile.status, hostile.head, sent, hostile.filler));
  RecordedClient client(srv.URL());

  std::string err = run(*client.client, call.op);

  size_t limit = 0;
  if (hostile.status == 200) {
    limit = call.op == Op::kFetchTask ? size_t{128} << 20 : platform::kMaxJSONAnswer;
    const std::string size = call.op == Op::kFetchTask ? "128 MiB" : "4 MiB";
    EXPECT_EQ(err, fmt::format("{}: body too large: over the limit of {}", call.prefix, size));
  } else {
    limit = platform::kMaxErrorBody;
    std::string body = hostile.head + std::string(limit - hostile.head.size(), hostile.filler);
    EXPECT_EQ(err, fmt::format("{}: status 404: {}{}", call.prefix, body, platform::kTruncatedMark));
  }
  srv.Stop();
  EXPECT_GE(sent->load(), limit);
  EXPECT_LT(sent->load(), limit + kBufferSlack) << "read on past the limit";
}

INSTANTIATE_TEST_SUITE_P(Calls, CoordinatorLimitTest,
                         ::testing::ValuesIn(limitCases()),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).prefix + "_" + std::get<1>(info.param).name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

// An answer exactly at the limit is still an answer, and an error body that
// fits is shown whole, without the mark.
TEST(CoordinatorLimit, AnswersUpToTheLimitAreWhole) {
  fakes::FakeServer srv;
  std::string head = R"({"status":"assigned","request_id":"r1")";
  std::string padded = head + std::string(platform::kMaxJSONAnswer - head.size() - 1, ' ') + "}";
  srv.On("POST", "/v1/route", fakes::Respond(200, padded));
  srv.On("GET", "/v1/status", fakes::Respond(500, std::string(platform::kMaxErrorBody, 'e')));
  RecordedClient client(srv.URL());

  auto routed = client->Route(platform::Context(), "m", "{}");
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(routed->RequestID, "r1");

  auto status = client->GetStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "status: status 500: " + std::string(platform::kMaxErrorBody, 'e'));
}

}  // namespace
}  // namespace quorvex::coordinator
