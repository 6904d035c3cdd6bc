// A reader that reads its source ahead on a task of its own, so that the stages before it
// (fetching, inflating) overlap with the work after it (parsing, writing files).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "pkg/image/applier/reader.h"

namespace applier {

class ReadAhead : public BlockReader {
 public:
  // Sees every block read ahead, once and in order.
  using Tap = std::function<void(const std::uint8_t*, size_t)>;

  // How the sides of the ring wait for each other.
  enum class Waiting {
    // The tap runs on whichever side would otherwise wait (the reading-ahead task when the ring
    // is full, the reader when it is empty), so that it costs no task and no wake-up of its own;
    // a side that waits sleeps at once. For machines with few CPUs.
    Sleep,
    // The tap runs on a task of its own (the reader still taps when it would wait), and the
    // filling task and the reader spin a little before they sleep: waking a sleeping task can
    // take longer than the ring's worth of work. For machines with a CPU to spare for every task.
    Spin,
  };

  // Keeps up to depth blocks of block bytes read ahead in a fixed ring of buffers. src must
  // outlive this reader. A tap, when given, sees each block before its buffer is reused. When a
  // task cannot be started, reading fails with that error. stop, when given, ends a read of src
  // that waits (it may be called more than once, from another task).
  ReadAhead(Reader& src, size_t block, size_t depth, Tap tap = nullptr, Waiting waiting = Waiting::Sleep,
            std::function<void()> stop = {});
  ~ReadAhead() override;  // stops and joins the tasks
  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override;
  // The rest of the current block, or the next one.
  errors::Result<std::span<const std::uint8_t>> Next() override;
  // Ends reading ahead; readers waiting for data get an error at once, and a read of the source
  // that waits is stopped (unless the source was read to its end). The tap has then seen a prefix
  // of the stream: whole blocks in order, each once, a short block only as the stream's end,
  // never a block still being filled. Once Cancel has returned it sees nothing more (Cancel waits
  // for a block being shown to it, so the tap must not call Cancel).
  void Cancel();
  // Once the source is read to its end: returns when the tap has seen everything.
  void FinishTap();

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    size_t len = 0;
  };
  void Run();
  void RunTap();
  // Waits for bytes of the reader's current block; where they end in it, or 0 at the end, the
  // failure or the cancel. A block still being filled is handed on in part when whole ones are
  // slow to come, so that bytes that arrived are not held back from the reader.
  size_t Current(std::unique_lock<std::mutex>& l);
  // The ring's blocks that a consumer (the reader or the tap) still holds.
  size_t Used() const { return filled_ - std::min(read_, tap_ ? tapped_ : read_); }
  size_t Half() const { return std::max<size_t>(ring_.size() / 2, 1); }
  // After a consumer advanced: wakes the filling task once half the ring is free.
  void Freed();
  // Shows the tap its next block if no other task does; false when there is none to show.
  bool TapOne(std::unique_lock<std::mutex>& l);
  bool OwnTapTask() const { return tap_ && waiting_ == Waiting::Spin; }
  // Whether the tap's task has half a ring to show, or nothing more to wait for.
  bool TapReady() const;
  void WakeTap();
  // In Spin mode, waits a little for ready() with the lock released in between; its result.
  template <class Ready>
  bool SpinFor(std::unique_lock<std::mutex>& l, Ready ready);

  Reader& src_;
  const size_t block_;
  Tap tap_;
  const Waiting waiting_;
  const std::function<void()> stop_source_;
  std::vector<Block> ring_;
  // Each side waits on its own condition and is woken only when it has half a ring of work (or
  // the stream ended): wake-ups cost more than copies here.
  std::mutex mu_;
  std::condition_variable space_, data_, tap_data_;
  bool fill_waits_ = false, read_waits_ = false, tap_waits_ = false;
  // Blocks filled, seen by the tap and given to the reader, counted from the start; block i
  // lives in ring_[i % depth].
  size_t filled_ = 0, tapped_ = 0, read_ = 0;
  // Bytes of block filled_ in place so far: published by the filling task without the lock, read
  // by the reader under it (the task only writes past them).
  std::atomic<size_t> partial_{0};
  bool tapping_ = false;  // a task shows the tap block tapped_
  std::condition_variable tap_idle_;  // tapping_ ended after a cancel
  size_t pos_ = 0;        // in the reader's current block (only the reader uses it)
  bool done_ = false;     // the source is exhausted or failed
  bool stop_ = false;     // the reader is going away
  errors::Error err_;
  std::thread task_;
  std::thread tap_task_;  // when OwnTapTask()
};

}  // namespace applier
