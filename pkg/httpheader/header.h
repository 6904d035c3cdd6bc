// HTTP header fields in arrival order, names matched case-insensitively (ASCII). Served requests
// and answers and the registry client's requests and answers all use this one type.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpheader {

class Header {
 public:
  std::string Get(std::string_view name) const;  // the first value, or ""
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every field of that name
  void Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace httpheader
