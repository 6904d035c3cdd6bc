/*
 * Turns the raw bytes of a gRPC request into a typed call on the service implementation and its
 * answer back into bytes. The server finds a method's lambda in the ServiceDesc; the lambda calls
 * the matching handler, which passes the request type and the implementation's method to one
 * shared template. Decoding, the call and encoding run in that order, and the first failure ends
 * the call with an empty answer and an error.
 */
#include "protocols/wendle/service.h"

#include <cstdint>
#include <span>

#include "pkg/strfmt/strfmt.h"

namespace wendle {
namespace {

template <class Req, class Call>
errors::Result<std::string> Handle(std::string_view request, Call&& call) {
  Req req;
  // Unmarshal merges into what the message already holds, so decoding has to start from an empty
  // one.
  req.Reset();
  if (errors::Error err = req.Unmarshal(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) {
    return {"", grpcserver::UnmarshalError(err)};
  }
  auto [resp, err] = call(req);
  // The implementation's error is passed on unchanged, and its response is not encoded.
  if (err) return {"", err};
  auto [bytes, merr] = resp.Marshal();
  if (merr) {
    return {"", grpcserver::StatusError(grpcserver::Code::Internal,
                                        strfmt::Format("grpc: error while marshaling: %v", merr))};
  }
  return {std::string(bytes.begin(), bytes.end()), {}};
}

}  // namespace

errors::Result<std::string> _WendleService_AddPod_Handler(WendleServiceServer& srv, const grpcserver::CallContext& ctx,
                                                          std::string_view request) {
  return Handle<AddPodRequest>(request, [&](const AddPodRequest& req) { return srv.AddPod(ctx, req); });
}

errors::Result<std::string> _WendleService_RemovePod_Handler(WendleServiceServer& srv,
                                                             const grpcserver::CallContext& ctx,
                                                             std::string_view request) {
  return Handle<RemovePodRequest>(request, [&](const RemovePodRequest& req) { return srv.RemovePod(ctx, req); });
}

grpcserver::ServiceDesc WendleServiceDesc(WendleServiceServer& srv) {
  return {"wendle.WendleService",
          {{"AddPod",
            [&srv](const grpcserver::CallContext& ctx, std::string_view req) {
              return _WendleService_AddPod_Handler(srv, ctx, req);
            }},
           {"RemovePod",
            [&srv](const grpcserver::CallContext& ctx, std::string_view req) {
              return _WendleService_RemovePod_Handler(srv, ctx, req);
            }}},
          "protocols/wendle/wendle.proto"};
}

void RegisterWendleServiceServer(grpcserver::Server& s, WendleServiceServer& srv) {
  s.RegisterService(WendleServiceDesc(srv));
}

}  // namespace wendle
