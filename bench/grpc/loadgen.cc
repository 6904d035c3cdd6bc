// Closed-loop unary gRPC load: CONNS channels (connections of their own), each with STREAMS
// clients that call one method with one request (given in hex, or as @FILE holding its bytes) one
// call after the other for a fixed time, so that each connection has STREAMS calls in flight.
// Every answer must carry the expected status code. Prints the completed calls per second.
//   bench_grpc_loadgen SOCKET METHOD REQUEST CONNS STREAMS SECONDS CODE
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s SOCKET METHOD REQUEST CONNS STREAMS SECONDS CODE\n", argv[0]);
    return 2;
  }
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
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < conns; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", i);  // a connection of its own
    channels.push_back(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }
  std::atomic<long> done{0}, wrong{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns * streams; ++i) {
    threads.emplace_back([&, i] {
      grpc::GenericStub stub(channels[i / streams]);
      grpc::Slice slice(body);
      grpc::ByteBuffer request(&slice, 1);
      while (std::chrono::steady_clock::now() < deadline) {
        grpc::ClientContext ctx;
        grpc::ByteBuffer answer;
        std::mutex mu;
        std::condition_variable cv;
        bool finished = false;
        grpc::Status status;
        stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &answer, [&](grpc::Status s) {
          std::lock_guard<std::mutex> l(mu);
          status = s;
          finished = true;
          cv.notify_one();
        });
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return finished; });
        if (status.error_code() != want) ++wrong;
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (wrong) {
    std::fprintf(stderr, "%ld calls answered with another status\n", wrong.load());
    return 1;
  }
  std::printf("%.0f\n", done / seconds);
}
