/*
 * Creates listening stream sockets for vsock and unix addresses, with ListenOn doing the socket,
 * bind and listen steps for both.
 */
#include "pkg/listener/listener.h"

#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace listener {
namespace {

errors::Result<fd::Fd> ListenOn(int family, const sockaddr* addr, socklen_t len, int backlog) {
  fd::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return {fd::Fd(), errors::Errno(errno)};
  // errno is read into the result before the local fd is destroyed, so cleanup cannot change it.
  if (::bind(fd.get(), addr, len) != 0 || ::listen(fd.get(), backlog) != 0) return {fd::Fd(), errors::Errno(errno)};
  return {std::move(fd), {}};
}

}  // namespace

errors::Result<fd::Fd> Vsock(unsigned port, int backlog) {
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = VMADDR_CID_ANY;
  addr.svm_port = port;
  return ListenOn(AF_VSOCK, reinterpret_cast<sockaddr*>(&addr), sizeof addr, backlog);
}

// An existing file at path makes bind fail with EADDRINUSE.
errors::Result<fd::Fd> Unix(const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit too, and the zeroed addr supplies it.
  if (path.size() >= sizeof addr.sun_path) return {fd::Fd(), errors::Errno(ENAMETOOLONG)};
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return ListenOn(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, backlog);
}

}  // namespace listener
