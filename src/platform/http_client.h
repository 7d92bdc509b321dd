// The HTTP client (libcurl). A Client is immutable once built and may be
// shared by any number of threads; each Do() is an independent exchange.
// A Response is read by one thread; its exchange can be cancelled from any
// thread through the Context given to Do().
//
// Transport errors read like "Post \"<url>\": dial tcp 127.0.0.1:9: connect:
// connection refused", "...: connection reset by peer", "...: EOF",
// "...: context deadline exceeded", "...: context canceled": peers and users
// read those words. Code that decides on a failure checks its identity with
// Is() instead (ErrConnRefused, ErrConnReset, ErrEOF, ErrServerStatus).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/io.h"

namespace quorvex::platform::http {

// What a Write() gets once the body ended without a transport failure: the
// writer closed the pipe, the response was closed or read to its end, or the
// server answered 300 or above before the body ended.
const Error& ErrClosedPipe();

// A request body written by other threads while the exchange runs (sent
// chunked, without "Expect: 100-continue"). Writes are whole: one Write()
// is never interleaved with another. Write() appends to a buffer and
// returns; the exchange sends whatever is buffered in one go while Do() or
// Response::Read() drives it. When kMaxBuffered bytes wait, a writer waits
// for room (a larger write goes in alone), or until its ctx ends: then it
// fails with the ctx's error, so a peer that stops reading holds no writer
// past its deadline; a write that fits goes in whatever its ctx. Once the
// exchange has ended (failure, cancellation, time-out: that error; otherwise
// ErrClosedPipe) every Write() fails promptly. An answer of 2xx before the
// body ended leaves the upload going while the answer is read. The pipe may
// outlive its exchange; dropping the last handle without Close() aborts the
// request.
class BodyPipe {
 public:
  static constexpr size_t kMaxBuffered = 256 * 1024;

  BodyPipe();
  ~BodyPipe();
  Status Write(std::string_view data, const Context& ctx = Context());
  // Ends the body after the bytes already written; the exchange then waits
  // for the answer. A Write() still waiting for room fails.
  void Close();
  // Ends the exchange with an error (the request is aborted).
  void CloseWithError(Error why);

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body comes from the pipe and `body` is ignored.
  std::shared_ptr<BodyPipe> body_pipe;
};

class Response : public Reader {
 public:
  ~Response() override;
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // Reads the body as it arrives. Errors after the head carry the same
  // texts as Do()'s without the method and URL in front ("unexpected EOF"
  // is recognised as ErrEOF()).
  Result<size_t> Read(char* buf, size_t n) override;
  // Abandons the rest of the body and ends the exchange.
  void Close();

  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl, int status, Headers headers);

 private:
  std::unique_ptr<Impl> impl_;
  int status_;
  Headers headers_;
};

struct ClientOptions {
  // Limit on the whole exchange, reading the body included; none when unset.
  std::optional<std::chrono::milliseconds> timeout;
  // Keeps the connections of exchanges that ended cleanly open for the next
  // requests through this client and its copies (a warm connection to the
  // same server is reused; one whose server closed it is not). Exchanges
  // that were cut never leave a connection behind.
  bool reuse_connections = false;
  // Asked with the absolute URL of each redirect before it is followed; an
  // error ends the exchange with that error. Unset: every http and https
  // redirect is followed.
  std::function<Status(const std::string& url)> redirect_check;
  // Asked with the absolute URL of each connection the exchange opens (the
  // first URL's and each followed redirect's): true when that connection may
  // reach only a public address. Checked on the address being connected to,
  // so a name cannot resolve one way for a check and another for the
  // connection; an internal one (IsInternalIP, or one of this machine's) is
  // never connected and the exchange fails with an error recognised by
  // ErrNotPublic(). Through a proxy, which looks names up by its own lights,
  // the host is resolved here instead: it is refused unless it resolves and
  // every address is public, and the proxy is asked for a tunnel to the
  // address checked (CONNECT), never to the name; so is every later hop of
  // that exchange. A URL that public_only leaves alone goes through the
  // proxy as any request does (forwarded by an http proxy) until a redirect
  // leads to one it covers: that hop and the rest of the exchange go in a
  // transfer of their own, pinned and tunnelled, followed as curl follows a
  // redirect (a 301-303 after a POST as a GET without the body; no
  // Authorization or Cookie to another origin; a piped body is not sent
  // again, which fails the exchange).
  std::function<bool(const std::string& url)> public_only;
};

// Recognised with Is() in the error of a connection that public_only refused.
const Error& ErrNotPublic();

// Recognised with Is() in a transport error whose connection was refused
// ("connect: connection refused") or reset by the peer ("read: connection
// reset by peer"); an answer that ended early is ErrEOF() (platform/io.h).
const Error& ErrConnRefused();
const Error& ErrConnReset();

// Recognised with Is() in a StatusError for a status of 500 or above: the
// server failed, and another try may fare better.
const Error& ErrServerStatus();

// "<prefix>: status <code>: <body>" for an answer whose status was not the
// one expected. Reads the body (cut like any error body) and closes resp.
Error StatusError(std::string_view prefix, Response& resp);

// True for an IP address (as text, IPv6 with or without brackets) that is
// not globally reachable: loopback, private, shared (100.64/10),
// link-local, unspecified, benchmarking (198.18/15), documentation,
// reserved, broadcast, multicast and the other special-purpose blocks, and
// for the IPv6 forms that embed such an IPv4 address (mapped, compatible,
// NAT64, 6to4); false for public addresses and for host names.
bool IsInternalIP(std::string_view host);

// True for a host as written in a URL that is internal without a lookup: an
// IsInternalIP address in any form a resolver reads as one ("0", "127.1",
// "0x7f.1", "2130706433", a trailing dot, IPv6 with a zone), "localhost" and
// its subdomains, and this machine's own host name; false for other names,
// which only a lookup can judge.
bool IsInternalHost(std::string_view host);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Sends the request and returns once the answer's head arrived. Only http
  // and https URLs (also on redirects, up to 10 followed); header values with
  // CR, LF or NUL are refused; HTTP_PROXY/HTTPS_PROXY/NO_PROXY (either case)
  // are honoured, loopback hosts never proxied; TLS uses the system CAs.
  Result<std::unique_ptr<Response>> Do(const Context& ctx, Request req) const;

  Result<std::unique_ptr<Response>> Get(const Context& ctx, std::string url) const;
  Result<std::unique_ptr<Response>> Post(const Context& ctx, std::string url, std::string_view content_type,
                                         std::string body) const;

  const ClientOptions& options() const { return options_; }

  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;  // with reuse_connections; shared by copies
};

}  // namespace quorvex::platform::http
