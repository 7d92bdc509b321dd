/*
 * Headers keep their fields in insertion order, and each lookup compares names with ASCII case
 * folding, so "content-type" and "Content-Type" are one name. Set is Del then Add, so the replaced
 * field moves to the end of the list. The validators check names against the HTTP token characters
 * and reject CR, LF and NUL in values.
 */
#include "platform/http.h"

#include <algorithm>

#include "platform/strings.h"

namespace quorvex::platform::http {

namespace {

bool sameName(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The non-alphanumeric characters that HTTP allows in a token.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.name, name); });
}

// "" comes back both for a missing field and for an empty value; Has tells the two apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.name, name)) return f.value;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.name, name); });
}

size_t Headers::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.name, name); }));
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// The explicit length 3 puts the NUL into the set; a plain literal would end at it.
bool ValidHeaderValue(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace quorvex::platform::http
