// The server side of WendleService: the interface an implementation satisfies, the glue that turns
// one gRPC call into a call of the implementation, and its registration with the gRPC server.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/grpcserver/server.h"
#include "protocols/wendle/wendle.pb.h"

namespace wendle {

class WendleServiceServer {
 public:
  virtual ~WendleServiceServer() = default;
  virtual errors::Result<AddPodResponse> AddPod(const grpcserver::CallContext& ctx, const AddPodRequest& req) = 0;
  virtual errors::Result<RemovePodResponse> RemovePod(const grpcserver::CallContext& ctx,
                                                      const RemovePodRequest& req) = 0;
};

// Decode the request (a failure answers Internal, "grpc: error unmarshalling request: ..." and
// the implementation is not called), call the implementation, and encode its answer; an error of
// the implementation fails the call with Unknown and the error's text.
errors::Result<std::string> _WendleService_AddPod_Handler(WendleServiceServer& srv, const grpcserver::CallContext& ctx,
                                                          std::string_view request);
errors::Result<std::string> _WendleService_RemovePod_Handler(WendleServiceServer& srv,
                                                             const grpcserver::CallContext& ctx,
                                                             std::string_view request);

// "wendle.WendleService" with its two methods bound to srv, which must outlive the server.
grpcserver::ServiceDesc WendleServiceDesc(WendleServiceServer& srv);

void RegisterWendleServiceServer(grpcserver::Server& s, WendleServiceServer& srv);

}  // namespace wendle
