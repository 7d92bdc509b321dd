/*
 * Errors chain through shared causes. A sentinel's identity is a heap int compared by pointer, not
 * value. Is() walks the cause chain looking for that pointer.
 */
#include "platform/error.h"

namespace quorvex::platform {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // Each call makes a fresh identity, so two sentinels with the same message never match each
  // other.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  Error e;
  e.message_.reserve(prefix.size() + 2 + message_.size());
  e.message_.append(prefix).append(": ").append(message_);
  // The wrapper gets no identity of its own; Is() finds this error's identity one level down.
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(const Error& target) const {
  // A target without an identity never matches, not even itself.
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

}  // namespace quorvex::platform
