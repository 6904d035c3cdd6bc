// The comparison server: libgrpc++ with a generic service that answers every call with status
// Unknown and a fixed text, on a unix socket. Benchmark only.
//   grpc_bench_baseline SOCKET
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

namespace {

const char* kText = "failed to unmount disk for pod nope: Unmount failed: /mnt/volumes/nope not mounted";

class Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor() { StartRead(&request_); }
  void OnReadDone(bool) override { Finish(grpc::Status(grpc::StatusCode::UNKNOWN, kText)); }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer request_;
};

class Service : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override { return new Reactor; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  Service service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  server->Wait();
}
