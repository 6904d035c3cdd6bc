// A reader that reads its source ahead on a task of its own, so that the stages before it
// (fetching, inflating, hashing) overlap with the work after it (parsing, writing files).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/image/applier/reader.h"

namespace applier {

class ReadAhead : public Reader {
 public:
  // Keeps up to depth blocks of block bytes read ahead. src must outlive this reader. When its
  // task cannot be started, reading fails with that error.
  ReadAhead(Reader& src, size_t block, size_t depth);
  ~ReadAhead() override;  // stops and joins the task
  std::pair<size_t, errors::Error> Read(std::uint8_t* buf, size_t n) override;
  // Ends reading ahead; readers waiting for data get an error at once.
  void Cancel();

 private:
  struct Block {
    std::vector<std::uint8_t> data;
    size_t pos = 0;
  };
  void Run();

  Reader& src_;
  const size_t block_, depth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> full_;
  std::vector<std::vector<std::uint8_t>> free_;
  bool done_ = false;     // the source is exhausted or failed
  bool stop_ = false;     // the reader is going away
  errors::Error err_;
  std::thread task_;
};

}  // namespace applier
