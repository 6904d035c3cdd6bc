#include "pkg/image/registryclient/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace registryclient {

Cancellation::Cancellation() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Cancellation::Cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // Never read: the descriptor stays readable, so every later poll on it returns at once.
  const std::uint64_t one = 1;
  if (fd_.ok()) (void)!write(fd_.get(), &one, sizeof one);
}

}  // namespace registryclient
