/*
 * Runs a Python gRPC client as a child process and turns what it prints into results. Call builds
 * the argument list from the options, waits for the child and parses one line per call: the status
 * code, then the details and the answer in hex. Problems are recorded as failures of the running
 * test, and the caller gets an empty list.
 */
#include "test/grpc/client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/strfmt/strfmt.h"
#include "pkg/subprocess/subprocess.h"

namespace grpctest {
namespace {

// A lone "-" stands for an empty string: the fields are split at white space, where an empty one
// would vanish.
std::string Unhex(const std::string& h) {
  if (h == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::vector<CallResult> Call(const std::string& socketPath, const std::string& method, const std::string& request,
                             const CallOptions& opts) {
  std::vector<std::string> argv = {"/usr/bin/python3", GRPC_CALL_SCRIPT, "unix:" + socketPath, method, strfmt::Format("%x", request),
                                   "--count", std::to_string(opts.count)};
  if (opts.timeout > 0) argv.insert(argv.end(), {"--timeout", std::to_string(opts.timeout)});
  // Zero is a real size here, so only a negative value leaves the option out.
  if (opts.size >= 0) argv.insert(argv.end(), {"--size", std::to_string(opts.size)});
  if (opts.exitAfter > 0) argv.insert(argv.end(), {"--exit-after", std::to_string(opts.exitAfter)});
  if (!opts.exitOn.empty()) argv.insert(argv.end(), {"--exit-on", opts.exitOn});
  if (opts.connectTimeout > 0) argv.insert(argv.end(), {"--connect-timeout", std::to_string(opts.connectTimeout)});
  if (!opts.thenMethod.empty())
    argv.insert(argv.end(), {"--then", opts.thenMethod, strfmt::Format("%x", opts.thenRequest)});
  // When the client is told to end abruptly, only its standard output is captured.
  auto [out, err] = subprocess::Run(
      argv, opts.exitAfter > 0 || !opts.exitOn.empty() ? subprocess::Capture::Stdout : subprocess::Capture::Combined);
  std::vector<CallResult> results;
  if (err) {
    ADD_FAILURE() << "grpc client: " << err.Text() << "\n" << out;
    return results;
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // grpcio's own log lines ("E1217 05:39:32... thread_pool.cc...") may come between ours.
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    std::istringstream f(line);
    CallResult r;
    std::string details, answer;
    // One malformed line drops the results gathered so far as well, so a caller does not mistake a
    // part for the whole.
    if (!(f >> r.code >> details >> answer)) {
      ADD_FAILURE() << "grpc client printed: " << out;
      return {};
    }
    r.details = Unhex(details);
    r.answer = Unhex(answer);
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace grpctest
