// Incremental SHA-256 of a stream, one context reused for the whole stream (the library picks the
// processor's SHA instructions where it has them), and of a whole buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sha256 {

class Hash {
 public:
  Hash();
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  void Update(const void* data, std::size_t n);
  // "sha256:<64 lowercase hex digits>" of everything given; call once, at the end.
  std::string Sum();
  std::int64_t size() const { return size_; }

 private:
  void* ctx_;
  std::int64_t size_ = 0;
};

// "sha256:<64 lowercase hex digits>" of data.
std::string Sum(std::string_view data);

}  // namespace sha256
