#include "pkg/image/applier/internal/pipe.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "pkg/task/task.h"

namespace applier {
namespace {

// How long a waiting side spins before it sleeps: longer than a sleeping task takes to wake in a
// virtual machine, short against a layer.
constexpr auto kSpin = std::chrono::microseconds(200);

// How long a reader waits for whole blocks before it takes what has arrived of the next one: far
// longer than a block takes from a source that keeps up, short against a person waiting.
constexpr auto kPartialAfter = std::chrono::milliseconds(10);

// Tells the CPU that this is a spin loop (it saves power and leaves the core to its sibling).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

ReadAhead::ReadAhead(Reader& src, size_t block, size_t depth, Tap tap, Waiting waiting, std::function<void()> stop)
    : src_(src),
      block_(block),
      tap_(std::move(tap)),
      waiting_(waiting),
      stop_source_(std::move(stop)),
      ring_(std::max<size_t>(depth, 1)) {
  for (auto& b : ring_) b.data = std::make_unique<std::uint8_t[]>(block_);
  if (OwnTapTask()) {
    auto [t, err] = task::Start([this] { RunTap(); });
    if (err) {
      // Reading then fails with the error, like a source that failed at once.
      err_ = err;
      done_ = true;
      return;
    }
    tap_task_ = std::move(t);
  }
  auto [t, err] = task::Start([this] { Run(); });
  if (err) {
    {
      std::lock_guard<std::mutex> l(mu_);
      err_ = err;
      done_ = true;
      WakeTap();
    }
    return;
  }
  task_ = std::move(t);
}

ReadAhead::~ReadAhead() {
  Cancel();
  if (task_.joinable()) task_.join();
  if (tap_task_.joinable()) tap_task_.join();
}

template <class Ready>
bool ReadAhead::SpinFor(std::unique_lock<std::mutex>& l, Ready ready) {
  if (waiting_ != Waiting::Spin) return ready();
  const auto end = std::chrono::steady_clock::now() + kSpin;
  while (!ready()) {
    l.unlock();
    for (int i = 0; i < 16; ++i) CpuRelax();
    l.lock();
    if (std::chrono::steady_clock::now() > end) return ready();
  }
  return true;
}

void ReadAhead::Cancel() {
  bool stopSource;
  {
    std::unique_lock<std::mutex> l(mu_);
    stop_ = true;  // no block is shown to the tap from here on
    stopSource = stop_source_ && !done_ && task_.joinable();
    space_.notify_all();
    data_.notify_all();
    tap_data_.notify_all();
    tap_idle_.wait(l, [&] { return !tapping_; });
  }
  // The filling task may wait in a read of the source; joining it would wait as long.
  if (stopSource) stop_source_();
}

void ReadAhead::Freed() {
  if (fill_waits_ && ring_.size() - Used() >= Half()) {
    fill_waits_ = false;
    space_.notify_one();
  }
}

bool ReadAhead::TapOne(std::unique_lock<std::mutex>& l) {
  if (!tap_ || stop_ || tapping_ || tapped_ == filled_) return false;
  tapping_ = true;
  const Block& b = ring_[tapped_ % ring_.size()];
  l.unlock();
  tap_(b.data.get(), b.len);
  l.lock();
  tapping_ = false;
  if (stop_) tap_idle_.notify_all();
  ++tapped_;
  Freed();
  WakeTap();
  return true;
}

bool ReadAhead::TapReady() const {
  if (tapping_) return false;  // the reader taps; it wakes the task when it is done
  return done_ || filled_ - tapped_ >= Half();
}

void ReadAhead::WakeTap() {
  if (tap_waits_ && TapReady()) {
    tap_waits_ = false;
    tap_data_.notify_one();
  }
}

void ReadAhead::RunTap() {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    while (TapOne(l)) {
    }
    if (stop_ || (done_ && tapped_ == filled_ && !tapping_)) return;
    // No spinning here: a hash that waits is ahead of the inflater, and woken for half a ring it
    // has slack to spare (spinning measured no faster).
    while (!stop_ && !TapReady()) {
      tap_waits_ = true;
      tap_data_.wait(l);
    }
    tap_waits_ = false;
  }
}

void ReadAhead::Run() {
  while (true) {
    Block* b;
    {
      std::unique_lock<std::mutex> l(mu_);
      while (!stop_ && Used() == ring_.size()) {
        if (!OwnTapTask() && TapOne(l)) continue;
        if (SpinFor(l, [&] { return stop_ || Used() < ring_.size(); })) continue;
        fill_waits_ = true;
        space_.wait(l);
      }
      fill_waits_ = false;
      if (stop_) return;
      b = &ring_[filled_ % ring_.size()];  // free: both consumers are past it
    }
    size_t n = 0;
    errors::Error err;
    while (n < block_) {
      auto [k, rerr] = src_.Read(b->data.get() + n, block_ - n);
      n += k;
      if (rerr || k == 0) {
        err = rerr;
        break;
      }
      partial_.store(n, std::memory_order_release);
    }
    std::lock_guard<std::mutex> l(mu_);
    partial_.store(0, std::memory_order_relaxed);
    b->len = n;
    if (n > 0) ++filled_;
    if (err || n < block_) {
      err_ = err;
      done_ = true;
    }
    if (read_waits_ && (done_ || filled_ - read_ >= Half())) {
      read_waits_ = false;
      data_.notify_one();
    }
    WakeTap();
    if (done_) return;
  }
}

void ReadAhead::FinishTap() {
  if (task_.joinable()) task_.join();  // it ends with the source
  {
    std::unique_lock<std::mutex> l(mu_);
    while (TapOne(l)) {
    }
  }
  if (tap_task_.joinable()) tap_task_.join();  // it ends once everything is tapped
}

size_t ReadAhead::Current(std::unique_lock<std::mutex>& l) {
  while (true) {
    if (read_ < filled_) {
      const size_t len = ring_[read_ % ring_.size()].len;
      if (pos_ < len) break;
      ++read_;  // the reader is done with its block
      pos_ = 0;
      Freed();
      continue;
    }
    if (done_ || stop_) break;
    if (TapOne(l)) continue;
    if (SpinFor(l, [&] { return read_ < filled_ || done_ || stop_; })) continue;
    read_waits_ = true;
    if (data_.wait_for(l, kPartialAfter) == std::cv_status::timeout && read_ == filled_ && !stop_) {
      const size_t part = partial_.load(std::memory_order_acquire);
      if (part > pos_) {
        read_waits_ = false;
        return part;
      }
    }
  }
  read_waits_ = false;
  return read_ < filled_ ? ring_[read_ % ring_.size()].len : 0;
}

errors::Result<size_t> ReadAhead::Read(std::uint8_t* buf, size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  size_t end = Current(l);
  if (end == 0) return {0, stop_ && !done_ ? errors::New("read canceled") : err_};
  // The block stays the reader's until it is released (at a later call): copy without the lock.
  size_t k = std::min(n, end - pos_);
  const std::uint8_t* p = ring_[read_ % ring_.size()].data.get() + pos_;
  pos_ += k;
  l.unlock();
  std::memcpy(buf, p, k);
  return {k, {}};
}

errors::Result<std::span<const std::uint8_t>> ReadAhead::Next() {
  std::unique_lock<std::mutex> l(mu_);
  size_t end = Current(l);
  if (end == 0) return {{}, stop_ && !done_ ? errors::New("read canceled") : err_};
  std::span<const std::uint8_t> out(ring_[read_ % ring_.size()].data.get() + pos_, end - pos_);
  pos_ = end;  // released at a later call
  return {out, {}};
}

}  // namespace applier
