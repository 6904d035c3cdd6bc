// The codec benchmark's measurement, shared by our codec and the libprotobuf baseline: the best of
// several rounds, in nanoseconds per operation, of an encode and a decode of one request.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace codecbench {

inline std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// op(i) is run `iterations` times per round; it returns a value that keeps the work observable.
template <class Op>
double BestNanos(Op op, int iterations = 20000, int rounds = 7) {
  double best = 1e300;
  volatile std::uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) sink = sink + op();
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / iterations);
  }
  return best;
}

// One line for run.sh: "<encode ns> <decode ns> <bytes>".
inline void Report(double encodeNs, double decodeNs, std::size_t bytes) {
  std::printf("%.1f %.1f %zu\n", encodeNs, decodeNs, bytes);
}

}  // namespace codecbench
