/* Test shim (LD_PRELOAD): vsock stream sockets become unix sockets named by port, so that a test
 * can reach a program's vsock listener on a machine where vsock connections to oneself do not
 * work. A vsock socket bound to port P is bound to "$VSOCK_SHIM_DIR/vsock-P.sock" instead, and, as
 * a vsock port is, released (the file removed) when the socket is closed.
 * VSOCK_SHIM_FAIL_ACCEPT="P:N" makes the first N accepts on port P's listeners fail with EINVAL.
 * VSOCK_SHIM_EMPTY_ACCEPT="P" makes every accept on the first listener of port P answer EAGAIN, as
 * a broken listener that stays readable does; later listeners of the port accept as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/vm_sockets.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* The sockets bound in place of vsock ports: fd + 1 (0: free slot), port and path. */
#define MAX_BOUND 64
static struct {
  int fd;
  unsigned port;
  int first; /* the first socket bound to its port */
  char path[sizeof(((struct sockaddr_un*)0)->sun_path)];
} bound[MAX_BOUND];

/* Ports bound so far, each once. */
static unsigned seen[MAX_BOUND];
static int seen_count;
static pthread_mutex_t seen_mu = PTHREAD_MUTEX_INITIALIZER;

static int first_bind(unsigned port) {
  int first = 1;
  pthread_mutex_lock(&seen_mu);
  for (int i = 0; i < seen_count && first; i++) first = seen[i] != port;
  if (first && seen_count < MAX_BOUND) seen[seen_count++] = port;
  pthread_mutex_unlock(&seen_mu);
  return first;
}

static void remember(int fd, unsigned port, const char* path) {
  for (int i = 0; i < MAX_BOUND; i++) {
    int free_slot = 0;
    if (__atomic_compare_exchange_n(&bound[i].fd, &free_slot, -1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      bound[i].port = port;
      bound[i].first = first_bind(port);
      strncpy(bound[i].path, path, sizeof bound[i].path - 1);
      __atomic_store_n(&bound[i].fd, fd + 1, __ATOMIC_RELEASE);
      return;
    }
  }
}

static void forget(int fd) {
  for (int i = 0; i < MAX_BOUND; i++) {
    int want = fd + 1;
    if (__atomic_compare_exchange_n(&bound[i].fd, &want, -1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      unlink(bound[i].path);
      __atomic_store_n(&bound[i].fd, 0, __ATOMIC_RELEASE);
    }
  }
}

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
    int rc = real_bind(fd, (const struct sockaddr*)&un, sizeof un);
    if (rc == 0) remember(fd, ((const struct sockaddr_vm*)addr)->svm_port, un.sun_path);
    return rc;
  }
  return real_bind(fd, addr, len);
}

int close(int fd) {
  static int (*real_close)(int);
  if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  forget(fd);
  return real_close(fd);
}

/* Whether this accept on fd is to fail. */
static int fail_accept(int fd) {
  const char* spec = getenv("VSOCK_SHIM_FAIL_ACCEPT");
  unsigned port;
  int count;
  static int failed;
  if (!spec || sscanf(spec, "%u:%d", &port, &count) != 2) return 0;
  for (int i = 0; i < MAX_BOUND; i++) {
    if (bound[i].port == port && __atomic_load_n(&bound[i].fd, __ATOMIC_ACQUIRE) == fd + 1) {
      if (__atomic_fetch_add(&failed, 1, __ATOMIC_ACQ_REL) >= count) return 0;
      errno = EINVAL;
      return 1;
    }
  }
  return 0;
}

/* Whether this accept on fd is to find nothing. */
static int empty_accept(int fd) {
  const char* spec = getenv("VSOCK_SHIM_EMPTY_ACCEPT");
  unsigned port;
  if (!spec || sscanf(spec, "%u", &port) != 1) return 0;
  for (int i = 0; i < MAX_BOUND; i++) {
    if (__atomic_load_n(&bound[i].fd, __ATOMIC_ACQUIRE) == fd + 1 && bound[i].port == port && bound[i].first) {
      errno = EAGAIN;
      return 1;
    }
  }
  return 0;
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  static int (*real_accept)(int, struct sockaddr*, socklen_t*);
  if (!real_accept) real_accept = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  if (fail_accept(fd)) return -1;
  return real_accept(fd, addr, len);
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  static int (*real_accept4)(int, struct sockaddr*, socklen_t*, int);
  if (!real_accept4) real_accept4 = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  if (fail_accept(fd) || empty_accept(fd)) return -1;
  return real_accept4(fd, addr, len, flags);
}
