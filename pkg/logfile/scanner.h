// Cutting a byte stream into tokens (lines) with a bounded buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/stream/stream.h"

namespace logfile {

// "token too long": a token did not fit in the scanner's largest buffer.
extern const errors::Error ErrTooLong;

// The longest token (line, line feed included) that a pass or a write takes: 64 KiB.
constexpr std::size_t kMaxLineSize = 64 * 1024;

// A split operation: given the buffered data and whether the input has ended, the number of bytes
// to consume and the token found (empty: none yet, ask for more input).
using SplitFunc = std::pair<std::size_t, std::string_view> (*)(std::string_view data, bool atEOF);

// Everything up to and including the next line feed; without one, asks for more input, even at
// the end of the input (a rest without line feed is never a token).
std::pair<std::size_t, std::string_view> ScanLines(std::string_view data, bool atEOF);
// As ScanLines, but at the end of the input a non-empty rest is one last token.
std::pair<std::size_t, std::string_view> scanLinesPartial(std::string_view data, bool atEOF);

// Cuts the input of a stream::Reader, which ends where a read gives 0 bytes and no error. A source
// with nothing to give yet must wait or fail: an empty read ends the scan.
class Scanner {
 public:
  // The reader must outlive the scanner.
  Scanner(stream::Reader& in, SplitFunc split, std::size_t maxTokenSize = kMaxLineSize);
  // Advances to the next token; false at the end of the input or on an error.
  bool Scan();
  // The current token; valid until the next Scan.
  std::string_view Token() const { return token_; }
  // The error that ended the scan; none at the end of the input.
  errors::Error Err() const { return err_; }

 private:
  bool Fill();
  bool stopped() const { return ended_ || err_; }

  stream::Reader& in_;
  SplitFunc split_;
  std::size_t max_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, start_ = 0, end_ = 0;
  bool fullRead_ = false;
  bool ended_ = false;  // the input has ended
  std::string_view token_;
  errors::Error err_;
};

}  // namespace logfile
