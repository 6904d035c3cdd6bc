#include "pkg/image/applier/internal/pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "test/pull/chunk_reader.h"
#include "test/pull/fixtures.h"
#include "test/task/threads.h"
#include "test/task/within.h"

namespace applier {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
  return s;
}

// Gives the bytes of data, then fails (when fail is set) instead of ending.
class FailingReader : public Reader {
 public:
  FailingReader(std::string_view data, size_t chunk, bool fail) : src_(data, chunk), fail_(fail) {}
  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override {
    auto [k, err] = src_.Read(buf, n);
    if (k == 0 && !err && fail_) return {0, errors::New("connection reset")};
    return {k, err};
  }

 private:
  pulltest::ChunkReader src_;
  bool fail_;
};

// Reads everything, alternating lent blocks and copies of odd sizes.
errors::Result<std::string> Drain(ReadAhead& r) {
  std::string out;
  std::uint8_t buf[777];
  for (int i = 0;; ++i) {
    if (i % 3 == 0) {
      auto [block, err] = r.Next();
      if (err) return {out, err};
      if (block.empty()) return {out, {}};
      out.append(reinterpret_cast<const char*>(block.data()), block.size());
    } else {
      auto [n, err] = r.Read(buf, i % 2 ? sizeof buf : 5);
      if (err) return {out, err};
      if (n == 0) return {out, {}};
      out.append(reinterpret_cast<char*>(buf), n);
    }
  }
}

constexpr ReadAhead::Waiting kWaitings[] = {ReadAhead::Waiting::Sleep, ReadAhead::Waiting::Spin};

// Whatever the block size, ring depth, the source's read sizes and the way of waiting: the reader
// gets the stream exactly, the tap sees it exactly once and in order, and a failing source gives
// its bytes and then its error.
TEST(ReadAhead, ReaderAndTapSeeTheWholeStream) {
  struct Case {
    size_t block, depth, chunk, size;
    bool fail;
  };
  const Case cases[] = {
      {4096, 1, 1000, 100000, false}, {4096, 2, 4096, 4096 * 7, false}, {1000, 8, 333, 250001, false},
      {65536, 8, 65536, 1, false},    {512, 3, 100, 0, false},          {1000, 4, 77, 9999, true},
      {4096, 8, 4096, 8192, true},
  };
  for (const auto& c : cases) for (auto waiting : kWaitings) {
    SCOPED_TRACE(testing::Message() << "block " << c.block << " depth " << c.depth << " chunk " << c.chunk << " size "
                                    << c.size << (c.fail ? " failing" : "")
                                    << (waiting == ReadAhead::Waiting::Spin ? " spinning" : ""));
    const std::string data = Pattern(c.size);
    FailingReader src(data, c.chunk, c.fail);
    std::string tapped;
    ReadAhead r(
        src, c.block, c.depth,
        [&](const std::uint8_t* p, size_t n) { tapped.append(reinterpret_cast<const char*>(p), n); }, waiting);
    auto [out, err] = Drain(r);
    EXPECT_EQ(out == data, true) << out.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(static_cast<bool>(err), c.fail) << err.Text();
    if (c.fail) {
      EXPECT_EQ(err.Text(), "connection reset");
      continue;
    }
    r.FinishTap();
    EXPECT_EQ(tapped == data, true) << tapped.size() << " of " << data.size() << " bytes tapped";
  }
}

// Two rings in a row, as a pull chains them, the second one's blocks hashed by whichever side
// would wait or by a task of its own: with tiny blocks every interleaving comes up, and the stream
// still goes through whole, its digest input seen once, and nothing waits forever.
TEST(ReadAhead, ChainedRingsWithTinyBlocks) {
  int bad = 0;
  tasktest::MustFinishWithin(std::chrono::seconds(240), "a ring waits forever", [&bad] {
    for (int round = 0; round < 300; ++round) {
      const std::string data = Pattern(600 + 3 * round);
      pulltest::ChunkReader src(data, 1 + round % 97);
      const auto waiting = kWaitings[round % 2];
      ReadAhead fetched(src, 64 + round % 5, 2 + round % 3, nullptr, waiting);
      std::string tapped;
      ReadAhead second(
          fetched, 48 + round % 7, 2 + round % 4,
          [&](const std::uint8_t* p, size_t n) { tapped.append(reinterpret_cast<const char*>(p), n); }, waiting);
      auto [out, err] = Drain(second);
      second.FinishTap();
      if (err || out != data || tapped != data) ++bad;
    }
  });
  EXPECT_EQ(bad, 0) << "rounds whose stream or digest input differ";
}

