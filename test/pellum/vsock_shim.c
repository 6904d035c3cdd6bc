/* Test shim (LD_PRELOAD): vsock stream sockets become unix sockets named by port, so that a test
 * can reach a program's vsock listener on a machine where vsock connections to oneself do not
 * work. A vsock socket bound to port P is bound to "$VSOCK_SHIM_DIR/vsock-P.sock" instead. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/vm_sockets.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

int socket(int domain, int type, int protocol) {
  static int (*real_socket)(int, int, int);
  if (!real_socket) real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  if (domain == AF_VSOCK) return real_socket(AF_UNIX, type, 0);
  return real_socket(domain, type, protocol);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real_bind)(int, const struct sockaddr*, socklen_t);
  if (!real_bind) real_bind = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  if (addr && addr->sa_family == AF_VSOCK && len >= sizeof(struct sockaddr_vm)) {
    const char* dir = getenv("VSOCK_SHIM_DIR");
    struct sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    if (!dir || snprintf(un.sun_path, sizeof un.sun_path, "%s/vsock-%u.sock", dir,
                         ((const struct sockaddr_vm*)addr)->svm_port) >= (int)sizeof un.sun_path) {
      errno = EINVAL;
      return -1;
    }
    return real_bind(fd, (const struct sockaddr*)&un, sizeof un);
  }
  return real_bind(fd, addr, len);
}
