#include "pkg/listener/listener.h"

#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace listener {
namespace {

errors::Result<int> ListenOn(int family, const sockaddr* addr, socklen_t len, int backlog) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errors::Errno(errno)};
  if (::bind(fd, addr, len) != 0 || ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, errors::Errno(e)};
  }
  return {fd, {}};
}

}  // namespace

errors::Result<int> Vsock(unsigned port, int backlog) {
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = VMADDR_CID_ANY;
  addr.svm_port = port;
  return ListenOn(AF_VSOCK, reinterpret_cast<sockaddr*>(&addr), sizeof addr, backlog);
}

errors::Result<int> Unix(const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return {-1, errors::Errno(ENAMETOOLONG)};
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return ListenOn(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, backlog);
}

}  // namespace listener
