#include "pkg/logfile/scanner.h"

#include <algorithm>
#include <cstring>

namespace logfile {

const errors::Error ErrTooLong = errors::New("token too long");

namespace {
constexpr std::size_t kStartSize = 4096;
}  // namespace

std::pair<std::size_t, std::string_view> ScanLines(std::string_view data, bool) {
  const void* nl = std::memchr(data.data(), '\n', data.size());
  if (!nl) return {0, {}};
  std::size_t n = static_cast<const char*>(nl) - data.data() + 1;
  return {n, data.substr(0, n)};
}

std::pair<std::size_t, std::string_view> scanLinesPartial(std::string_view data, bool atEOF) {
  auto r = ScanLines(data, atEOF);
  if (r.first == 0 && atEOF && !data.empty()) return {data.size(), data};
  return r;
}

Scanner::Scanner(stream::Reader& in, SplitFunc split, std::size_t maxTokenSize)
    : in_(in), split_(split), max_(maxTokenSize) {}

bool Scanner::Scan() {
  for (;;) {
    if (end_ > start_ || stopped()) {
      auto [adv, tok] = split_(std::string_view(buf_.get() + start_, end_ - start_), stopped());
      start_ += adv;
      if (!tok.empty()) {
        token_ = tok;
        return true;
      }
    }
    token_ = {};
    if (stopped()) {
      start_ = end_ = 0;
      return false;
    }
    if (!Fill()) {
      token_ = {};
      return false;
    }
  }
}

// Makes room and reads once; false when the scan ends at once (a token too long).
bool Scanner::Fill() {
  if (start_ > 0 && (end_ == cap_ || start_ > cap_ / 2)) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  bool full = end_ == cap_;
  if (full && cap_ >= max_) {
    // The buffer is full and holds no token: only the end of the input can still make one.
    std::uint8_t probe;
    auto [n, err] = in_.Read(&probe, 1);
    if (n == 0 && !err) {
      ended_ = true;
      return true;
    }
    err_ = ErrTooLong;
    return false;
  }
  // Grow when the buffer is full, and also while reads keep filling it, so that long streams are
  // read in larger pieces; the token limit bounds the buffer either way.
  if ((full || fullRead_) && cap_ < max_) {
    std::size_t size = std::min(std::max(cap_ * 2, kStartSize), max_);
    std::unique_ptr<char[]> bigger(new char[size]);
    if (end_ > start_) std::memcpy(bigger.get(), buf_.get() + start_, end_ - start_);
    buf_ = std::move(bigger);
    end_ -= start_;
    start_ = 0;
    cap_ = size;
  }
  std::size_t want = cap_ - end_;
  auto [n, err] = in_.Read(reinterpret_cast<std::uint8_t*>(buf_.get() + end_), want);
  end_ += n;
  fullRead_ = n == want;
  if (err) {
    err_ = err;
  } else if (n == 0) {
    ended_ = true;
  }
  return true;
}

}  // namespace logfile
