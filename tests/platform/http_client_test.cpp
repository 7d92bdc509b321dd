#include "platform/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "platform/http_client_internal.h"
#include "platform/http_server.h"
#include "platform/testing_raw_server.h"
#include "support/proxy_env.h"

namespace quorvex::platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::Event;
using testsupport::RawServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Only a guard against a broken client hanging the test run.
Context guard() { return Context::Background().WithTimeout(20s); }

std::string okHead(std::string_view framing) { return "HTTP/1.1 200 OK\r\n" + std::string(framing) + "\r\n"; }

std::string okResponse(std::string_view body) {
  return okHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + std::string(body);
}

// Reads exactly n bytes, so a test can take one piece without waiting for more.
std::string readExactly(Response& r, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto got = r.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// Serves one request: reads its head (and a body of Content-Length bytes),
// answers with `answer`, and ends the connection cleanly.
RawServer::Script answerWith(std::string answer) {
  return [answer](RawServer::Conn& c) {
    std::string head = c.ReadHead();
    auto cl = head.find("Content-Length: ");
    if (cl != std::string::npos) c.ReadBody(std::stoul(head.substr(cl + 16)));
    c.Send(answer);
    c.Close();
  };
}

struct StreamCase {
  std::string name;
  std::string head;
  std::string first;
  std::string rest;
};

class HttpClientStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HttpClientStream, HeadComesFirstAndBodyPiecesAreReadableAsTheyArrive) {
  const StreamCase& tc = GetParam();
  Event first_read;
  RawServer server([&](RawServer::Conn& c) {
    c.ReadHead();
    c.Send(tc.head + tc.first);
    if (!first_read.Wait()) return;
    c.Send(tc.rest);
    c.Close();
  });

