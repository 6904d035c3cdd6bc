// The libprotobuf side of the codec benchmark: protoc's generated C++ for a message M, measured on
// the heap and on an arena.
#pragma once

#include <google/protobuf/arena.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/codec/timing.h"

namespace codecbench {

// The same for libprotobuf's generated message M, on the heap and then on an arena (a fresh one
// per decode, as a server makes one per request): "<encode> <decode> <arena encode> <arena decode>
// <bytes>". observe(message, arena) may read more of the message, on the arena when there is one.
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
  double encode = encodeOf(decoded);
  double decode = BestNanos([&] {
    M m;
    m.ParseFromArray(input.data(), static_cast<int>(input.size()));
    return static_cast<std::uint64_t>(observe(m, nullptr));
  });
  google::protobuf::Arena arena;
  M* onArena = google::protobuf::Arena::CreateMessage<M>(&arena);
  onArena->CopyFrom(decoded);
  double arenaEncode = encodeOf(*onArena);
  double arenaDecode = BestNanos([&] {
    google::protobuf::Arena a;
    M* m = google::protobuf::Arena::CreateMessage<M>(&a);
    m->ParseFromArray(input.data(), static_cast<int>(input.size()));
    return static_cast<std::uint64_t>(observe(*m, &a));
  });
  std::printf("%.1f %.1f %.1f %.1f %zu\n", encode, decode, arenaEncode, arenaDecode, input.size());
  return 0;
}

}  // namespace codecbench
