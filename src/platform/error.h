// Error values: a message, an optional wrapped cause and an optional identity.
// Operations return Result<T> (std::expected); nothing is thrown across modules.
// Errors are immutable values and safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorvex::platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel: an error with an identity of its own, recognised by Is()
  // through any number of Wrap()s. Create once (a function-local static).
  static Error Sentinel(std::string message);

  const std::string& message() const { return message_; }
  // The error one level down, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // "prefix: <message>", with this error as the cause.
  Error Wrap(std::string_view prefix) const;
  // An error with its own full message that still has cause in its chain,
  // for texts that do not read "prefix: cause".
  static Error WithCause(std::string message, const Error& cause);

  // True when this error or any error in its cause chain has target's identity.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Wraps the error of a failed result: Wrapped(r.error(), "load config").
inline std::unexpected<Error> Wrapped(const Error& e, std::string_view prefix) {
  return std::unexpected<Error>(e.Wrap(prefix));
}

}  // namespace quorvex::platform