  auto resp = Client().Get(guard(), server.URL("/stream"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  Response& r = **resp;
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.headers().Get("content-type"), "text/event-stream");
  std::vector<std::string> multi;
  for (const auto& f : r.headers().fields()) {
    if (f.name == "X-Multi") multi.push_back(f.value);
  }
  EXPECT_THAT(multi, ::testing::ElementsAre("1", "2"));

  EXPECT_EQ(readExactly(r, 6), "hello ");
  first_read.Notify();
  auto rest = ReadAll(r);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(*rest, "world");
}

INSTANTIATE_TEST_SUITE_P(
    Framings, HttpClientStream,
    ::testing::Values(
        StreamCase{"ContentLength",
                   "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Multi: 1\r\nX-Multi: 2\r\n"
                   "Content-Length: 11\r\n\r\n",
                   "hello ", "world"},
        StreamCase{"Chunked",
                   "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Multi: 1\r\nX-Multi: 2\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n",
                   "6\r\nhello \r\n", "5\r\nworld\r\n0\r\n\r\n"},
        StreamCase{"UntilClose", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Multi: 1\r\nX-Multi: 2\r\n\r\n",
                   "hello ", "world"}),
    [](const auto& info) { return info.param.name; });

struct WireCase {
  std::string name;
  std::function<Request(const std::string& url)> make;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

class HttpClientWire : public ::testing::TestWithParam<WireCase> {};

// curl adds headers of its own (Accept, Expect, a form Content-Type) that the
// peers of this program never see from it.
TEST_P(HttpClientWire, SendsOnlyWhatTheRequestSays) {
  const WireCase& tc = GetParam();
  RawServer server(answerWith(okResponse("")));
  auto resp = Client().Do(guard(), tc.make(server.URL("/p")));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  (*resp).reset();
  auto got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  for (const auto& s : tc.present) EXPECT_THAT(got[0], HasSubstr(s));
  for (const auto& s : tc.absent) EXPECT_THAT(got[0], Not(HasSubstr(s)));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpClientWire,
    ::testing::Values(
        WireCase{"PlainGet",
                 [](const std::string& url) { return Request{.url = url}; },
                 {"GET /p HTTP/1.1\r\n", "Host: 127.0.0.1:"},
                 {"User-Agent", "Accept", "Expect", "Content-Length"}},
        WireCase{"PostWithBody",
                 [](const std::string& url) {
                   Request r{.method = "POST", .url = url, .body = "{}"};
                   r.headers.Set("Content-Type", "application/json");
                   r.headers.Set("User-Agent", "qv/1");
                   return r;
                 },
                 {"POST /p HTTP/1.1\r\n", "Content-Type: application/json\r\n", "User-Agent: qv/1\r\n",
                  "Content-Length: 2\r\n", "\r\n\r\n{}"},
                 {"Expect", "x-www-form-urlencoded", "Accept"}},
        WireCase{"PutWithoutBody",
                 [](const std::string& url) { return Request{.method = "PUT", .url = url}; },
                 {"PUT /p HTTP/1.1\r\n", "Content-Length: 0\r\n"},
                 {"Content-Type", "Expect"}}),
    [](const auto& info) { return info.param.name; });

TEST(HttpClient, FollowsRedirectsUpToTen) {
  // One request per connection, said so, or curl would send the next hop
  // on a connection this server is closing.
  RawServer server([](RawServer::Conn& c) {
    std::string head = c.ReadHead();
    if (head.starts_with("GET /final ")) {
      c.Send(okResponse("arrived"));
    } else if (head.starts_with("GET /hop ")) {
      c.Send("HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: /final\r\nContent-Length: 4\r\n\r\nmove");
    } else {
      c.Send("HTTP/1.1 301 Moved\r\nConnection: close\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    }
    c.Close();
  });

  auto resp = Client().Get(guard(), server.URL("/hop"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ(ReadAll(**resp).value_or("?"), "arrived");

  auto loop = Client().Get(guard(), server.URL("/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(), "Get \"" + server.URL("/loop") + "\": stopped after 10 redirects");
}

TEST(HttpClient, RedirectCheckSeesEveryHopAndCanStopOne) {
  RawServer server([](RawServer::Conn& c) {
    std::string head = c.ReadHead();
    auto moved = [&](std::string_view to) {
      c.Send("HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: " + std::string(to) +
             "\r\nContent-Length: 0\r\n\r\n");
    };
    if (head.starts_with("GET /start ")) {
      moved("/dir/next");
    } else if (head.starts_with("GET /dir/next ")) {
      moved("last?x=1");
    } else if (head.starts_with("GET /bad ")) {
      moved("/refused");
    } else {
      c.Send(okResponse("arrived"));
    }
    c.Close();
  });
  struct Case {
    std::string name, path;
    std::vector<std::string> asked;
    std::string error;  // "" when the final answer arrives
  };
  const std::vector<Case> cases = {
      {"relative hops resolved against the current one", "/start",
       {server.URL("/dir/next"), server.URL("/dir/last?x=1")}, ""},
      {"refused hop", "/bad", {server.URL("/refused")}, "Get \"" + server.URL("/bad") + "\": not there"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> asked;
    Client client({.redirect_check = [&asked](const std::string& url) -> Status {
      asked.push_back(url);
      if (url.find("/refused") != std::string::npos) return Fail("not there");
      return {};
    }});
    auto resp = client.Get(guard(), server.URL(tc.path));
    EXPECT_EQ(asked, tc.asked);
    if (tc.error.empty()) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(ReadAll(**resp).value_or("?"), "arrived");
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().message(), tc.error);
    }
  }
  for (const auto& raw : server.Received()) EXPECT_THAT(raw, Not(StartsWith("GET /refused "))) << raw;
}

TEST(HttpClient, InternalAddresses) {
  struct Case {
    std::string host;
    bool internal;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},       {"127.255.0.9", true},     {"10.1.2.3", true},         {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},     {"172.15.255.255", false},  {"192.168.1.1", true},
      {"192.169.0.1", false},    {"169.254.169.254", true}, {"169.253.0.1", false},     {"0.0.0.0", true},
      {"0.1.2.3", true},         {"::", true},              {"[::1]", true},            {"::1", true},
      {"fc00::1", true},         {"fdff::1", true},         {"fe80::1", true},          {"febf::1", true},
      {"fec0::1", false},        {"::ffff:127.0.0.1", true}, {"[::ffff:10.0.0.1]", true}, {"::ffff:8.8.8.8", false},
      {"8.8.8.8", false},        {"2001:db8::1", true},     {"example.com", false},     {"localhost", false},
      {"", false},
      // Shared address space, benchmarking and the other special-purpose
      // blocks, each with the addresses just outside it.
      {"100.64.0.0", true},      {"100.127.255.255", true}, {"100.63.255.255", false},  {"100.128.0.0", false},
      {"198.18.0.1", true},      {"198.19.255.255", true},  {"198.17.255.255", false},  {"198.20.0.0", false},
      {"192.0.0.9", true},       {"192.0.1.0", false},      {"192.0.2.1", true},        {"192.88.99.1", true},
      {"192.88.98.1", false},    {"198.51.100.7", true},    {"203.0.113.7", true},      {"203.0.114.1", false},
      {"224.0.0.1", true},       {"239.255.255.255", true}, {"240.0.0.1", true},        {"255.255.255.255", true},
      {"223.255.255.255", false},
      // IPv6 forms that carry an IPv4 address are what that address is.
      {"::127.0.0.1", true},     {"[::10.0.0.1]", true},    {"::8.8.8.8", false},       {"::ffff:100.64.0.1", true},
      {"64:ff9b::127.0.0.1", true}, {"64:ff9b::8.8.8.8", false}, {"2002:7f00:1::", true}, {"2002:a00:1::5", true},
      {"2002:808:808::1", false},
      // IPv6 special-purpose blocks.
      {"64:ff9b:1::1", true},    {"100::1", true},          {"100:0:0:1::1", false},    {"2001::1", true},
      {"2001:1::1", false},      {"2001:1::4", true},       {"2001:3::1", false},       {"2001:4:112::1", false},
      {"2001:20::1", false},     {"2001:2::1", true},       {"2001:200::1", false},     {"2001:db9::1", false},
      {"3fff::1", true},         {"5f00::1", true},         {"ff02::1", true},          {"2606:4700::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInternalIP(c.host), c.internal) << c.host;
}

// A host as a URL has it: the forms a resolver reads as an address and the
// machine's own names are internal before any lookup.
TEST(HttpClient, InternalHosts) {
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  const std::string name = own;
  struct Case {
    std::string host;
    bool internal;
  };
  const std::vector<Case> cases = {
      {"0", true},           {"127.1", true},       {"0x7f.1", true},          {"2130706433", true},
      {"017700000001", true}, {"0x7f000001", true}, {"10.1", true},            {"127.0.0.1.", true},
      {"127.0.0.1..", true}, {"[::127.0.0.1]", true}, {"[::ffff:127.0.0.1]", true}, {"[::ffff:7f00:1]", true},
      {"[fe80::1%25eth0]", true}, {"[::1", true},  {"", true},                {".", true},
      {"localhost", true},   {"localhost.", true},  {"LocalHost", true},       {"api.localhost.", true},
      {name, true},          {name + ".", true},    {"100.64.0.1", true},      {"198.18.0.1", true},
      {"8.8.8.8", false},    {"8.8.8.8.", false},   {"134744072", false},      {"[2606:4700::1]", false},
      {"example.com", false}, {"example.com.", false}, {"localhost.example", false}, {"1e100.net", false},
      {"0x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInternalHost(c.host), c.internal) << c.host;
}

// The address is checked where the connection is made, after any name was
// resolved, on every hop; what a URL is may decide whether it is checked.
TEST(HttpClient, PublicOnlyRefusesInternalAddressesAtConnect) {
  RawServer other(answerWith(okResponse("other")));
  RawServer server([&](RawServer::Conn& c) {
    std::string head = c.ReadHead();
    if (head.starts_with("GET /away ")) {
      c.Send("HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: " + other.URL("/x") +
             "\r\nContent-Length: 0\r\n\r\n");
    } else {
      c.Send(okResponse("home"));
    }
    c.Close();
  });
  const std::string home = server.URL("");
  Client client({.public_only = [home](const std::string& url) { return !url.starts_with(home); }});
  const std::string port = std::to_string(other.port());
  struct Case {
    std::string name, url;
    std::string error;  // "" when the answer arrives
  };
  // localhost may be tried as ::1 too; the last address refused is named.
  const std::string refused = ":" + port + ": not a public address";
  const std::vector<Case> cases = {
      {"an address", other.URL("/x"), "Get \"" + other.URL("/x") + "\": dial tcp 127.0.0.1" + refused},
      {"a name", "http://localhost:" + port + "/x", "Get \"http://localhost:" + port + "/x\": dial tcp "},
      {"a redirect", server.URL("/away"), "Get \"" + server.URL("/away") + "\": dial tcp 127.0.0.1" + refused},
      {"a URL the rule leaves alone", server.URL("/here"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client.Get(guard(), c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(ReadAll(**resp).value_or("?"), "home");
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_THAT(resp.error().message(), StartsWith(c.error));
      EXPECT_THAT(resp.error().message(), ::testing::EndsWith(refused));
      EXPECT_TRUE(resp.error().Is(ErrNotPublic()));
    }
  }
  EXPECT_TRUE(other.Received().empty());
}

// A token meant for one origin never follows a redirect to another.
TEST(HttpClient, AuthorizationStaysWithItsOrigin) {
  RawServer other(answerWith(okResponse("other")));
  RawServer server([&](RawServer::Conn& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: " + other.URL("/x") +
           "\r\nContent-Length: 0\r\n\r\n");
    c.Close();
  });
  Request req{.url = server.URL("/start")};
  req.headers.Set("Authorization", "Bearer secret");
  auto resp = Client().Do(guard(), std::move(req));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(ReadAll(**resp).value_or("?"), "other");
  ASSERT_EQ(server.Received().size(), 1u);
  EXPECT_THAT(server.Received()[0], HasSubstr("Authorization: Bearer secret"));
  ASSERT_EQ(other.Received().size(), 1u);
  EXPECT_THAT(other.Received()[0], Not(HasSubstr("secret")));
}

TEST(HttpClient, RefusesWhatCouldSplitTheRequestOrLeaveHttp) {
  RawServer ftp_redirect([](RawServer::Conn& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
    c.Close();
  });
  RawServer untouched(answerWith(okResponse("")));
  std::string url = untouched.URL("/h");
  struct Case {
    std::string name;
    Request req;
    std::string want;
  };
  auto withHeader = [&](std::string name, std::string value) {
    Request r{.url = url};
    r.headers.Add(name, value);
    return r;
  };
  std::vector<Case> cases = {
      {"CRLF in value", withHeader("X-Test", "a\r\nInjected: 1"),
       "Get \"" + url + "\": net/http: invalid header field value for \"X-Test\""},
      {"NUL in value", withHeader("X-Test", std::string("a\0b", 3)),
       "Get \"" + url + "\": net/http: invalid header field value for \"X-Test\""},
      {"space in name", withHeader("Bad Name", "v"), "Get \"" + url + "\": net/http: invalid header field name \"Bad Name\""},
      {"method", Request{.method = "GET /x HTTP/1.1\r\n", .url = url},
       "net/http: invalid method \"GET /x HTTP/1.1\\r\\n\""},
      {"ftp URL", Request{.url = "ftp://127.0.0.1/file"}, "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
      {"redirect to ftp", Request{.url = ftp_redirect.URL("/r")},
       "Get \"" + ftp_redirect.URL("/r") + "\": unsupported protocol scheme \"ftp\""},
  };
  for (auto& tc : cases) {
    auto resp = Client().Do(guard(), std::move(tc.req));
    ASSERT_FALSE(resp.has_value()) << tc.name;
    EXPECT_EQ(resp.error().message(), tc.want) << tc.name;
  }
  EXPECT_TRUE(untouched.Received().empty());
}

TEST(HttpClient, TransportErrorsReadLikeGo) {
  int closed_port;
  {
    RawServer gone([](RawServer::Conn&) {});
    closed_port = gone.port();
  }
  std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  struct Case {
    std::string name;
    RawServer::Script script;  // none: nothing listens
    // The text after "Post \"<url>\": ".
    std::string want;
    bool exact;
    const Error* is;  // the identity the error carries
  };
  std::vector<Case> cases = {
      {"refused", nullptr, "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused", true,
       &ErrConnRefused()},
      {"reset",
       [](RawServer::Conn& c) {
         c.ReadHead();
         c.Reset();
       },
       "connection reset", false, &ErrConnReset()},
      {"closed before any answer",
       [](RawServer::Conn& c) {
         c.ReadHead();
         c.ReadBody(2);
         c.Close();
       },
       "EOF", true, &ErrEOF()},
      {"closed inside the head",
       [](RawServer::Conn& c) {
         c.ReadHead();
         c.ReadBody(2);
         c.Send("HTTP/1.1 200 OK\r\nContent-Le");
         c.Close();
       },
       "unexpected EOF", false, &ErrEOF()},
  };
  for (auto& tc : cases) {
    std::optional<RawServer> server;
    if (tc.script) server.emplace(tc.script);
    std::string url = server ? server->URL("/x") : refused_url;
    auto resp = Client().Post(guard(), url, "application/json", "{}");
    ASSERT_FALSE(resp.has_value()) << tc.name;
    std::string prefix = "Post \"" + url + "\": ";
    if (tc.exact) {
      EXPECT_EQ(resp.error().message(), prefix + tc.want) << tc.name;
    } else {
      EXPECT_THAT(resp.error().message(), StartsWith(prefix)) << tc.name;
      EXPECT_THAT(resp.error().message(), HasSubstr(tc.want)) << tc.name;
    }
    for (const Error* id : {&ErrEOF(), &ErrConnRefused(), &ErrConnReset()}) {
      EXPECT_EQ(resp.error().Is(*id), id == tc.is) << tc.name << ": " << id->message();
    }
  }
}

TEST(HttpClient, StatusErrorsCarryTheBodyAndTheServersFailure) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool server_failed;
  };
  const std::string long_body(kMaxErrorBody + 10, 'x');
  const std::vector<Case> cases = {
      {503, "busy", "route: status 503: busy", true},
      {500, "", "route: status 500: ", true},
      {499, "no", "route: status 499: no", false},
      {404, long_body, "route: status 404: " + CutText(long_body), false},
  };
  for (const auto& c : cases) {
    RawServer server([&](RawServer::Conn& conn) {
      conn.ReadHead();
      conn.Send(fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", c.status, c.body.size(), c.body));
    });
    auto resp = Client().Get(guard(), server.URL("/x"));
    ASSERT_TRUE(resp) << resp.error().message();
    Error err = StatusError("route", **resp);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.Is(ErrServerStatus()), c.server_failed) << c.status;
  }
}

TEST(HttpClient, PasswordsStayOutOfErrors) {
  int closed_port;
  {
    RawServer gone([](RawServer::Conn&) {});
    closed_port = gone.port();
  }
  auto resp = Client().Get(guard(), "http://user:secret@127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message(), Not(HasSubstr("secret")));
  EXPECT_THAT(resp.error().message(), StartsWith("Get \"http://user:***@127.0.0.1:"));
}

TEST(HttpClient, BodyCutShortIsAnError) {
  struct Case {
    std::string name;
    std::string sent;
    bool reset;
    std::string want;
  };
  std::vector<Case> cases = {
      {"content length", okHead("Content-Length: 10\r\n") + "hello", false, "unexpected EOF"},
      {"chunk", okHead("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n8\r\nwor", false, "unexpected EOF"},
      {"reset", okHead("Content-Length: 10\r\n") + "hello", true, "connection reset"},
  };
  for (const auto& tc : cases) {
    RawServer server([&](RawServer::Conn& c) {
      c.ReadHead();
      c.Send(tc.sent);
      // Let the client take the bytes before a reset, which would discard them.
      std::this_thread::sleep_for(50ms);
      tc.reset ? c.Reset() : c.Close();
    });
    auto resp = Client().Get(guard(), server.URL("/"));
    ASSERT_TRUE(resp.has_value()) << tc.name << ": " << resp.error().message();
    auto body = ReadAll(**resp);
    ASSERT_FALSE(body.has_value()) << tc.name;
    EXPECT_THAT(body.error().message(), HasSubstr(tc.want)) << tc.name;
    if (!tc.reset) {
      EXPECT_EQ(body.error().message(), "unexpected EOF") << tc.name;
      EXPECT_TRUE(body.error().Is(ErrEOF())) << tc.name;
    }
  }
}

struct TimeoutCase {
  std::string name;
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds delay_head;
  bool hang_in_body;
  // Empty when the exchange succeeds; `URL` stands for the request URL.
  std::string want_do;
  std::string want_read;
};

class HttpClientTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HttpClientTimeout, CoversTheWholeExchange) {
  const TimeoutCase& tc = GetParam();
  Event done;
  RawServer server([&](RawServer::Conn& c) {
    c.ReadHead();
    // A sleep that ends early once the test is done with the exchange.
    if (done.Wait(tc.delay_head)) return;
    c.Send(okHead("Content-Length: 10\r\n") + "hello");
    if (tc.hang_in_body) {
      done.Wait();
      return;
    }
    c.Send("world");
    c.Close();
  });
  std::string url = server.URL("/t");
  auto subst = [&](std::string s) {
    if (auto at = s.find("URL"); at != std::string::npos) s.replace(at, 3, url);
    return s;
  };

  Client client(ClientOptions{.timeout = tc.timeout});
  auto resp = client.Get(guard(), url);
  if (!tc.want_do.empty()) {
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), subst(tc.want_do));
    EXPECT_TRUE(resp.error().Is(ErrDeadlineExceeded()));
  } else {
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto body = ReadAll(**resp);
    if (tc.want_read.empty()) {
      EXPECT_EQ(body.value_or("?"), "helloworld");
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().message(), tc.want_read);
      EXPECT_TRUE(body.error().Is(ErrDeadlineExceeded()));
    }
  }
  done.Notify();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientTimeout,
    ::testing::Values(
        TimeoutCase{"AwaitingHeaders", 100ms, 5000ms, false,
                    "Get \"URL\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)", ""},
        // Long enough for the head to arrive first even on a loaded machine.
        TimeoutCase{"ReadingBody", 500ms, 0ms, true, "",
                    "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
        TimeoutCase{"NoneWaitsForASlowPeer", std::nullopt, 300ms, false, "", ""},
        TimeoutCase{"LongerThanTheExchange", 10s, 50ms, false, "", ""}),
    [](const auto& info) { return info.param.name; });

struct CancelCase {
  std::string name;
  bool deadline;  // else an explicit cancel from another thread
  bool in_body;   // else while waiting for the head
};

class HttpClientCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(HttpClientCancel, EndsABlockedExchange) {
  const CancelCase& tc = GetParam();
  Event request_seen;
  RawServer server([&](RawServer::Conn& c) {
    c.ReadHead();
    if (tc.in_body) c.Send(okHead("Content-Length: 10\r\n") + "hello");
    request_seen.Notify();
    c.WaitClosed();
  });
  Context base = guard();
  // A deadline met while reading leaves room for the head to arrive first.
  Context ctx = tc.deadline ? base.WithTimeout(tc.in_body ? 500ms : 100ms) : base.WithCancel();
  std::thread canceller;
  if (!tc.deadline) {
    canceller = std::thread([&] {
      request_seen.Wait();
      // Give the client time to block, so the cancel reaches a waiting call.
      std::this_thread::sleep_for(50ms);
      ctx.Cancel();
    });
  }
  const Error& want = tc.deadline ? ErrDeadlineExceeded() : ErrCanceled();

  auto resp = Client().Get(ctx, server.URL("/c"));
  std::optional<Error> err;
  if (tc.in_body) {
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto body = ReadAll(**resp);
    ASSERT_FALSE(body.has_value());
    err = body.error();
    EXPECT_EQ(err->message(), want.message());
  } else {
    ASSERT_FALSE(resp.has_value());
    err = resp.error();
    EXPECT_EQ(err->message(), "Get \"" + server.URL("/c") + "\": " + want.message());
  }
  EXPECT_TRUE(err->Is(want));
  if (canceller.joinable()) canceller.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpClientCancel,
                         ::testing::Values(CancelCase{"CancelAwaitingHead", false, false},
                                           CancelCase{"CancelReadingBody", false, true},
                                           CancelCase{"DeadlineAwaitingHead", true, false},
                                           CancelCase{"DeadlineReadingBody", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST(HttpClient, ClosingOrDroppingTheResponseEndsTheExchange) {
  for (bool drop : {false, true}) {
    Event peer_gone;
    RawServer server([&](RawServer::Conn& c) {
      c.ReadHead();
      c.Send(okHead("Content-Length: 100\r\n") + "part");
      c.WaitClosed();
      peer_gone.Notify();
    });
    auto resp = Client().Get(guard(), server.URL("/"));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(readExactly(**resp, 4), "part");
    if (drop) {
      resp->reset();
    } else {
      (*resp)->Close();
      char c;
      EXPECT_FALSE((*resp)->Read(&c, 1).has_value());
    }
    EXPECT_TRUE(peer_gone.Wait()) << (drop ? "dropped" : "closed");
  }
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  RawServer server([](RawServer::Conn& c) {
    std::string head = c.ReadHead();
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    c.Send(okResponse(path));
    c.Close();
  });
  const Client client(ClientOptions{.timeout = 10s});
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      auto resp = client.Get(guard(), server.URL("/n" + std::to_string(i)));
      if (!resp) return resp.error().message();
      return ReadAll(**resp).value_or("read failed");
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].get(), "/n" + std::to_string(i));
}

// --- warm connections ---

TEST(HttpClient, ReusesAWarmConnectionOnlyAfterACleanEnd) {
  std::mutex mu;
  std::set<std::string> peers;  // one client address per connection
  Server server([&](ResponseWriter& w, ServerRequest& r) {
    {
      std::lock_guard lk(mu);
      peers.insert(r.remote_addr);
    }
    if (r.path == "/close") w.Header().Set("Connection", "close");
    (void)w.Write(r.path == "/big" ? std::string(4 * 1024 * 1024, 'b') : std::string("ok"));
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)server.Serve(); });
  const std::string base = fmt::format("http://127.0.0.1:{}", server.Port());

  struct Case {
    std::string name;
    bool reuse;
    std::string path;
    bool read_all;  // else one byte, then Close()
    size_t want_connections;
  };
  const std::vector<Case> cases = {
      {"read to the end", true, "/small", true, 1},
      {"closed once the whole answer is there", true, "/small", false, 1},
      {"not asked to reuse", false, "/small", true, 5},
      {"closed while the answer still comes", true, "/big", false, 5},
      {"server closes after the answer", true, "/close", true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      peers.clear();
    }
    const Client client({.timeout = 10s, .reuse_connections = c.reuse});
    for (int i = 0; i < 5; ++i) {
      auto resp = client.Get(guard(), base + c.path);
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      if (c.read_all) {
        EXPECT_TRUE(ReadAll(**resp).has_value());
      } else {
        EXPECT_EQ(readExactly(**resp, 1).size(), 1u);
        (*resp)->Close();
      }
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(peers.size(), c.want_connections);
  }
  server.Shutdown(1s);
  serving.join();
}

// --- streamed uploads ---

Request pipedPost(const std::string& url, std::shared_ptr<BodyPipe> pipe) {
  Request r{.method = "POST", .url = url, .body_pipe = std::move(pipe)};
  r.headers.Set("Content-Type", "text/event-stream");
  return r;
}

TEST(HttpClientUpload, WritesFromTwoThreadsArriveWholeAndChunked) {
  // Larger than curl's upload buffer, so a write spans several chunks.
  constexpr size_t kWriteSize = 100 * 1024;
  constexpr int kWritesEach = 4;
  std::string received;
  Event body_read;
  RawServer server([&](RawServer::Conn& c) {
    c.ReadHead();
    received = c.ReadChunked().value_or("<broken chunking>");
    body_read.Notify();
    c.Send(okResponse("ok"));
    c.Close();
  });
  auto pipe = std::make_shared<BodyPipe>();
  auto writer = [pipe](char letter) {
    std::string block(kWriteSize, letter);
    for (int i = 0; i < kWritesEach; ++i) {
      if (!pipe->Write(block)) return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, writer, 'a');
  auto b = std::async(std::launch::async, writer, 'b');
  std::thread closer([&] {
    a.wait();
    b.wait();
    pipe->Close();
  });

  auto resp = Client().Do(guard(), pipedPost(server.URL("/up"), pipe));
  closer.join();
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(ReadAll(**resp).value_or("?"), "ok");
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());

  ASSERT_TRUE(body_read.Wait());
  ASSERT_EQ(received.size(), 2 * kWritesEach * kWriteSize);
  for (size_t at = 0; at < received.size(); at += kWriteSize) {
    std::string_view block = std::string_view(received).substr(at, kWriteSize);
    EXPECT_EQ(block.find_first_not_of(block[0]), std::string_view::npos) << "write interleaved at " << at;
  }
  std::string head = server.Received().at(0).substr(0, server.Received().at(0).find("\r\n\r\n"));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(head, Not(HasSubstr("Expect")));
  EXPECT_THAT(head, Not(HasSubstr("Content-Length")));

  // The exchange is over: writes fail at once, and the pipe outlives it.
  resp->reset();
  auto late = pipe->Write("late");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrClosedPipe()));
}

TEST(HttpClientUpload, AnEarlySuccessKeepsTheUploadGoingWhileTheAnswerIsRead) {
  RawServer server([](RawServer::Conn& c) {
    c.ReadHead();
    c.Send(okHead("Transfer-Encoding: chunked\r\n"));
    std::string body = c.ReadChunked().value_or("<broken chunking>");
    c.Send(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
    c.Close();
  });
  auto pipe = std::make_shared<BodyPipe>();
  auto resp = Client().Do(guard(), pipedPost(server.URL("/up"), pipe));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 200);

  std::thread writer([pipe] {
    EXPECT_TRUE(pipe->Write("one,").has_value());
    EXPECT_TRUE(pipe->Write("two").has_value());
    pipe->Close();
  });
  EXPECT_EQ(ReadAll(**resp).value_or("?"), "one,two");
  writer.join();
}

TEST(HttpClientUpload, AnEarlyRefusalFailsTheNextWrite) {
  RawServer server([](RawServer::Conn& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied");
    c.WaitClosed();
  });
  auto pipe = std::make_shared<BodyPipe>();
  auto resp = Client().Do(guard(), pipedPost(server.URL("/up"), pipe));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 403);

  auto write = std::async(std::launch::async, [pipe] { return pipe->Write("event"); });
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  auto st = write.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), Not(HasSubstr("403")));
  EXPECT_EQ(ReadAll(**resp).value_or("?"), "denied");
}

TEST(HttpClientUpload, CancelReleasesABlockedWriter) {
  Event canceled;
  RawServer server([&](RawServer::Conn& c) {
    c.ReadHead();
    c.Send(okHead("Transfer-Encoding: chunked\r\n"));
    canceled.Wait();
  });
  auto pipe = std::make_shared<BodyPipe>();
  Context ctx = guard().WithCancel();
  auto resp = Client().Do(ctx, pipedPost(server.URL("/up"), pipe));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();

  // A write returns once buffered, even while nobody pumps the exchange; a
  // write that finds the buffer full waits, here until the cancel.
  ASSERT_TRUE(pipe->Write(std::string(BodyPipe::kMaxBuffered, 'x')).has_value());
  auto write = std::async(std::launch::async, [pipe] { return pipe->Write("event"); });
  EXPECT_EQ(write.wait_for(100ms), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  auto st = write.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrCanceled()));
  canceled.Notify();

  auto body = ReadAll(**resp);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Is(ErrCanceled()));
}

// A writer waiting for room gives up when its own ctx ends (a relay that
// stopped reading holds it no longer than its task), while the exchange
// goes on; a write that fits goes in whatever its ctx.
TEST(HttpClientUpload, AWriterWaitsForRoomNoLongerThanItsContext) {
  Event done;
  RawServer server([&](RawServer::Conn& c) {
    c.ReadHead();
    done.Wait();
  });
  auto pipe = std::make_shared<BodyPipe>();
  auto exchange = std::async(std::launch::async, [&] { return Client().Do(guard(), pipedPost(server.URL("/up"), pipe)); });
  Context ended = Context().WithCancel();
  ended.Cancel();
  ASSERT_TRUE(pipe->Write("first", ended).has_value());

  // The server reads no body: once the socket buffers are full, a write
  // finds no room and waits until its deadline.
  const std::string block(64 * 1024, 'x');
  Status st;
  for (size_t sent = 0; st && sent < (size_t{256} << 20); sent += block.size()) {
    st = pipe->Write(block, Context().WithTimeout(200ms));
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded())) << st.error().message();
  EXPECT_EQ(exchange.wait_for(100ms), std::future_status::timeout);
  pipe->CloseWithError(Error("test over"));
  done.Notify();
  EXPECT_FALSE(exchange.get().has_value());
}

TEST(HttpClientUpload, AnAbortedOrDroppedBodyFailsTheExchange) {
  struct Case {
    std::string name;
    bool drop;  // else CloseWithError
    std::string want;
  };
  for (const Case& tc : {Case{"CloseWithError", false, "task failed"},
                         Case{"Dropped", true, "http: request body pipe dropped before Close"}}) {
    RawServer server([](RawServer::Conn& c) {
      c.ReadHead();
      c.WaitClosed();
    });
    auto pipe = std::make_shared<BodyPipe>();
    Request req = pipedPost(server.URL("/up"), pipe);
    std::thread writer([pipe = std::move(pipe), drop = tc.drop]() mutable {
      (void)pipe->Write("partial event");
      if (!drop) pipe->CloseWithError(Error("task failed"));
      pipe.reset();
    });
    auto resp = Client().Do(guard(), std::move(req));
    writer.join();
    ASSERT_FALSE(resp.has_value()) << tc.name;
    EXPECT_EQ(resp.error().message(), "Post \"" + server.URL("/up") + "\": " + tc.want) << tc.name;
  }
}

// --- proxies ---

class HttpClientProxyEnv : public ::testing::Test {
 protected:
  testsupport::ProxyEnvGuard env_;
};

TEST_F(HttpClientProxyEnv, HttpProxyCarriesOutsideRequestsButNeverLoopbackOnes) {
  RawServer proxy(answerWith(okResponse("via proxy")));
  RawServer origin(answerWith(okResponse("direct")));
  std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.port());
  std::string origin_port = std::to_string(origin.port());
  struct Case {
    std::string var;
    std::string value;
    std::string url;
    std::string want_body;
  };
  std::vector<Case> cases = {
      {"HTTP_PROXY", proxy_addr, "http://example.invalid/x", "via proxy"},
      {"http_proxy", "http://" + proxy_addr, "http://example.invalid/y", "via proxy"},
      {"HTTP_PROXY", proxy_addr, "http://127.0.0.1:" + origin_port + "/z", "direct"},
      {"HTTP_PROXY", proxy_addr, "http://localhost:" + origin_port + "/z", "direct"},
  };
  for (const auto& tc : cases) {
    setenv(tc.var.c_str(), tc.value.c_str(), 1);
    auto resp = Client().Get(guard(), tc.url);
    unsetenv(tc.var.c_str());
    ASSERT_TRUE(resp.has_value()) << tc.url << ": " << resp.error().message();
    EXPECT_EQ(ReadAll(**resp).value_or("?"), tc.want_body) << tc.url;
  }
  auto at_proxy = proxy.Received();
  ASSERT_EQ(at_proxy.size(), 2u);
  EXPECT_THAT(at_proxy[0], StartsWith("GET http://example.invalid/x HTTP/1.1\r\n"));
  EXPECT_THAT(at_proxy[1], StartsWith("GET http://example.invalid/y HTTP/1.1\r\n"));
}

