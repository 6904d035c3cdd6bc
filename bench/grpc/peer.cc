// The comparison servers, on a unix socket, answering every RemovePod with status Unknown and a
// fixed text: libgrpc++'s callback API with a generic service ("callback"), or its default
// synchronous server with the generated service ("sync"). Benchmark only.
//   bench_grpc_peer callback|sync SOCKET
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

#include "removepod.grpc.pb.h"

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

class CallbackService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override { return new Reactor; }
};

class SyncService final : public wendle::WendleService::Service {
  grpc::Status RemovePod(grpc::ServerContext*, const wendle::RemovePodRequest*, wendle::RemovePodResponse*) override {
    return grpc::Status(grpc::StatusCode::UNKNOWN, kText);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "callback" && mode != "sync") {
    std::fprintf(stderr, "usage: %s callback|sync SOCKET\n", argv[0]);
    return 2;
  }
  CallbackService callback;
  SyncService sync;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[2], grpc::InsecureServerCredentials());
  if (mode == "callback") {
    builder.RegisterCallbackGenericService(&callback);
  } else {
    builder.RegisterService(&sync);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  server->Wait();
}
