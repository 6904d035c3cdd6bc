#include "pkg/image/applier/apply.h"

#include <sched.h>

#include <memory>

#include "pkg/image/applier/internal/pipe.h"
#include "pkg/image/applier/unpack.h"
#include "pkg/sha256/sha256.h"

namespace applier {
namespace {

// Compressed bytes fetched ahead, and inflated bytes that are hashed and unpacked where they lie:
// 512 KiB of buffers per layer, allocated once. Deeper rings measured no faster.
constexpr size_t kFetchBlock = 64 * 1024;
constexpr size_t kFetchDepth = 4;
constexpr size_t kBlock = 32 * 1024;
constexpr size_t kDepth = 8;

// Fetching, inflating, hashing and unpacking each keep a CPU busy: with one more to spare for the
// rest of the system, the sides of the rings spin instead of sleeping and the diff ID gets a task
// of its own; with fewer, tasks would spin on CPUs the working ones need.
ReadAhead::Waiting WaitingForThisMachine() {
  if (RingWaitingMode == RingWaiting::Sleep) return ReadAhead::Waiting::Sleep;
  if (RingWaitingMode == RingWaiting::Spin) return ReadAhead::Waiting::Spin;
  static const ReadAhead::Waiting w = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return ReadAhead::Waiting::Sleep;
    return CPU_COUNT(&set) >= 5 ? ReadAhead::Waiting::Spin : ReadAhead::Waiting::Sleep;
  }();
  return w;
}

}  // namespace

RingWaiting RingWaitingMode = RingWaiting::Auto;

errors::Result<Applied> Apply(Reader& src, std::optional<Compression> c, const std::string& root,
                              const std::string& upper, std::function<void()> stop) {
  // Fetching runs ahead of inflating, which runs ahead of unpacking; the diff ID is computed
  // from the inflated blocks where they lie (see ReadAhead::Waiting for which task hashes).
  const ReadAhead::Waiting waiting = WaitingForThisMachine();
  ReadAhead fetched(src, kFetchBlock, kFetchDepth, nullptr, waiting, std::move(stop));
  PeekReader peek(fetched);
  if (!c) {
    auto [detected, err] = DetectCompression(peek);
    if (err) return {{}, err};
    c = detected;
  }
  std::unique_ptr<Reader> dec = NewDecompressor(peek, *c);
  sha256::Hash diff;
  auto inflated = std::make_unique<ReadAhead>(
      *dec, kBlock, kDepth, [&diff](const std::uint8_t* p, size_t n) { diff.Update(p, n); }, waiting);
  struct CancelOnExit {
    ReadAhead& r;
    // Unblocks the inflating task before it is joined, and ends a fetch that waits on its source.
    ~CancelOnExit() { r.Cancel(); }
  } cancel{fetched};
  if (auto err = Unpack(*inflated, root, upper)) return {{}, err};
  while (true) {
    auto [rest, err] = inflated->Next();
    if (err) return {{}, err};
    if (rest.empty()) break;
  }
  inflated->FinishTap();
  inflated.reset();  // the task has finished with dec
  return {Applied{diff.Sum(), diff.size()}, {}};
}

}  // namespace applier