// Through a proxy the address a connection reaches is never seen here: a
// host public_only covers is resolved here instead, and the proxy is asked
// for a tunnel to the address checked; what is internal, or does not
// resolve, never reaches the proxy at all. A host the rule leaves alone goes
// through the proxy as any request does, forwarded, until a redirect leads
// to one the rule covers: that hop is tunnelled and pinned like a first one.
TEST_F(HttpClientProxyEnv, PublicOnlyThroughAProxyChecksHereAndTunnelsToTheAddress) {
  // A fake proxy: forwards plain requests and opens any tunnel it is asked
  // for, and answers them itself.
  RawServer proxy([](RawServer::Conn& c) {
    std::string head = c.ReadHead();
    std::string_view plain = "forwarded";
    if (head.starts_with("CONNECT ")) {
      c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
      head = c.ReadHead();
      plain = "tunnelled";
    }
    if (head.find("/away ") != std::string::npos) {
      c.Send("HTTP/1.1 302 Found\r\nLocation: http://localhost./admin\r\nContent-Length: 0\r\n\r\n");
      c.ReadHead();
    } else if (head.find("/on ") != std::string::npos) {
      c.Send("HTTP/1.1 302 Found\r\nLocation: http://[2606:4700::1]:8080/x\r\nContent-Length: 0\r\n\r\n");
      c.ReadHead();
    } else {
      c.Send(okResponse(plain));
    }
    c.Close();
  });
  setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  Client client({.public_only = [](const std::string& url) { return !url.starts_with("http://home.test/"); }});
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);

  const std::vector<std::string> refused = {
      "http://0/admin",          "http://localhost./admin",       "http://" + std::string(own) + "/admin",
      "http://127.0.0.1./admin", "http://[::127.0.0.1]/admin",     "http://[::ffff:127.0.0.1]/admin",
      "http://127.1/admin",      "http://2130706433/admin",        "http://100.64.0.1/admin",
      "http://198.18.0.1/admin", "http://nonexistent.invalid/admin",
  };
  for (const auto& url : refused) {
    auto resp = client.Get(guard(), url);
    ASSERT_FALSE(resp.has_value()) << url;
    EXPECT_TRUE(resp.error().Is(ErrNotPublic())) << url << ": " << resp.error().message();
    EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + url + "\": ")) << url;
  }
  EXPECT_TRUE(proxy.Received().empty());

  struct Case {
    std::string url;
    std::string body;  // "" when refused
    std::vector<std::string> at_proxy;  // the start of each connection's bytes
  };
  const std::vector<Case> cases = {
      {"http://11.22.33.44/x", "tunnelled", {"CONNECT 11.22.33.44:80 HTTP/1.1\r\n"}},
      {"http://[2606:4700::1]:8080/x", "tunnelled", {"CONNECT [2606:4700::1]:8080 HTTP/1.1\r\n"}},
      {"http://home.test/y", "forwarded", {"GET http://home.test/y HTTP/1.1\r\n"}},
      {"http://11.22.33.44/on",
       "tunnelled",
       {"CONNECT 11.22.33.44:80 HTTP/1.1\r\n", "CONNECT [2606:4700::1]:8080 HTTP/1.1\r\n"}},
      {"http://home.test/on",
       "tunnelled",
       {"GET http://home.test/on HTTP/1.1\r\n", "CONNECT [2606:4700::1]:8080 HTTP/1.1\r\n"}},
      {"http://11.22.33.44/away", "", {"CONNECT 11.22.33.44:80 HTTP/1.1\r\n"}},
      {"http://home.test/away", "", {"GET http://home.test/away HTTP/1.1\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = proxy.Received().size();
    auto resp = client.Get(guard(), c.url);
    if (c.body.empty()) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(resp.error().Is(ErrNotPublic())) << resp.error().message();
      EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + c.url + "\": "));
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(ReadAll(**resp).value_or("?"), c.body);
    }
    auto at_proxy = proxy.Received();
    ASSERT_EQ(at_proxy.size(), before + c.at_proxy.size());
    for (size_t i = 0; i < c.at_proxy.size(); ++i) EXPECT_THAT(at_proxy[before + i], StartsWith(c.at_proxy[i]));
  }

  // The hop into a tunnel is followed as curl follows any: a POST answered
  // 302 goes on as a GET without its body, and credentials stay with the
  // origin they were given for.
  const size_t before = proxy.Received().size();
  Request post{.method = "POST", .url = "http://home.test/on", .body = "the body"};
  post.headers.Set("Content-Type", "text/plain");
  post.headers.Set("Authorization", "Bearer secret");
  post.headers.Set("Cookie", "session=secret");
  post.headers.Set("X-Kept", "yes");
  auto resp = client.Do(guard(), post);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(ReadAll(**resp).value_or("?"), "tunnelled");
  auto at_proxy = proxy.Received();
  ASSERT_EQ(at_proxy.size(), before + 2);
  EXPECT_THAT(at_proxy[before], StartsWith("POST http://home.test/on HTTP/1.1\r\n"));
  EXPECT_THAT(at_proxy[before], HasSubstr("\r\nAuthorization: Bearer secret\r\n"));
  const std::string& hop = at_proxy[before + 1];
  EXPECT_THAT(hop, HasSubstr("\r\n\r\nGET /x HTTP/1.1\r\n"));
  EXPECT_THAT(hop, HasSubstr("\r\nX-Kept: yes\r\n"));
  for (std::string_view gone : {"Authorization", "Cookie", "Content-Type", "the body"}) {
    EXPECT_THAT(hop, Not(HasSubstr(gone)));
  }
}

