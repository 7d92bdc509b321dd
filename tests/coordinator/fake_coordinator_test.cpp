// The client against the fake coordinator: the whole road of one request
// from the consumer through a node and back, queueing, and scripted faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "coordinator/client.h"
#include "coordinator/test_support.h"
#include "fakes/fake_coordinator.h"
#include "platform/io.h"

namespace quorvex::coordinator {
namespace {

using fakes::Endpoint;
using fakes::FakeCoordinator;
using fakes::FakeServer;
using testing::RecordedClient;
using testing::seconds;
using ::testing::ElementsAre;

class FakeCoordinatorTest : public ::testing::Test {
 protected:
  FakeServer srv;
  // The fake coordinator is built on srv, which must exist first; the member order here provides
  // that.
  FakeCoordinator coord{srv};
  // Both clients talk to the same server and differ only in the bearer token, which lets the fake
  // coordinator tell a consumer call from a node call.
  RecordedClient consumer{srv.URL(), "consumer-token"};
  RecordedClient node{srv.URL(), "node-token"};
  platform::Context ctx;
};

TEST_F(FakeCoordinatorTest, OneRequestFromConsumerThroughNodeAndBack) {
  auto reg = node->RegisterNode(ctx, "llama3", std::nullopt);
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(reg->NodeID, "node-1");

  auto idle = node->Heartbeat(ctx, reg->NodeID, "idle", "llama3");
  ASSERT_TRUE(idle.has_value()) << idle.error().message();
  // Nothing has been routed yet, so the first heartbeat carries no task and only registers the
  // node as idle.
  EXPECT_FALSE(idle->PendingTask.has_value());

  // The body has a space after the comma, but the payload the node fetches below has none, so the
  // body is compacted on its way and the exact comparison there depends on that.
  auto route = consumer->Route(ctx, "network-model", R"({"model":"network-model", "messages":[]})");
  ASSERT_TRUE(route.has_value()) << route.error().message();
  EXPECT_EQ(route->Status, "assigned");
  EXPECT_EQ(route->NodeID, "node-1");

  // The download runs on its own thread because RelayRequest and ReadAll end only when the node
  // has closed its upload, which happens later on this thread.
  auto download = std::async(std::launch::async, [&]() -> platform::Result<std::string> {
    auto stream = consumer->RelayRequest(ctx, route->RelayURL, route->ConnectionToken, "{}");
    if (!stream) return platform::Fail(stream.error());
    return platform::ReadAll(**stream);
  });

  // This second heartbeat is the one that picks up the request the route call queued for node-1.
  auto hb = node->Heartbeat(ctx, reg->NodeID, "idle", "llama3");
  ASSERT_TRUE(hb.has_value()) << hb.error().message();
  ASSERT_TRUE(hb->PendingTask.has_value());
  const PendingTask& task = *hb->PendingTask;
  EXPECT_EQ(task.RequestID, route->RequestID);

  auto payload = node->FetchTaskPayload(task.FetchURL, task.ConnectionToken);
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  EXPECT_EQ(*payload, R"({"model":"network-model","messages":[]})");

  // The node uploads to the relay on the server's own base URL, with the request's connection
  // token as its credential.
  auto up = node->StreamToRelay(node->BaseURL, task.RequestID, task.ConnectionToken);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  auto frames = fakes::TextAnswerFrames(task.RequestID, "llama3", "Hi");
  // Every frame is also collected here, so both ends can be compared byte for byte with what the
  // node wrote.
  std::string all;
  for (const auto& f : frames) {
    ASSERT_TRUE((*up)->Write(f).has_value());
    all += f;
  }
  ASSERT_TRUE(node->ReportCompletion(ctx, {.NodeID = reg->NodeID, .RequestID = task.RequestID, .Model = "llama3",
                                           .OutputTokens = 1})
                  .has_value());
  ASSERT_TRUE((*up)->Close().has_value());

  // The ten-second bound turns a hung relay into a failure rather than a test that never ends.
  ASSERT_EQ(download.wait_for(seconds(10)), std::future_status::ready);
  auto got = download.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, all);
  // The fake keeps what it relayed for each request, which must equal what the consumer received.
  EXPECT_EQ(coord.Uploaded(task.RequestID), all);
  ASSERT_EQ(coord.Completions().size(), 1u);
  EXPECT_THAT(coord.Completions()[0], ::testing::HasSubstr(R"("request_id":"req-1")"));
  auto beats = coord.Heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  // Of the two recorded heartbeats, only the second delivered the task; the fake numbers requests
  // from one, so that task is "req-1".
  EXPECT_EQ(beats[1].delivered_task, "req-1");
}

TEST_F(FakeCoordinatorTest, QueuedRequestGetsANodeAndANewToken) {
  coord.SetNodes({"node-a"});
  // The next route answers queued at position 3; the two polls after it report 2 and 1, and the
  // third assigns (position 0).
  coord.QueueNext({.position = 3, .waiting = {2, 1}});

  auto route = consumer->Route(ctx, "m", "{}");
  ASSERT_TRUE(route.has_value()) << route.error().message();
  EXPECT_EQ(route->Status, "queued");
  EXPECT_EQ(route->QueuePosition, 3);

  std::vector<std::string> statuses;
  std::vector<int64_t> positions;
  QueuePollResponse last;
  for (int i = 0; i < 3; ++i) {
    auto poll = consumer->PollQueue(ctx, route->PollURL, route->ConnectionToken);
    ASSERT_TRUE(poll.has_value()) << poll.error().message();
    statuses.push_back(poll->Status);
    positions.push_back(poll->Position);
    last = *poll;
  }
  EXPECT_THAT(statuses, ElementsAre("waiting", "waiting", "assigned"));
  EXPECT_THAT(positions, ElementsAre(2, 1, 0));
  // An assignment issues a fresh connection token, so the one from the queued answer has to be
  // dropped.
  EXPECT_NE(last.ConnectionToken, route->ConnectionToken);

  // The relay refuses the token from the queued answer with 401 and puts the status and body into
  // the error text.
  auto stale = consumer->RelayRequest(ctx, last.RelayURL, route->ConnectionToken, "{}");
  ASSERT_FALSE(stale.has_value());
  EXPECT_THAT(stale.error().message(), ::testing::StartsWith("relay: status 401: "));

  auto stream = consumer->RelayRequest(ctx, last.RelayURL, last.ConnectionToken, "{}");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto body = platform::ReadAll(**stream);
  ASSERT_TRUE(body.has_value());
  // No node is involved here; the fake answers the relay itself with a stream that ends in a
  // message_stop event.
  EXPECT_THAT(*body, ::testing::HasSubstr("event: message_stop\n"));
}

TEST_F(FakeCoordinatorTest, RoutingSkipsExcludedNodes) {
  coord.SetNodes({"node-a", "node-b"});
  auto first = consumer->Route(ctx, "m", "{}", {.ExcludeNodes = {"node-a"}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->NodeID, "node-b");

  auto none = consumer->Route(ctx, "m", "{}", {.ExcludeNodes = {"node-a", "node-b"}});
  ASSERT_FALSE(none.has_value());
  // When every node is excluded, the 503 is returned with its raw body after the "route" prefix.
  EXPECT_EQ(none.error().message(), R"(route: status 503: {"error":"no nodes available"})");
  // Routes records each route body in order, so entry 0 is the first call, which excluded only
  // node-a.
  EXPECT_THAT(coord.Routes()[0].exclude_nodes, ElementsAre("node-a"));
}

TEST_F(FakeCoordinatorTest, ScriptedFaultsComeFirst) {
  coord.SetNodes({"node-a"});
  // The three scripted faults are served before the route handler, so the fourth attempt succeeds;
  // one wait is recorded per fault: 1, 2 and 4 seconds.
  coord.Next(Endpoint::kRoute, {fakes::Respond(503, "busy"), fakes::RetryAfter("2"), fakes::Reset()});
  auto route = consumer->Route(ctx, "m", "{}");
  ASSERT_TRUE(route.has_value()) << route.error().message();
  EXPECT_EQ(*consumer.waits, (std::vector<testing::milliseconds>{seconds(1), seconds(2), seconds(4)}));

  // A 403 from the relay is final, so the single scripted answer becomes the error without any
  // retry.
  coord.Next(Endpoint::kRelayDownload, fakes::Respond(403, "denied"));
  auto denied = consumer->RelayRequest(ctx, route->RelayURL, route->ConnectionToken, "{}");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "relay: status 403: denied");

  ASSERT_TRUE(consumer->CancelRequest(route->RequestID).has_value());
  EXPECT_THAT(coord.Cancels(), ElementsAre(route->RequestID));
}

TEST_F(FakeCoordinatorTest, DirectivesAndOfferedTasksReachHeartbeats) {
  // With a required token, the fake refuses every call that carries a different bearer.
  coord.RequireToken("node-token");
  auto reg = node->RegisterNode(ctx, "m", std::nullopt);
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  // OfferTask queues a task without any route call and returns its request ID.
  std::string id = coord.OfferTask(R"({"messages":[]})");
  coord.NextDirectives(R"({"drain":true})");

  auto hb = node->Heartbeat(ctx, reg->NodeID, "idle", "m");
  ASSERT_TRUE(hb.has_value()) << hb.error().message();
  ASSERT_TRUE(hb->PendingTask.has_value());
  EXPECT_EQ(hb->PendingTask->RequestID, id);
  ASSERT_TRUE(hb->Directives.has_value());
  EXPECT_TRUE(hb->Directives->Drain);

  // The offered task and the directives are each handed out once, so the next heartbeat carries
  // neither.
  auto next = node->Heartbeat(ctx, reg->NodeID, "busy", "m");
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->PendingTask.has_value());
  EXPECT_FALSE(next->Directives.has_value());

  // The consumer's token is refused with 401, and the body appears in full after the status.
  auto wrong = consumer->Heartbeat(ctx, reg->NodeID, "idle", "m");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), R"(heartbeat: status 401: {"error":"invalid token"})");
}

}  // namespace
}  // namespace quorvex::coordinator
