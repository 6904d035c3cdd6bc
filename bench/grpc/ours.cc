// Wendle's gRPC side as start-up builds it (the schemas registered, the pod registry with its
// device manager and WendleService on our gRPC server), serving on a unix socket. Benchmark only.
//   grpc_bench_ours SOCKET
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkg/logserver/logserver.h"
#include "protocols/schemas/schemas.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  schemas::Register();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string(argv[1]).copy(a.sun_path, sizeof a.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) return 1;
  auto [server, err] = logserver::LogServer::New([] {});
  err = server->GrpcServer()->Serve(fd::Fd(fd));
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}
