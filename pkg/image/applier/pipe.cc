#include "pkg/image/applier/pipe.h"

#include <algorithm>
#include <cstring>

#include "pkg/task/task.h"

namespace applier {

ReadAhead::ReadAhead(Reader& src, size_t block, size_t depth) : src_(src), block_(block), depth_(depth) {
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
  cv_.notify_all();
}

void ReadAhead::Run() {
  while (true) {
    std::vector<std::uint8_t> buf;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || full_.size() < depth_; });
      if (stop_) return;
      if (!free_.empty()) {
        buf = std::move(free_.back());
        free_.pop_back();
      }
    }
    buf.resize(block_);
    auto [n, err] = ReadFull(src_, buf.data(), buf.size());
    buf.resize(n);
    std::lock_guard<std::mutex> l(mu_);
    if (n > 0) full_.push_back(Block{std::move(buf), 0});
    if (err || n < block_) {
      err_ = err;
      done_ = true;
    }
    cv_.notify_all();
    if (done_) return;
  }
}

std::pair<size_t, errors::Error> ReadAhead::Read(std::uint8_t* buf, size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !full_.empty() || done_ || stop_; });
  if (full_.empty()) return {0, stop_ && !done_ ? errors::New("read canceled") : err_};
  Block& b = full_.front();
  size_t k = std::min(n, b.data.size() - b.pos);
  std::memcpy(buf, b.data.data() + b.pos, k);
  b.pos += k;
  if (b.pos == b.data.size()) {
    free_.push_back(std::move(b.data));
    full_.pop_front();
    cv_.notify_all();
  }
  return {k, {}};
}

}  // namespace applier
