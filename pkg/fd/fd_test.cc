/*
 * Checks that Close reports the kernel's error yet leaves the Fd empty, and that it really closes
 * the descriptor, as seen from a pipe's other end.
 */
#include "pkg/fd/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace fd {
namespace {

TEST(Fd, CloseReportsTheFailureAndLeavesTheFdEmpty) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  Fd f(raw);
  ASSERT_EQ(::close(raw), 0);  // someone else closed it: close must fail with EBADF
  errors::Error err = f.Close();
  EXPECT_EQ(errors::ErrnoOf(err), EBADF) << err.Text();
  EXPECT_FALSE(f.ok());
  // An Error converts to true when it holds a failure, so false here means success.
  EXPECT_FALSE(f.Close()) << "an empty Fd closes without error";
}

TEST(Fd, CloseClosesTheDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  EXPECT_FALSE(w.Close());
  char c;
  EXPECT_EQ(::read(r.get(), &c, 1), 0) << "the write end is closed: the reader sees end of file";
}

}  // namespace
}  // namespace fd
