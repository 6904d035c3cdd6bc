#include "pkg/image/applier/apply.h"

#include <memory>

#include "pkg/image/applier/pipe.h"
#include "pkg/image/applier/unpack.h"
#include "pkg/strfmt/strfmt.h"

namespace applier {
namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr size_t kDepth = 8;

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
  DigestReader hashed(*dec);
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
