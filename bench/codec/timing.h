// The codec benchmark's measurement, shared by our codec and the libprotobuf baselines: the best of
// several rounds, in nanoseconds per operation, of an encode and a decode of one request.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "pkg/stream/stream.h"

namespace codecbench {

// The fixture's bytes; empty when it cannot be read (the decode check then reports it).
inline std::string ReadFile(const char* path) { return stream::ReadFile(path).first; }

// The best of `rounds` rounds of op, in nanoseconds per call; a round runs op as often as fits in
// about 20 ms. op returns a value that keeps the work observable.
template <class Op>
double BestNanos(Op op, int rounds = 7) {
  volatile std::uint64_t sink = 0;
  auto round = [&](int iterations) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) sink = sink + op();
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / iterations;
  };
  const int iterations = static_cast<int>(std::clamp(20e6 / round(50), 50.0, 1e6));
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) best = std::min(best, round(iterations));
  return best;
}

// One line for run.sh: "<encode ns> <decode ns> <bytes>".
inline void Report(double encodeNs, double decodeNs, std::size_t bytes) {
  std::printf("%.1f %.1f %zu\n", encodeNs, decodeNs, bytes);
}

// The main of a benchmark of our generated record M over a fixture file: encode and decode, each
// decode into a fresh record; observe(record) keeps the decode's work observable.
template <class M, class Observe>
int OursMain(int argc, char** argv, const char* program, Observe observe) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FIXTURE_FILE\n", program);
    return 2;
  }
  const std::string input = ReadFile(argv[1]);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  M decoded;
  if (auto err = decoded.Unmarshal(bytes); err || decoded.Size() != bytes.size()) {
    std::fprintf(stderr, "the fixture does not decode: %s\n", err.Text().c_str());
    return 1;
  }
  double encode = BestNanos([&] { return decoded.Marshal().first.size(); });
  double decode = BestNanos([&] {
    M m;
    m.Unmarshal(bytes).IgnoreError();  // the input decoded once before timing
    return static_cast<std::uint64_t>(observe(m));
  });
  Report(encode, decode, bytes.size());
  return 0;
}

}  // namespace codecbench
