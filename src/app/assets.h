// The dashboard page files (src/app/assets/*), compiled into the program by
// the build (cmake/embed_assets.cmake). Read-only data: safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace quorvex::app::assets {

struct File {
  std::string_view name;  // the file's name, without a directory
  std::string_view data;
};

// Every compiled-in file, in ascending name order; empty when the build
// found none. Defined in the generated source.
std::span<const File> Embedded();

// The file of that exact name, or nullptr.
const File* Find(std::span<const File> files, std::string_view name);

// The Content-Type a file is served with, by its extension.
std::string_view ContentType(std::string_view name);

}  // namespace quorvex::app::assets
