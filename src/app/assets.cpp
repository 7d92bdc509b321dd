/*
 * Looks up a compiled-in dashboard file by exact name, and chooses the Content-Type it is served
 * with from how its name ends.
 */
#include "app/assets.h"

namespace quorvex::app::assets {

const File* Find(std::span<const File> files, std::string_view name) {
  for (const File& f : files) {
    // This is a linear scan, so the first file of that name wins; the sorted order is not relied
    // on.
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string_view ContentType(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
  };
  for (const Type& t : kTypes) {
    if (name.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace quorvex::app::assets
