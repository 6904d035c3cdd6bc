#include "pkg/image/applier/pipe.h"

#include <algorithm>
#include <cstring>

#include "pkg/task/task.h"

namespace applier {

ReadAhead::ReadAhead(Reader& src, size_t block, size_t depth, Tap tap)
    : src_(src), block_(block), tap_(std::move(tap)), ring_(std::max<size_t>(depth, 1)) {
  for (auto& b : ring_) b.data = std::make_unique<std::uint8_t[]>(block_);
  auto [t, err] = task::Start([this] { Run(); });
  if (err) {
    // Reading then fails with the error, like a source that failed at once.
    err_ = err;
    done_ = true;
    return;
  }
  task_ = std::move(t);
}

ReadAhead::~ReadAhead() {
  Cancel();
  if (task_.joinable()) task_.join();
}

void ReadAhead::Cancel() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  space_.notify_all();
  data_.notify_all();
}

void ReadAhead::Freed() {
  if (fill_waits_ && ring_.size() - Used() >= Half()) {
    fill_waits_ = false;
    space_.notify_one();
  }
}

bool ReadAhead::TapOne(std::unique_lock<std::mutex>& l) {
  if (!tap_ || tapping_ || tapped_ == filled_) return false;
  tapping_ = true;
  const Block& b = ring_[tapped_ % ring_.size()];
  l.unlock();
  tap_(b.data.get(), b.len);
  l.lock();
  tapping_ = false;
  ++tapped_;
  Freed();
  return true;
}

void ReadAhead::Run() {
  while (true) {
    Block* b;
    {
      std::unique_lock<std::mutex> l(mu_);
      while (!stop_ && Used() == ring_.size()) {
        if (TapOne(l)) continue;
        fill_waits_ = true;
        space_.wait(l);
      }
      fill_waits_ = false;
      if (stop_) return;
      b = &ring_[filled_ % ring_.size()];  // free: both consumers are past it
    }
    auto [n, err] = ReadFull(src_, b->data.get(), block_);
    std::lock_guard<std::mutex> l(mu_);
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
    if (done_) return;
  }
}

void ReadAhead::FinishTap() {
  if (task_.joinable()) task_.join();  // it ends with the source; then no other task taps
  std::unique_lock<std::mutex> l(mu_);
  while (TapOne(l)) {
  }
}

bool ReadAhead::Current(std::unique_lock<std::mutex>& l) {
  if (read_ < filled_ && pos_ == ring_[read_ % ring_.size()].len) {
    ++read_;  // the reader is done with its block
    pos_ = 0;
    Freed();
  }
  while (read_ == filled_ && !done_ && !stop_) {
    if (TapOne(l)) continue;
    read_waits_ = true;
    data_.wait(l);
  }
  read_waits_ = false;
  return read_ < filled_;
}

std::pair<size_t, errors::Error> ReadAhead::Read(std::uint8_t* buf, size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  if (!Current(l)) return {0, stop_ && !done_ ? errors::New("read canceled") : err_};
  // The block stays the reader's until it is released (at a later call): copy without the lock.
  const Block& b = ring_[read_ % ring_.size()];
  size_t k = std::min(n, b.len - pos_);
  const std::uint8_t* p = b.data.get() + pos_;
  pos_ += k;
  l.unlock();
  std::memcpy(buf, p, k);
  return {k, {}};
}

std::pair<std::span<const std::uint8_t>, errors::Error> ReadAhead::Next() {
  std::unique_lock<std::mutex> l(mu_);
  if (!Current(l)) return {{}, stop_ && !done_ ? errors::New("read canceled") : err_};
  const Block& b = ring_[read_ % ring_.size()];
  std::span<const std::uint8_t> out(b.data.get() + pos_, b.len - pos_);
  pos_ = b.len;  // released at the next call
  return {out, {}};
}

}  // namespace applier
