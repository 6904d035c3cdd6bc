// Compact JSON writing with the service's escaping: < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, each byte that is not valid UTF-8 as \ufffd. Members come out in the order the
// caller writes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jsonio {

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  void Base64(const std::vector<std::uint8_t>& bytes);
  void Raw(std::string_view json);  // an already encoded value

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// Appends s as a JSON string literal with the escaping above.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace jsonio
