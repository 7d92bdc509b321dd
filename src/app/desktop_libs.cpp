#include "app/desktop_libs.h"

#include <dlfcn.h>

#include <array>

namespace quorvex::app::desktop {

namespace {

// By soname: the versions the program was built against. GIO brings GLib
// and GObject with it; dbusmenu and gdk-pixbuf need it too.
constexpr std::array<const char*, 3> kLibraries = {"libgio-2.0.so.0", "libdbusmenu-glib.so.4",
                                                    "libgdk_pixbuf-2.0.so.0"};

struct Loaded {
  Functions fns;
  std::string why;  // empty when loaded
};

Loaded load() {
  Loaded out;
  std::array<void*, kLibraries.size()> handles{};
  for (size_t i = 0; i < kLibraries.size(); ++i) {
    // Never closed: the libraries keep threads and types registered for
    // the life of the process.
    handles[i] = dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
    if (handles[i] == nullptr) {
      const char* e = dlerror();
      out.why = e != nullptr ? e : kLibraries[i];
      return out;
    }
  }
  // A handle's lookup covers the libraries it depends on, so GLib's and
  // GObject's functions are found through GIO's.
  auto find = [&](const char* name) -> void* {
    for (void* h : handles) {
      if (void* p = dlsym(h, name)) return p;
    }
    if (out.why.empty()) out.why = std::string("missing function ") + name;
    return nullptr;
  };
#define QUORVEX_DESKTOP_FIND(name) out.fns.name = reinterpret_cast<decltype(out.fns.name)>(find(#name));
  QUORVEX_DESKTOP_FUNCTIONS(QUORVEX_DESKTOP_FIND)
#undef QUORVEX_DESKTOP_FIND
  return out;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

const Functions* Load(std::string* why) {
  const Loaded& l = loaded();
  if (!l.why.empty()) {
    if (why != nullptr) *why = l.why;
    return nullptr;
  }
  return &l.fns;
}

const Functions& Fn() { return loaded().fns; }

}  // namespace quorvex::app::desktop
