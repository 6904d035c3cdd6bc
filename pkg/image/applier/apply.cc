#include "pkg/image/applier/apply.h"

#include <openssl/evp.h>

#include <memory>

#include "pkg/image/applier/pipe.h"
#include "pkg/image/applier/unpack.h"
#include "pkg/strfmt/strfmt.h"

namespace applier {
namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr size_t kDepth = 8;

class HashReader : public Reader {
 public:
  explicit HashReader(Reader& src) : src_(src), ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~HashReader() override { EVP_MD_CTX_free(ctx_); }
  std::pair<size_t, errors::Error> Read(std::uint8_t* buf, size_t n) override {
    auto [k, err] = src_.Read(buf, n);
    if (k > 0) {
      EVP_DigestUpdate(ctx_, buf, k);
      size_ += static_cast<std::int64_t>(k);
    }
    return {k, err};
  }
  std::string Sum() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out = "sha256:";
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      out += hex[md[i] >> 4];
      out += hex[md[i] & 15];
    }
    return out;
  }
  std::int64_t size() const { return size_; }

 private:
  Reader& src_;
  EVP_MD_CTX* ctx_;
  std::int64_t size_ = 0;
};

}  // namespace

std::pair<Applied, errors::Error> Apply(Reader& src, std::optional<Compression> c, const std::string& root) {
  // Fetching runs ahead of inflating and hashing, which run ahead of unpacking.
  ReadAhead fetched(src, kBlock, kDepth);
  PeekReader peek(fetched);
  if (!c) {
    auto [detected, err] = DetectCompression(peek);
    if (err) return {{}, err};
    c = detected;
  }
  std::unique_ptr<Reader> dec = NewDecompressor(peek, *c);
  HashReader hashed(*dec);
  std::unique_ptr<ReadAhead> inflated = std::make_unique<ReadAhead>(hashed, kBlock, kDepth);
  struct CancelOnExit {
    ReadAhead& r;
    ~CancelOnExit() { r.Cancel(); }  // unblocks the inflating task before it is joined
  } cancel{fetched};
  if (auto err = Unpack(*inflated, root)) return {{}, err};
  std::vector<std::uint8_t> rest(kBlock);
  while (true) {
    auto [n, err] = inflated->Read(rest.data(), rest.size());
    if (err) return {{}, err};
    if (n == 0) break;
  }
  inflated.reset();  // the task has finished with hashed
  return {Applied{hashed.Sum(), hashed.size()}, {}};
}

}  // namespace applier
