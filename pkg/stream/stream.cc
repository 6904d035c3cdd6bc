/*
 * Gathers short reads into full results, from a Reader into a caller's buffer and from a file into
 * a string.
 */
#include "pkg/stream/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/errors/errorf.h"
#include "pkg/fd/fd.h"

namespace stream {

errors::Result<std::size_t> ReadFull(Reader& r, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto [k, err] = r.Read(buf + got, n - got);
    // The count is added before the error is looked at, so bytes delivered together with a failure
    // are still reported.
    got += k;
    if (err) return {got, err};
    // A count of 0 is the end of the stream; without this the loop would spin forever.
    if (k == 0) break;
  }
  return {got, {}};
}

errors::Result<std::string> ReadFile(const std::string& path) {
  fd::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return {{}, errors::Errorf("open %s: %w", path, errors::Errno(errno))};
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t k = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before it took any data, so it is simply repeated.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return {{}, errors::Errorf("read %s: %w", path, errors::Errno(errno))};
    if (k == 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return {std::move(out), {}};
}

}  // namespace stream
