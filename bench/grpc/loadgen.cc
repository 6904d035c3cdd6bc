// Closed-loop unary gRPC load: CONNS channels (connections of their own), each with STREAMS
// callers that call one method with one request (given in hex, or as @FILE holding its bytes) one
// call after the other for a fixed time, so that each connection has STREAMS calls in flight.
// Every answer must carry the expected status code. Prints the completed calls per second.
//   bench_grpc_loadgen SOCKET METHOD REQUEST CONNS STREAMS SECONDS CODE
//
// The client is kept as light as the library allows, so that the servers rather than the client
// bound the rates: each connection has a completion queue of its own, drained by a few threads
// that start a caller's next call as soon as its answer is there, and the library polls with its
// "poll" engine, where each thread waits on its own queue's socket; under the default engine every
// queue's thread shares one epoll set and takes turns, which halves the rate of 64 connections.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Threads draining one connection's queue, at most: more of them contend for the queue (8 gave
// fewer calls per second than 4 with 64 calls in flight on one connection).
constexpr int kThreadsPerQueue = 4;

struct Caller {
  grpc::GenericStub* stub = nullptr;
  grpc::CompletionQueue* cq = nullptr;
  grpc::ByteBuffer request, answer;
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call;
  grpc::Status status;
};

void Start(Caller& c, const std::string& method) {
  c.ctx = std::make_unique<grpc::ClientContext>();
  c.answer.Clear();
  c.call = c.stub->PrepareUnaryCall(c.ctx.get(), method, c.request, c.cq);
  c.call->StartCall();
  c.call->Finish(&c.answer, &c.status, &c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s SOCKET METHOD REQUEST CONNS STREAMS SECONDS CODE\n", argv[0]);
    return 2;
  }
  ::setenv("GRPC_POLL_STRATEGY", "poll", 1);  // read when the library starts, with the first channel
  std::string target = std::string("unix:") + argv[1], method = argv[2], hex = argv[3], body;
  if (hex.starts_with("@")) {
    std::ifstream in(hex.substr(1), std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  int conns = std::atoi(argv[4]), streams = std::atoi(argv[5]);
  double seconds = std::atof(argv[6]);
  int want = std::atoi(argv[7]);
  if (conns < 1 || streams < 1 || seconds <= 0) {
    std::fprintf(stderr, "CONNS and STREAMS must be at least 1, SECONDS above 0\n");
    return 2;
  }
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  for (int i = 0; i < conns; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", i);  // a connection of its own
    stubs.push_back(std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
    queues.push_back(std::make_unique<grpc::CompletionQueue>());
  }
  std::atomic<long> done{0}, wrong{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::latch finished(static_cast<std::ptrdiff_t>(conns) * streams);  // callers past the deadline
  grpc::Slice slice(body);
  std::vector<Caller> callers(static_cast<std::size_t>(conns) * streams);
  for (std::size_t i = 0; i < callers.size(); ++i) {
    callers[i].stub = stubs[i / streams].get();
    callers[i].cq = queues[i / streams].get();
    callers[i].request = grpc::ByteBuffer(&slice, 1);
    Start(callers[i], method);
  }
  std::vector<std::thread> threads;
  for (auto& q : queues) {
    for (int k = 0; k < std::min(streams, kThreadsPerQueue); ++k) {
      threads.emplace_back([&, cq = q.get()] {
        void* tag;
        bool ok;
        while (cq->Next(&tag, &ok)) {
          Caller& c = *static_cast<Caller*>(tag);
          if (c.status.error_code() != want) ++wrong;
          ++done;
          if (std::chrono::steady_clock::now() < deadline) {
            Start(c, method);
          } else {
            finished.count_down();
          }
        }
      });
    }
  }
  finished.wait();
  for (auto& q : queues) q->Shutdown();
  for (auto& t : threads) t.join();
  if (wrong) {
    std::fprintf(stderr, "%ld calls answered with another status\n", wrong.load());
    return 1;
  }
  std::printf("%.0f\n", done / seconds);
}
