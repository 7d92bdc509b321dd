// The relay upload: a chunked POST whose body is fed from a BodyPipe by the
// compute node's threads while a detached thread runs the exchange.
#include "coordinator/relay_writer.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "coordinator/client.h"
#include "coordinator/internal.h"
#include "platform/io.h"

namespace quorvex::coordinator {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

// The outcome of the exchange, set once by the exchange thread.
struct RelayWriter::Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;  // the transport's error, if it failed

  void Finish(std::optional<Error> why) {
    std::lock_guard lk(mu);
    done = true;
    err = std::move(why);
    cv.notify_all();
  }
};

namespace {

// Runs on a detached thread; owns (shares) everything it touches. The
// transfer itself ends the pipe for the writers: with the transport's error
// when it fails, at once when an answer of 300 or above arrives (the relay
// refused the stream), and with a closed-pipe error when the exchange is over.
void runExchange(std::shared_ptr<const http::Client> client, http::Request req,
                 std::shared_ptr<RelayWriter::Exchange> exchange) {
  auto resp = client->Do(Context::Background(), std::move(req));
  if (!resp) {
    exchange->Finish(resp.error());
    return;
  }
  // The relay's answer means nothing to the node: a short one is drained so
  // that the exchange ends cleanly; one that runs on is cut there, rather
  // than holding this thread until the exchange's time-out.
  platform::ReadRest(**resp, platform::kMaxErrorBody);
  (*resp)->Close();
  exchange->Finish(std::nullopt);
}

}  // namespace

RelayWriter::RelayWriter(std::shared_ptr<http::BodyPipe> pipe, std::shared_ptr<Exchange> exchange)
    : pipe_(std::move(pipe)), exchange_(std::move(exchange)) {}

RelayWriter::~RelayWriter() {
  if (!closed_.exchange(true)) pipe_->Close();
}

Status RelayWriter::Write(std::string_view data, const Context& ctx) { return pipe_->Write(data, ctx); }

Status RelayWriter::Close(const Context& ctx) {
  if (!closed_.exchange(true)) pipe_->Close();
  auto wake = ctx.OnDone([ex = exchange_] {
    std::lock_guard lk(ex->mu);
    ex->cv.notify_all();
  });
  {
    std::unique_lock lk(exchange_->mu);
    exchange_->cv.wait(lk, [&] { return exchange_->done || ctx.Done(); });
    if (exchange_->done) {
      if (exchange_->err) return Fail(*exchange_->err);
      return {};
    }
  }
  return Fail(ctx.Err().value_or(platform::ErrCanceled()));
}

Result<std::shared_ptr<RelayWriter>> Client::StreamToRelay(std::string_view relay_base, std::string_view request_id,
                                                           std::string_view connection_token) const {
  if (auto st = internal::checkIdentifier("request id", request_id, true); !st) return Fail(st.error());
  if (auto st = internal::checkIdentifier("connection token", connection_token, false); !st) return Fail(st.error());
  std::string url = std::string(relay_base) + "/v1/relay/" + std::string(request_id) + "/stream";
  if (auto st = internal::checkHTTPURL(url); !st) return Fail(st.error());
  auto req = internal::newRequest("POST", std::move(url), connection_token, "text/event-stream");
  if (!req) return Fail(req.error());
  req->headers.Set("X-Request-ID", request_id);
  auto pipe = std::make_shared<http::BodyPipe>();
  req->body_pipe = pipe;
  auto exchange = std::make_shared<RelayWriter::Exchange>();
  try {
    std::thread(runExchange, relay_http_, std::move(*req), exchange).detach();
  } catch (const std::system_error& e) {
    pipe->CloseWithError(Error(e.what()));
    return Fail(std::string("start relay upload: ") + e.what());
  }
  return std::make_shared<RelayWriter>(std::move(pipe), std::move(exchange));
}

}  // namespace quorvex::coordinator
