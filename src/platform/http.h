// HTTP pieces shared by the client and the server: header lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvex::platform::http {

// An ordered header list with case-insensitive names. Not thread-safe.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many fields of that name there are.
  size_t Count(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// False for names that are not tokens and for values with CR, LF or NUL:
// such a header could split a request or response.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace quorvex::platform::http
