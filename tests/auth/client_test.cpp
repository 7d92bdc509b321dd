/*
 * Tests the auth client's four calls (starting and polling a device login, revoking a token,
 * fetching the account) against an in-process fake HTTP server with a fake auth service bound to
 * it. The helpers below fold each call's result into an error string or one flat line of text, so
 * table-driven cases can compare plain strings. The fixture's members are built in declaration
 * order: the server first, then the fake that takes it, then a client aimed at the server's URL.
 * The tests cover the exact requests sent, body decoding, error text forms, size limits, transport
 * failures, cancellation, timeouts, tokens with line breaks and a full scripted login.
 */
#include "auth/client.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <thread>

#include "fakes/fake_coordinator_auth.h"
#include "fakes/fake_server.h"
#include "platform/io.h"

namespace quorvex::auth {
namespace {

using namespace std::chrono_literals;
using fakes::AuthEndpoint;
using fakes::PollAnswer;
using platform::Context;

// Lets tables and loops pick a call; prefixOf and endpointOf map each value to its error prefix
// and to the fake endpoint.
enum class Op { kStart, kPoll, kRevoke, kAccount };

// Gives the text that every error from a call starts with; for example, a failing poll reads "poll
// device flow: ...". The "" after the switch is reached only for a value outside the enum.
const char* prefixOf(Op op) {
  switch (op) {
    case Op::kStart:
      return "start device flow";
    case Op::kPoll:
      return "poll device flow";
    case Op::kRevoke:
      return "revoke token";
    case Op::kAccount:
      return "get account";
  }
  return "";
}

// Gives the fake endpoint whose next answer a test scripts or whose call log it reads; kStart is
// the fallback for out-of-range values.
AuthEndpoint endpointOf(Op op) {
  switch (op) {
    case Op::kStart:
      return AuthEndpoint::kStart;
    case Op::kPoll:
      return AuthEndpoint::kPoll;
    case Op::kRevoke:
      return AuthEndpoint::kRevoke;
    case Op::kAccount:
      return AuthEndpoint::kAccount;
  }
  return AuthEndpoint::kStart;
}

// Runs one call; its error text, or nullopt when it succeeded.
std::optional<std::string> run(const Client& c, Op op, std::string_view arg, const Context& ctx = Context()) {
  // Generic over the result type, so the four calls, which succeed with different types, all fold
  // into nullopt or the error's message.
  auto text = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message();
  };
  switch (op) {
    case Op::kStart:
      return text(c.StartDeviceFlow(ctx, arg));
    case Op::kPoll:
      return text(c.PollDeviceFlow(ctx, arg));
    case Op::kRevoke:
      return text(c.RevokeToken(ctx, arg));
    case Op::kAccount:
      return text(c.GetAccount(ctx, arg));
  }
  // Reached only for an out-of-range Op, which counts as success.
  return std::nullopt;
}

std::string show(const std::optional<ErrorObject>& e) {
  // A present but empty error object prints "error=/", which keeps it apart from an absent one
  // ("error=none").
  return e ? fmt::format("error={}/{}", e->Type, e->Message) : "error=none";
}
std::string show(const DeviceCodeResponse& r) {
  // Fields are joined by single blanks, so an all-default answer prints three blanks for the empty
  // strings and then "0 0".
  return fmt::format("{} {} {} {} {}", r.DeviceCode, r.UserCode, r.VerificationURI, r.ExpiresIn, r.Interval);
}
std::string show(const PollResponse& r) {
  return fmt::format("status={} interval={} token={} user={} login={} avatar={} legacy={} {}", r.Status, r.Interval,
                     r.Token, r.UserID, r.GitHubLogin, r.AvatarURL, r.LegacyToken, show(r.Error));
}
std::string show(const AccountResponse& r) {
  return fmt::format("user={} login={} avatar={} created={} tokens={} {}", r.UserID, r.GitHubLogin, r.AvatarURL,
                     r.CreatedAt, r.TokenCount, show(r.Error));
}

// Every test gets a fresh server, fake and client, so scripted answers and request logs never
// carry over between tests.
class AuthClientTest : public ::testing::Test {
 protected:
  // A base URL where nothing listens.
  static std::string RefusedURL() {
    // The URL is copied before Stop, so it names a port nothing listens on any more and connecting
    // to it is refused.
    fakes::FakeServer gone;
    std::string url = gone.URL();
    gone.Stop();
    return url;
  }

