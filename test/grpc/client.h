// A real gRPC client for tests (python3-grpcio through grpc_call.py): unary calls with raw bytes.
#pragma once

#include <string>
#include <vector>

namespace grpctest {

struct CallResult {
  int code = -1;  // the gRPC status code
  std::string details;
  std::string answer;
};

struct CallOptions {
  int count = 1;         // calls sent at once on one connection
  double timeout = 0;    // seconds; 0: none
  long long size = -1;   // send this many zero bytes in place of the request
  double exitAfter = 0;  // end the client abruptly after this many seconds
  std::string exitOn{};  // end the client abruptly once this file exists
  // Seconds the server has to answer the connection. grpc's own 20 s is shorter than a sanitizer
  // build's server may take to be scheduled on a loaded machine; 0: grpc's.
  double connectTimeout = 120;
  // When set, one more call on the same channel once the others have ended; its result comes last.
  std::string thenMethod{};
  std::string thenRequest{};
};

// Calls `method` on the unix socket at `socketPath`; one result per call. A client that cannot
// run fails the calling test and yields no results.
std::vector<CallResult> Call(const std::string& socketPath, const std::string& method, const std::string& request,
                             const CallOptions& opts = {});

}  // namespace grpctest