// A source that does not answer: canceling wakes a reader that waits for it, and the tasks end.
TEST(ReadAhead, CancelWakesAWaitingReader) {
  for (auto waiting : kWaitings) {
  SCOPED_TRACE(waiting == ReadAhead::Waiting::Spin ? "spinning" : "sleeping");
  struct Stuck : Reader {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    errors::Result<size_t> Read(std::uint8_t*, size_t) override {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return release; });
      return {0, {}};
    }
  } src;
  {
    ReadAhead r(src, 1024, 2, [](const std::uint8_t*, size_t) {}, waiting);
    std::atomic<bool> returned{false};
    errors::Error err;
    std::thread reader([&] {
      std::uint8_t b[16];
      err = r.Read(b, sizeof b).second;
      returned = true;
    });
    r.Cancel();
    reader.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(err.Text(), "read canceled");
    {
      std::lock_guard<std::mutex> l(src.mu);
      src.release = true;  // lets the reading-ahead task end, so that it can be joined
    }
    src.cv.notify_all();
  }
  }
}

// A source that gives its bytes in pieces, pausing after some of them, and then waits (as a
// stalled peer does) until it is stopped.
class Trickle : public Reader {
 public:
  Trickle(std::string data, size_t piece, int pauseEvery)
      : data_(std::move(data)), piece_(piece), pauseEvery_(pauseEvery) {}
  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override {
    if (off_ < data_.size()) {
      if (pauseEvery_ && ++reads_ % pauseEvery_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
      size_t k = std::min({n, piece_, data_.size() - off_});
      std::memcpy(buf, data_.data() + off_, k);
      off_ += k;
      return {k, {}};
    }
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return stopped_; });
    return {0, errors::New("stopped")};
  }
  void Stop() {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
  }

 private:
  const std::string data_;
  const size_t piece_;
  const int pauseEvery_;
  size_t off_ = 0;
  int reads_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Bytes that arrived reach the reader although no block is full and the source sends nothing
// more; canceling stops the source's waiting read, so that the ring's tasks end. The tap has then
// seen whole blocks of the stream's start in order, at most a ring's depth behind the reader, and
// it sees nothing after Cancel has returned (the short block that the stopped source ends with
// included).
TEST(ReadAhead, WhatArrivedReachesTheReaderAndCancelStopsTheSource) {
  constexpr size_t kBlock = 4096, kDepth = 4;
  for (auto waiting : kWaitings) {
    SCOPED_TRACE(waiting == ReadAhead::Waiting::Spin ? "spinning" : "sleeping");
    const std::string data = Pattern(50000);
    Trickle src(data, 1000, 7);
    std::string tapped, got;
    size_t tappedAtCancel = 0;
    tasktest::MustFinishWithin(
        std::chrono::seconds(120), "the reader waits for bytes that do not come, or the ring's tasks do not end", [&] {
          ReadAhead r(
              src, kBlock, kDepth,
              [&tapped](const std::uint8_t* p, size_t n) { tapped.append(reinterpret_cast<const char*>(p), n); },
              waiting, [&src] { src.Stop(); });
          std::uint8_t buf[1500];
          while (got.size() < data.size()) {
            auto [n, err] = r.Read(buf, sizeof buf);
            if (err || n == 0) break;
            got.append(reinterpret_cast<char*>(buf), n);
          }
          r.Cancel();
          tappedAtCancel = tapped.size();
        });
    EXPECT_EQ(got, data);
    EXPECT_TRUE(src.stopped());
    EXPECT_EQ(tapped.size(), tappedAtCancel) << "the tap saw blocks after Cancel returned";
    EXPECT_EQ(tapped.size() % kBlock, 0u);
    EXPECT_GE(tapped.size(), (data.size() / kBlock - kDepth) * kBlock);
    EXPECT_EQ(tapped, data.substr(0, tapped.size()));
  }
}

// No thread to be had for one of the ring's tasks: reading fails with the system's error at once,
// and whatever task did start ends, so that the ring can be destroyed.
TEST(ReadAhead, FailsWhenATaskCannotStart) {
  struct Case {
    ReadAhead::Waiting waiting;
    int allowed;  // tasks that start before the system runs out
  };
  const Case cases[] = {
      {ReadAhead::Waiting::Sleep, 0}, {ReadAhead::Waiting::Spin, 0}, {ReadAhead::Waiting::Spin, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowed << " tasks allowed"
                                    << (c.waiting == ReadAhead::Waiting::Spin ? ", spinning" : ""));
    const std::string data = Pattern(10000);
    pulltest::ChunkReader src(data, 1000);
    tasktest::ThreadsRunOut out(c.allowed);
    auto tapped = std::make_shared<std::atomic<bool>>(false);
    auto r = std::make_shared<ReadAhead>(
        src, 1024, 2, [tapped](const std::uint8_t*, size_t) { *tapped = true; }, c.waiting);
    EXPECT_EQ(out.failed(), 1);
    auto [block, err] = r->Next();
    EXPECT_TRUE(block.empty());
    EXPECT_NE(err.Text().find("failed to start a thread"), std::string::npos) << err.Text();
    tasktest::MustFinishWithin(std::chrono::seconds(10), "a task that started does not end", [&r] { r.reset(); });
    EXPECT_FALSE(*tapped);
  }
}

}  // namespace
}  // namespace applier