  fakes::FakeServer server_;
  fakes::FakeAuth fake_{server_};
  // Must follow server_, because it reads the URL of a server that is already constructed.
  Client client_ = NewClient(server_.URL());
};

TEST_F(AuthClientTest, SendsExactRequests) {
  struct Case {
    Op op;
    std::string arg;
    const char* method;
    const char* path;
    const char* body;
    const char* content_type;
    const char* authorization;  // "" for none
  };
  const Case cases[] = {
      {Op::kStart, "", "POST", "/v1/auth/device", "{}", "application/json", ""},
      {Op::kStart, "qvx_<a&b>\u2028", "POST", "/v1/auth/device",
       R"({"legacy_token":"qvx_\u003ca\u0026b\u003e\u2028"})", "application/json", ""},
      {Op::kPoll, "dev-code-1", "POST", "/v1/auth/device/poll", R"({"device_code":"dev-code-1"})",
       "application/json", ""},
      {Op::kPoll, "", "POST", "/v1/auth/device/poll", R"({"device_code":""})", "application/json", ""},
      {Op::kRevoke, "pat-1", "POST", "/v1/auth/token/revoke", "{}", "application/json", "Bearer pat-1"},
      // The server trims the blank that ends the header value.
      {Op::kRevoke, "", "POST", "/v1/auth/token/revoke", "{}", "application/json", "Bearer"},
      {Op::kAccount, "pat-1", "GET", "/v1/auth/account", "", "", "Bearer pat-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", prefixOf(c.op), c.arg));
    // Counting before and after isolates this case's request from those of earlier cases.
    size_t before = server_.Requests().size();
    (void)run(client_, c.op, c.arg);
    auto reqs = server_.Requests();
    // Stops the case before reqs.back() would be read from a list that did not grow.
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type);
    // An empty expected value means the header must be absent. A non-empty one, even the bare
    // "Bearer", means it must be present.
    EXPECT_EQ(r.headers.Has("Authorization"), *c.authorization != '\0');
    EXPECT_EQ(r.headers.Get("Authorization"), c.authorization);
  }
}

TEST_F(AuthClientTest, DecodesPollAnswersWhateverTheirStatus) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Missing fields decode to empty strings and zeros, unknown fields are skipped, a top-level null
  // decodes as all defaults, and keys match regardless of case ("STATUS", "Interval"). A null
  // error counts as none, but {} counts as a present error.
  const Case cases[] = {
      {R"({"status":"pending"})", "status=pending interval=0 token= user= login= avatar= legacy= error=none"},
      {R"({"status":"pending","interval":7})", "status=pending interval=7 token= user= login= avatar= legacy= error=none"},
      {R"({"status":"completed","interval":1,"token":"pat-9","user_id":"u-9","github_login":"octo",)"
       R"("avatar_url":"https://a/x.png","legacy_token":"old","extra":[1,{"x":2}]})",
       "status=completed interval=1 token=pat-9 user=u-9 login=octo avatar=https://a/x.png legacy=old error=none"},
      // A 200 answer with an error object is still an answer for the polling loop.
      {R"({"status":"denied","error":{"type":"access_denied","message":"no","code":3}})",
       "status=denied interval=0 token= user= login= avatar= legacy= error=access_denied/no"},
      {R"({"error":{}})", "status= interval=0 token= user= login= avatar= legacy= error=/"},
      {R"({"error":null,"token":null})", "status= interval=0 token= user= login= avatar= legacy= error=none"},
      {"{}", "status= interval=0 token= user= login= avatar= legacy= error=none"},
      {"null", "status= interval=0 token= user= login= avatar= legacy= error=none"},
      {R"({"STATUS":"pending","Interval":3})", "status=pending interval=3 token= user= login= avatar= legacy= error=none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Queues a single raw answer, which the next poll consumes.
    fake_.ScriptPolls({PollAnswer::Raw(200, c.body)});
    auto got = client_.PollDeviceFlow(Context(), "dev-code-1");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(show(*got), c.want);
  }
}