TEST_F(HttpClientProxyEnv, UpperCaseNamesWin) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://lower:2", 1);
  setenv("no_proxy", "skip.example", 1);
  ProxyEnv env = ProxyEnv::FromEnvironment();
  EXPECT_EQ(env.http_proxy, "http://upper:1");
  EXPECT_EQ(env.https_proxy, "http://lower:2");
  EXPECT_EQ(env.no_proxy, "skip.example");
}

TEST(HttpClientProxy, ChoosesLikeGo) {
  struct Case {
    std::string no_proxy;
    std::string scheme;
    std::string host;
    std::string port;
    std::string want;
  };
  const std::string P = "http://proxy:3128";
  const std::string S = "http://secure-proxy:3129";
  std::vector<Case> cases = {
      {"", "http", "example.com", "80", P},
      {"", "https", "example.com", "443", S},
      {"", "ftp", "example.com", "21", ""},
      {"", "http", "localhost", "80", ""},
      {"", "http", "127.4.5.6", "80", ""},
      {"", "http", "[::1]", "80", ""},
      {"*", "http", "example.com", "80", ""},
      {"example.com", "http", "example.com", "80", ""},
      {"example.com", "http", "api.example.com", "80", ""},
      {"example.com", "http", "badexample.com", "80", P},
      {".example.com", "http", "example.com", "80", P},
      {".example.com", "http", "api.example.com", "80", ""},
      {"*.example.com", "http", "api.example.com", "80", ""},
      {"*.example.com", "http", "example.com", "80", P},
      {" other.org , EXAMPLE.com ", "http", "Example.COM", "80", ""},
      {"example.com:8080", "http", "example.com", "8080", ""},
      {"example.com:8080", "http", "example.com", "80", P},
      {"10.0.0.0/8", "http", "10.20.30.40", "80", ""},
      {"10.0.0.0/8", "http", "11.0.0.1", "80", P},
      {"192.168.1.1", "http", "192.168.1.1", "80", ""},
      {"[2001:db8::1]:80", "http", "[2001:db8::1]", "80", ""},
      {"2001:db8::/32", "http", "[2001:db8::5]", "80", ""},
  };
  for (const auto& tc : cases) {
    ProxyEnv env{.http_proxy = P, .https_proxy = S, .no_proxy = tc.no_proxy};
    EXPECT_EQ(ProxyFor(env, tc.scheme, tc.host, tc.port), tc.want)
        << tc.scheme << "://" << tc.host << ":" << tc.port << " NO_PROXY=" << tc.no_proxy;
  }
  EXPECT_EQ(ProxyFor(ProxyEnv{.http_proxy = "proxy:3128"}, "http", "example.com", "80"), P);
  EXPECT_EQ(ProxyFor(ProxyEnv{.http_proxy = P}, "https", "example.com", "443"), "");
}

}  // namespace
}  // namespace quorvex::platform::http
