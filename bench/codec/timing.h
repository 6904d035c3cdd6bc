// The codec benchmark's measurement, shared by our codec and the libprotobuf baselines: the best of
// several rounds, in nanoseconds per operation, of an encode and a decode of one request, and the
// median of single decodes on fresh threads.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/protoruntime/record_cache.h"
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

// The median time, in nanoseconds, of op run once on each of `threads` new threads, one after the
// other: the first decode a thread makes, with nothing warm that a thread keeps for itself (the
// allocator's per-thread cache), as on a worker thread started for a call after the idle ones
// ended. before() runs ahead of each thread. The threads run on the caller's CPU, so that what is
// cold is the thread's own state and not the CPU's caches (which a moved thread finds cold on
// either side alike). Before timing, each thread makes one small allocation, as a worker does
// before it decodes (reading the request), so that attaching it to an allocator arena is not timed.
template <class Op, class Before>
double FreshThreadNanos(Op op, Before before, int threads = 301) {
  cpu_set_t all, one;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);  // new threads inherit it
  volatile std::uint64_t sink = 0;
  std::vector<double> took(threads);
  for (double& t : took) {
    before();
    std::thread([&] {
      void* volatile first = std::malloc(64);
      std::free(first);
      auto start = std::chrono::steady_clock::now();
      sink = sink + op();
      t = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }).join();
  }
  sched_setaffinity(0, sizeof all, &all);
  std::nth_element(took.begin(), took.begin() + threads / 2, took.end());
  return took[threads / 2];
}

template <class Op>
double FreshThreadNanos(Op op) {
  return FreshThreadNanos(op, [] {});
}

// Our record cache hands the blocks an ended thread kept to the next thread. This takes them on a
// thread of its own and gives them back to the allocator, so that the next thread starts with no
// record cache at all (as when no thread has ended since the last started).
inline void EmptyLeftBehind() {
  std::thread([] {
    std::vector<void*> taken;
    do {
      for (std::size_t size = 16; size <= 512; size += 16) taken.push_back(protoruntime::AllocateRecord(size));
    } while (protoruntime::RecordCacheBytes() > 0);
    for (void* block : taken) ::operator delete(block);
  }).join();
}

// One line for run.sh: "<encode ns> <decode ns> <fresh-thread decode ns> <fresh-thread decode ns
// with no record cache> <bytes>".
inline void Report(double encodeNs, double decodeNs, double freshNs, double coldNs, std::size_t bytes) {
  std::printf("%.1f %.1f %.1f %.1f %zu\n", encodeNs, decodeNs, freshNs, coldNs, bytes);
}

// The main of a benchmark of our generated record M over a fixture file: encode and decode, each
// decode into a fresh record, also on fresh threads; observe(record) keeps the decode's work
// observable.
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
  auto decodeOnce = [&] {
    M m;
    m.Unmarshal(bytes).IgnoreError();  // the input decoded once before timing
    return static_cast<std::uint64_t>(observe(m));
  };
  double decode = BestNanos(decodeOnce);
  double fresh = FreshThreadNanos(decodeOnce);
  double cold = FreshThreadNanos(decodeOnce, EmptyLeftBehind);
  Report(encode, decode, fresh, cold, bytes.size());
  return 0;
}

}  // namespace codecbench