TEST_F(AuthClientTest, DecodesStartAndAccountAnswers) {
  struct Case {
    Op op;
    std::string body;
    std::string want;
  };
  // A negative created_at passes through unchanged. A 200 account answer that carries an error
  // object is still a success, with the error kept in the response.
  const Case cases[] = {
      {Op::kStart,
       R"({"device_code":"d1","user_code":"WXYZ-0001","verification_uri":"https://example.test/device",)"
       R"("expires_in":600,"interval":2,"other":true})",
       "d1 WXYZ-0001 https://example.test/device 600 2"},
      {Op::kStart, "{}", "   0 0"},
      {Op::kAccount,
       R"({"user_id":"u-1","github_login":"octo","avatar_url":"https://a/o.png","created_at":-1700000000123,)"
       R"("token_count":3})",
       "user=u-1 login=octo avatar=https://a/o.png created=-1700000000123 tokens=3 error=none"},
      {Op::kAccount, R"({"error":{"type":"suspended","message":"account suspended"}})",
       "user= login= avatar= created=0 tokens=0 error=suspended/account suspended"},
      {Op::kAccount, "{}", "user= login= avatar= created=0 tokens=0 error=none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Sets only the next answer of that endpoint. The start call always sends an empty legacy
    // token and the account call the token "pat-1".
    fake_.Next(endpointOf(c.op), fakes::Respond(200, c.body));
    if (c.op == Op::kStart) {
      auto got = client_.StartDeviceFlow(Context(), "");
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(show(*got), c.want);
    } else {
      auto got = client_.GetAccount(Context(), "pat-1");
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(show(*got), c.want);
    }
  }
}

TEST_F(AuthClientTest, PollErrorForms) {
  const std::string page = "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>bad gateway</body>\n</html>\n";
  struct Case {
    PollAnswer answer;
    std::string want;
  };
  // The table shows three outcomes for statuses other than 200. A body that decodes with an error
  // object gives "type: message", as in the 401 case, which gives ": ". A body that decodes
  // without one gives "unexpected status N". A body that does not decode, such as HTML, an empty
  // body, a string error or a string interval, gives "status N: " and the whole body.
  const Case cases[] = {
      {PollAnswer::Expired(), "poll device flow: expired_token: code expired"},
      {PollAnswer::AccessDenied(), "poll device flow: access_denied: access denied by user"},
      {PollAnswer::Raw(429, "{}"), "poll device flow: unexpected status 429"},
      {PollAnswer::Raw(403, R"({"status":"x","error":null})"), "poll device flow: unexpected status 403"},
      // Only 200 is an answer, whatever the body says.
      {PollAnswer::Raw(201, R"({"status":"completed","token":"pat-1"})"), "poll device flow: unexpected status 201"},
      {PollAnswer::Raw(401, R"({"error":{}})"), "poll device flow: : "},
      {PollAnswer::Raw(502, page, "text/html"), "poll device flow: status 502: " + page},
      {PollAnswer::Raw(500, ""), "poll device flow: status 500: "},
      {PollAnswer::Raw(400, R"({"error":"nope"})"), R"(poll device flow: status 400: {"error":"nope"})"},
      {PollAnswer::Raw(400, R"({"interval":"5","error":{"type":"t","message":"m"}})"),
       R"(poll device flow: status 400: {"interval":"5","error":{"type":"t","message":"m"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    fake_.ScriptPolls({c.answer});
    auto got = client_.PollDeviceFlow(Context(), "dev-code-1");
    // The streamed show(*got) runs only when the assertion fails, that is, only when got holds a
    // value.
    ASSERT_FALSE(got) << show(*got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(AuthClientTest, OtherStatusesFailWithTheWholeBody) {
  struct Case {
    Op op;
    fakes::Route answer;  // empty: the fake's own behaviour
    std::string want;
  };
  // For these calls, any status the client does not accept gives "status N: " and the body
  // verbatim, including 201 for a start and 204 for a revocation. A nullptr route leaves the fake
  // to answer "pat-unknown" itself, with its 401 invalid_token body.
  const Case cases[] = {
      {Op::kStart, fakes::Respond(500, "boom\nline two"), "start device flow: status 500: boom\nline two"},
      {Op::kStart, fakes::Respond(201, R"({"device_code":"d"})"), R"(start device flow: status 201: {"device_code":"d"})"},
      {Op::kRevoke, fakes::Respond(204, ""), "revoke token: status 204: "},
      {Op::kRevoke, nullptr,
       R"(revoke token: status 401: {"error":{"type":"invalid_token","message":"token not found"}})"},
      {Op::kAccount, fakes::Respond(404, "404 page not found\n", "text/plain"),
       "get account: status 404: 404 page not found\n"},
      {Op::kAccount, nullptr,
       R"(get account: status 401: {"error":{"type":"invalid_token","message":"token not found"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Only a non-empty route is installed, so nullptr cases reach the fake's real handling.
    if (c.answer) fake_.Next(endpointOf(c.op), c.answer);
    EXPECT_EQ(run(client_, c.op, "pat-unknown"), c.want);
  }
}

// An account service that never stops sending: a JSON answer is read up to
// its limit, an error body goes into the text cut and marked.
TEST_F(AuthClientTest, EndlessAnswersStopAtTheLimit) {
  constexpr size_t kBufferSlack = size_t{16} << 20;  // loopback buffers the fake counts as sent
  const std::string mark(platform::kTruncatedMark);
  // The expected error body: exactly kMaxErrorBody filler bytes and then the mark.
  const std::string cut_error = std::string(platform::kMaxErrorBody, 'x') + mark;
  struct Case {
    Op op;
    int status;
    std::string head;
    char filler;
    std::string want;  // "" for success
    size_t read;       // how far the client reads
  };
  // The read column is the least the fake must have sent for the client to reach its limit. The
  // last head is 44 characters, so head plus kMaxErrorBody - 44 fillers gives exactly
  // kMaxErrorBody bytes before the mark.
  const Case cases[] = {
      {Op::kStart, 200, R"({"device_code":")", 'a', "start device flow: decode: body too large: over the limit of 4 MiB",
       platform::kMaxJSONAnswer},
      {Op::kPoll, 200, R"({"status":"pending"})", ' ', "poll device flow: decode: body too large: over the limit of 4 MiB",
       platform::kMaxJSONAnswer},
      {Op::kAccount, 200, "[", '[', "get account: decode: body too large: over the limit of 4 MiB",
       platform::kMaxJSONAnswer},
      // Only the status of a revocation counts; its body is not read.
      {Op::kRevoke, 200, "{}", ' ', "", 0},
      {Op::kStart, 500, "", 'x', "start device flow: status 500: " + cut_error, platform::kMaxErrorBody},
      {Op::kRevoke, 401, "", 'x', "revoke token: status 401: " + cut_error, platform::kMaxErrorBody},
      {Op::kAccount, 404, "", 'x', "get account: status 404: " + cut_error, platform::kMaxErrorBody},
      // A refused poll is read like a JSON answer, for its error object.
      {Op::kPoll, 502, "", 'x', "poll device flow: status 502: " + cut_error, platform::kMaxJSONAnswer},
      {Op::kPoll, 400, R"({"error":{"type":"expired_token","message":")", 'x',
       R"(poll device flow: status 400: {"error":{"type":"expired_token","message":")" +
           std::string(platform::kMaxErrorBody - 44, 'x') + mark,
       platform::kMaxJSONAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", prefixOf(c.op), c.status));
    // Shared and atomic, because the fake's sending side and the test both touch the count.
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    fakes::FakeServer srv;
    // The empty prefix and "/" make every request on this fresh server get the endless answer,
    // whatever the call's path.
    srv.OnPrefix("", "/", fakes::Endless(c.status, c.head, sent, c.filler));
    auto err = run(NewClient(srv.URL()), c.op, "pat-1");
    EXPECT_EQ(err.value_or(""), c.want);
    // Stopping first ends the sending, so the count read below no longer changes.
    srv.Stop();
    EXPECT_GE(sent->load(), c.read);
    // The upper bound allows for loopback buffering only; a client that reads on past its limit
    // exceeds it.
    EXPECT_LT(sent->load(), c.read + kBufferSlack) << "read on past the limit";
  }

  // An error object that fits the answer but not an error text is cut too.
  const std::string message(100000, 'm');
  // The expected text is built with platform::CutText rather than spelled out, so it follows
  // whatever limit the platform sets.
  fake_.Next(AuthEndpoint::kPoll, fakes::Respond(400, R"({"error":{"type":"slow_down","message":")" + message + "\"}}"));
  EXPECT_EQ(run(client_, Op::kPoll, "dev-code-1"),
            "poll device flow: " + platform::CutText("slow_down: " + message));
}

TEST_F(AuthClientTest, UndecodableOKBodiesAreDecodeErrors) {
  struct Case {
    Op op;
    std::string body;
  };
  // Covers text that is not JSON, an empty body, trailing data, a top-level array, and wrong
  // types: a string or float where an integer belongs, and a string or array where the error
  // object belongs. A top-level null, by contrast, decodes without error in the poll test above.
  const Case cases[] = {
      {Op::kStart, "not json"},
      {Op::kStart, ""},
      {Op::kStart, R"({"expires_in":"900"})"},
      {Op::kPoll, "[1]"},
      {Op::kPoll, R"({"status":"pending"} trailing)"},
      {Op::kPoll, R"({"interval":1.5})"},
      {Op::kPoll, R"({"error":"expired"})"},
      {Op::kAccount, R"({"token_count":"3"})"},
      {Op::kAccount, R"({"error":[]})"},
      {Op::kAccount, "<html></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.Next(endpointOf(c.op), fakes::Respond(200, c.body));
    // A poll takes a device code; the other calls take a token.
    auto err = run(client_, c.op, c.op == Op::kPoll ? "dev-code-1" : "pat-1");
    ASSERT_TRUE(err);
    std::string prefix = fmt::format("{}: decode: ", prefixOf(c.op));
    EXPECT_TRUE(err->starts_with(prefix)) << *err;
    // Requires a non-empty reason after the prefix, not just the prefix.
    EXPECT_GT(err->size(), prefix.size()) << *err;
  }
}

TEST_F(AuthClientTest, TransportErrorsCarryTheCallPrefix) {
  struct Case {
    std::string base;
    const char* says;
  };
  // The empty base URL has no scheme; RefusedURL is called once, when the array is built.
  const Case bases[] = {
      {"", "unsupported protocol scheme"},
      {RefusedURL(), "connection refused"},
  };
  for (const auto& b : bases) {
    Client c = NewClient(b.base);
    for (Op op : {Op::kStart, Op::kPoll, Op::kRevoke, Op::kAccount}) {
      SCOPED_TRACE(fmt::format("{} on {:?}", prefixOf(op), b.base));
      auto err = run(c, op, "pat-secret-1");
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->starts_with(fmt::format("{}: ", prefixOf(op)))) << *err;
      EXPECT_NE(err->find(b.says), std::string::npos) << *err;
      // The argument is a token, and it must never appear in the error text.
      EXPECT_EQ(err->find("pat-secret-1"), std::string::npos) << *err;
    }
  }
}

TEST_F(AuthClientTest, CancellingTheContextEndsTheCall) {
  for (Op op : {Op::kStart, Op::kPoll, Op::kRevoke, Op::kAccount}) {
    SCOPED_TRACE(prefixOf(op));
    // Hang keeps the fake from ever answering, so only the cancellation can end the call.
    fake_.Next(endpointOf(op), fakes::Hang());
    size_t before = fake_.Calls(endpointOf(op)).size();
    Context ctx = Context().WithCancel();
    std::thread canceller([&] {
      // Waits until the fake has logged the call, so the request is in flight when the cancel
      // lands. After 1000 waits of 10 ms (10 s) it cancels anyway, so the test cannot hang.
      for (int i = 0; i < 1000 && fake_.Calls(endpointOf(op)).size() == before; ++i) std::this_thread::sleep_for(10ms);
      ctx.Cancel();
    });
    auto err = run(client_, op, "dev-code-1", ctx);
    // Joined before the asserts, because the thread captures op and ctx by reference.
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->starts_with(fmt::format("{}: ", prefixOf(op)))) << *err;
    EXPECT_TRUE(err->ends_with("context canceled")) << *err;
  }
}

TEST_F(AuthClientTest, TimeOutIsATransportErrorAndNothingIsRetried) {
  // A separate client with a 200 ms timeout, aimed at the same fixture server.
  Client c(server_.URL(), std::make_shared<const platform::http::Client>(
                              platform::http::ClientOptions{.timeout = std::chrono::milliseconds(200)}));
  fake_.Next(AuthEndpoint::kPoll, fakes::Hang());
  auto err = run(c, Op::kPoll, "dev-code-1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("poll device flow: ")) << *err;
  EXPECT_NE(err->find("context deadline exceeded"), std::string::npos) << *err;

  fake_.Next(AuthEndpoint::kStart, fakes::Respond(503, "busy"));
  EXPECT_EQ(run(c, Op::kStart, ""), "start device flow: status 503: busy");
  // One logged call per endpoint shows that neither the timeout nor the 503 led to a retry.
  EXPECT_EQ(fake_.Calls(AuthEndpoint::kPoll).size(), 1u);
  EXPECT_EQ(fake_.Calls(AuthEndpoint::kStart).size(), 1u);
}

TEST_F(AuthClientTest, RefusesTokensThatCouldSplitTheRequest) {
  // The last token is built with an explicit length of 7 so the embedded NUL stays part of the
  // string.
  const std::string tokens[] = {"pat-1\r\nX-Injected: 1", "pat-1\n", "\rpat-1", std::string("pat\0-1", 7)};
  for (Op op : {Op::kRevoke, Op::kAccount}) {
    for (const auto& token : tokens) {
      SCOPED_TRACE(fmt::format("{} {:?}", prefixOf(op), token));
      EXPECT_EQ(run(client_, op, token), fmt::format("{}: invalid token: contains CR, LF or NUL", prefixOf(op)));
    }
  }
  // An empty request log shows each refusal happens before anything is sent.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AuthClientTest, NewClientKeepsTheBaseURLAsGiven) {
  Client c = NewClient(server_.URL() + "/coord");
  EXPECT_EQ(c.BaseURL(), server_.URL() + "/coord");
  // 30000 ms is the timeout NewClient gives its HTTP client.
  EXPECT_EQ(c.HTTPClient().options().timeout, std::chrono::milliseconds(30000));
  (void)c.StartDeviceFlow(Context(), "");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The base URL's path is kept, and each endpoint path is appended after it.
  EXPECT_EQ(reqs[0].path, "/coord/v1/auth/device");
}

// The fake's scripted login seen through the client, as the login command
// and the dashboard will see it.
TEST_F(AuthClientTest, ScriptedDeviceLogin) {
  // The fake builds the verification URI from the server's URL, which is why the expected text
  // below formats it in.
  fake_.SetDeviceCode({.device_code = "dc-42", .user_code = "QRST-5678", .expires_in = 60, .interval = 2});
  fakes::FakeAccount octo{.user_id = "u-7", .github_login = "octo", .avatar_url = "https://a/7.png"};
  // The answers are consumed in order by the loop below; a Pending with no argument reports
  // interval 0.
  fake_.ScriptPolls({PollAnswer::Pending(), PollAnswer::Pending(1), PollAnswer::SlowDown(10),
                     PollAnswer::Status("denied"), PollAnswer::Complete("pat-new", octo)});

  auto start = client_.StartDeviceFlow(Context(), "qvx_legacy");
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(show(*start), fmt::format("dc-42 QRST-5678 {}/device 60 2", server_.URL()));
  EXPECT_EQ(fake_.Calls(AuthEndpoint::kStart).at(0).body, R"({"legacy_token":"qvx_legacy"})");

  // An unknown device code is refused without using up a scripted answer; the loop still receives
  // all five in order.
  EXPECT_EQ(run(client_, Op::kPoll, "dc-other"), "poll device flow: invalid_request: unknown device code");
  const std::string want[] = {
      "status=pending interval=0 token= user= login= avatar= legacy= error=none",
      "status=pending interval=1 token= user= login= avatar= legacy= error=none",
      "status=slow_down interval=10 token= user= login= avatar= legacy= error=none",
      "status=denied interval=0 token= user= login= avatar= legacy= error=none",
      "status=completed interval=0 token=pat-new user=u-7 login=octo avatar=https://a/7.png legacy= error=none",
  };
  for (const auto& w : want) {
    auto got = client_.PollDeviceFlow(Context(), start->DeviceCode);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(show(*got), w);
  }

  // A second token for the same account makes the account show tokens=2; the created value is the
  // fake's own.
  fake_.AddToken("pat-old", octo);
  auto account = client_.GetAccount(Context(), "pat-new");
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(show(*account), "user=u-7 login=octo avatar=https://a/7.png created=1700000000 tokens=2 error=none");

  // Revocation removes only the presented token; the old one stays known, and the account call
  // with the revoked token then gets the fake's 401.
  ASSERT_TRUE(client_.RevokeToken(Context(), "pat-new"));
  EXPECT_FALSE(fake_.TokenKnown("pat-new"));
  EXPECT_TRUE(fake_.TokenKnown("pat-old"));
  EXPECT_EQ(fake_.Calls(AuthEndpoint::kRevoke).at(0).bearer, "pat-new");
  EXPECT_EQ(run(client_, Op::kAccount, "pat-new"),
            R"(get account: status 401: {"error":{"type":"invalid_token","message":"token not found"}})");
}

}  // namespace
}  // namespace quorvex::auth
