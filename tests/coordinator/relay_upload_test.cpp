// The relay upload: streamed writes, whole writes from two threads, and a
// relay that ends the exchange early or cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "coordinator/client.h"
#include "coordinator/raw_server.h"
#include "coordinator/test_support.h"
#include "fakes/fake_server.h"
#include "platform/io.h"

namespace quorvex::coordinator {
namespace {

using testing::DecodeChunked;
using testing::DeadURL;
using testing::RawServer;
using testing::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A complete 200 answer: its Content-Length of 2 matches the two-byte body, so the client can read
// the answer to its end and Close can succeed.
constexpr char kOK[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Writes until one fails (or a generous bound passes); the failure.
std::optional<platform::Error> writeUntilFailure(RelayWriter& w) {
  // A refused or broken connection may only show up on a later write rather than the first, so the
  // loop keeps sending one small frame every 10 ms until Write returns an error.
  auto until = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto st = w.Write("event: ping\ndata: {\"type\":\"ping\"}\n\n");
    if (!st) return st.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Write must not hold frames back until Close: the server's script fulfils first_seen as soon as
// the first frame's bytes arrive, and the test waits for that before it writes the second frame.
TEST(RelayUpload, EachWriteIsOnItsWayWhenItReturns) {
  std::promise<void> first_seen;
  std::promise<std::string> received;
  RawServer server([&](RawServer::Conn& c) {
    if (c.ReadUntil("event: one")) first_seen.set_value();
    // The server answers only after the zero-size last chunk, so the answer can only come once
    // Close has ended the body.
    c.ReadUntil("\r\n0\r\n\r\n");
    c.Send(kOK);
    c.Finish();
    received.set_value(c.received());
  });
  auto client = NewClient(server.URL(), "user-token");

  auto writer = client->StreamToRelay(client->BaseURL, "req-1", "task-ct");
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  ASSERT_TRUE((*writer)->Write("event: one\ndata: {}\n\n").has_value());
  // The relay has the first frame while the upload is still open.
  ASSERT_EQ(first_seen.get_future().wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE((*writer)->Write("event: two\ndata: {}\n\n").has_value());
  auto closed = (*writer)->Close();
  EXPECT_TRUE(closed.has_value()) << closed.error().message();

  // Once Close has succeeded, further writes fail, and the third frame must also be absent from
  // the decoded body checked below.
  auto later = (*writer)->Write("event: three\ndata: {}\n\n");
  EXPECT_FALSE(later.has_value());

  auto raw_future = received.get_future();
  ASSERT_EQ(raw_future.wait_for(seconds(10)), std::future_status::ready);
  std::string raw = raw_future.get();
  auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // The head keeps the CRLF of its last header (head_end + 2), so every header, the last included,
  // can be matched in the form "\r\nName: value\r\n".
  std::string head = raw.substr(0, head_end + 2);
  EXPECT_THAT(head, ::testing::StartsWith("POST /v1/relay/req-1/stream HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: text/event-stream\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Bearer task-ct\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Request-ID: req-1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Expect")));
  EXPECT_EQ(DecodeChunked(raw.substr(head_end + 4)), "event: one\ndata: {}\n\nevent: two\ndata: {}\n\n");
}

TEST(RelayUpload, WritesFromTwoThreadsStayWhole) {
  std::promise<std::string> received;
  RawServer server([&](RawServer::Conn& c) {
    c.ReadUntil("\r\n0\r\n\r\n");
    c.Send(kOK);
    c.Finish();
    received.set_value(c.received());
  });
  auto client = NewClient(server.URL(), "user-token");
  auto writer = client->StreamToRelay(client->BaseURL, "req-1", "ct");
  ASSERT_TRUE(writer.has_value()) << writer.error().message();

  // Frames larger than a transfer buffer, so a frame takes several reads.
  auto writeMany = [w = *writer](char letter) {
    // Each frame is the 6-byte "data: " plus 40000 letters, 40006 bytes before its "\n\n"; with 20
    // frames per thread, 40 frames should arrive in all.
    std::string frame = "data: " + std::string(40000, letter) + "\n\n";
    // An ASSERT inside the lambda returns only from the lambda, so a failed write ends that
    // thread's loop, not the test.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(w->Write(frame).has_value());
  };
  // Both threads write through the same writer, copied as the pointer w, so their Write calls
  // overlap.
  std::thread a(writeMany, 'a');
  std::thread b(writeMany, 'b');
  a.join();
  b.join();
  ASSERT_TRUE((*writer)->Close().has_value());

  auto raw_future = received.get_future();
  ASSERT_EQ(raw_future.wait_for(seconds(10)), std::future_status::ready);
  std::string raw = raw_future.get();
  std::string body = DecodeChunked(raw.substr(raw.find("\r\n\r\n") + 4));
  int frames = 0;
  // Frames are cut at "\n\n"; each must be exactly 40006 bytes and, after the 6-byte prefix, hold
  // only the letter found at index 6, so a frame that mixes 'a' and 'b' shows two writes
  // interleaved.
  for (size_t pos = 0; pos < body.size();) {
    auto end = body.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view f(body.data() + pos, end - pos);
    ASSERT_EQ(f.size(), 40006u);
    EXPECT_EQ(f.find_first_not_of(f[6], 6), std::string_view::npos) << "frame " << frames << " interleaved";
    ++frames;
    pos = end + 2;
  }
  EXPECT_EQ(frames, 40);
}

// A relay that refuses the stream at once: its answer is drained and
// dropped, and the node's next write fails; no error names the status.
TEST(RelayUpload, AnEarlyRefusalFailsTheNextWrite) {
  // The server answers 403 right after the request head, before any body chunk, and the test waits
  // for that answer before it writes.
  std::promise<void> answered;
  RawServer server([&](RawServer::Conn& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nforbidden");
    answered.set_value();
    c.Finish();
  });
  auto client = NewClient(server.URL(), "user-token");
  auto writer = client->StreamToRelay(client->BaseURL, "req-1", "ct");
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  ASSERT_EQ(answered.get_future().wait_for(seconds(10)), std::future_status::ready);

  auto failure = writeUntilFailure(**writer);
  ASSERT_TRUE(failure.has_value());
  EXPECT_THAT(failure->message(), Not(HasSubstr("403")));
  // An answer came: the exchange itself did not fail.
  auto closed = (*writer)->Close();
  // Close succeeds because a complete answer did arrive, even though that answer refused the
  // stream.
  EXPECT_TRUE(closed.has_value()) << closed.error().message();
}

// A relay whose answer never ends: a few KiB of it are read, then the
// exchange is closed, so the upload's thread is not held until its time-out.
TEST(RelayUpload, AnEndlessAnswerIsCutShort) {
  // 16 << 20 gives 16777216 bytes of allowance on top of kMaxErrorBody.
  constexpr size_t kBufferSlack = size_t{16} << 20;  // loopback buffers the fake counts as sent
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  fakes::FakeServer relay;
  relay.On("POST", "/v1/relay/req-1/stream", fakes::Endless(200, "", sent));
  auto client = NewClient(relay.URL(), "user-token");
  auto writer = client->StreamToRelay(client->BaseURL, "req-1", "ct");
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  ASSERT_TRUE((*writer)->Write("event: one\ndata: {}\n\n").has_value());
  // Close gets a 10 s deadline; success within it shows the exchange was ended after a bounded
  // read instead of following the endless answer.
  auto closed = (*writer)->Close(platform::Context().WithTimeout(seconds(10)));
  EXPECT_TRUE(closed.has_value()) << closed.error().message();
  relay.Stop();
  EXPECT_LT(sent->load(), platform::kMaxErrorBody + kBufferSlack) << "read on past the limit";
}

// DeadURL yields a port with nothing listening: the writer is still created, but the writes fail
// with connection refused, and Close reports the same error.
TEST(RelayUpload, AnUnreachableRelayFailsTheWrites) {
  auto client = NewClient(DeadURL(), "user-token");
  auto writer = client->StreamToRelay(client->BaseURL, "req-1", "ct");
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  auto failure = writeUntilFailure(**writer);
  ASSERT_TRUE(failure.has_value());
  EXPECT_THAT(failure->message(), HasSubstr("connection refused"));
  auto closed = (*writer)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().message(), HasSubstr("connection refused"));
}

TEST(RelayUpload, CloseStopsWaitingWhenItsContextEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  RawServer server([&, released](RawServer::Conn& c) {
    c.ReadUntil("\r\n0\r\n\r\n");  // the body ends, but no answer comes
    released.wait_for(seconds(10));
  });
  auto client = NewClient(server.URL(), "user-token");
  auto writer = client->StreamToRelay(client->BaseURL, "req-1", "ct");
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  // The context is canceled before Close is called, so Close must return at once with "context
  // canceled" instead of waiting for an answer that the server withholds.
  auto ctx = platform::Context().WithCancel();
  ctx.Cancel();
  auto closed = (*writer)->Close(ctx);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "context canceled");
  // Lets the server script return, so RawServer's destructor can join its thread without waiting
  // out the script's 10 s bound.
  release.set_value();
}

}  // namespace
}  // namespace quorvex::coordinator
