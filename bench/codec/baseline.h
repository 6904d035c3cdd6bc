// The libprotobuf side of the codec benchmark: protoc's generated C++ for a message M, measured on
// the heap and on an arena.
#pragma once

#include <google/protobuf/arena.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/codec/timing.h"

namespace codecbench {

// The arena's first block, given by the caller as a server would reuse one per worker: large
// enough for the whole of every fixture's decode, so that an arena decode allocates no block.
// One decode runs at a time (fresh threads run one after the other).
inline constexpr std::size_t kInitialBlockBytes = 256 * 1024;
alignas(64) inline char initialBlock[kInitialBlockBytes];

// The same for libprotobuf's generated message M, on the heap and then on an arena (a fresh one
// per decode, as a server makes one per request, over the initial block), each decode also on
// fresh threads: "<encode> <decode> <fresh decode> <arena encode> <arena decode> <arena fresh
// decode> <bytes>". observe(message, arena) may read more of the message, on the arena when there
// is one.
template <class M, class Observe>
int BaselineMain(int argc, char** argv, const char* program, Observe observe) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FIXTURE_FILE\n", program);
    return 2;
  }
  const std::string input = ReadFile(argv[1]);
  M decoded;
  if (!decoded.ParseFromString(input) || decoded.ByteSizeLong() != input.size()) {
    std::fprintf(stderr, "the fixture does not decode\n");
    return 1;
  }
  auto encodeOf = [](const M& m) {
    return BestNanos([&] {
      std::string out;
      m.SerializeToString(&out);
      return out.size();
    });
  };
  auto decodeOnce = [&] {
    M m;
    m.ParseFromArray(input.data(), static_cast<int>(input.size()));
    return static_cast<std::uint64_t>(observe(m, nullptr));
  };
  double encode = encodeOf(decoded);
  double decode = BestNanos(decodeOnce);
  double freshDecode = FreshThreadNanos(decodeOnce);

  google::protobuf::ArenaOptions options;
  options.initial_block = initialBlock;
  options.initial_block_size = kInitialBlockBytes;
  auto arenaDecodeOnce = [&] {
    google::protobuf::Arena a(options);
    M* m = google::protobuf::Arena::CreateMessage<M>(&a);
    m->ParseFromArray(input.data(), static_cast<int>(input.size()));
    return static_cast<std::uint64_t>(observe(*m, &a));
  };
  {
    google::protobuf::Arena a(options);
    M* m = google::protobuf::Arena::CreateMessage<M>(&a);
    m->ParseFromArray(input.data(), static_cast<int>(input.size()));
    observe(*m, &a);
    if (a.SpaceAllocated() > kInitialBlockBytes) {
      std::fprintf(stderr, "a decode outgrows the arena's initial block\n");
      return 1;
    }
  }
  double arenaDecode = BestNanos(arenaDecodeOnce);
  double arenaFreshDecode = FreshThreadNanos(arenaDecodeOnce);
  google::protobuf::Arena arena;
  M* onArena = google::protobuf::Arena::CreateMessage<M>(&arena);
  onArena->CopyFrom(decoded);
  double arenaEncode = encodeOf(*onArena);
  std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %zu\n", encode, decode, freshDecode, arenaEncode, arenaDecode,
              arenaFreshDecode, input.size());
  return 0;
}

}  // namespace codecbench
