// The proxy's own debug lines ("[DEBUG] connect: ..."), written only when
// debug output is on. Thread-safe.
#pragma once

#include <utility>

#include "debug/debug.h"

namespace quorvex::connect {

template <class... Args>
void debugInfof(fmt::format_string<Args...> format, Args&&... args) {
  debug::Logf("connect", format, std::forward<Args>(args)...);
}

}  // namespace quorvex::connect
