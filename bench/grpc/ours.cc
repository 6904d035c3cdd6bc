// Our gRPC server answering RemovePod of wendle.WendleService with status Unknown and the text of
// an unknown pod, on a unix socket. Benchmark only.
//   grpc_bench_ours SOCKET
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkg/grpcserver/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string(argv[1]).copy(a.sun_path, sizeof a.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) return 1;
  grpcserver::Server server;
  auto fail = [](const grpcserver::CallContext&, std::string_view) {
    return std::make_pair(std::string(), errors::New("failed to unmount disk for pod nope: Unmount failed: "
                                                     "/mnt/volumes/nope not mounted"));
  };
  server.RegisterService({"wendle.WendleService", {{"RemovePod", fail}}, "protocols/wendle/wendle.proto"});
  errors::Error err = server.Serve(fd);
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}
