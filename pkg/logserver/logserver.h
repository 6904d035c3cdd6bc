// The log service's state: the implementation of WendleService, the registry of the pods the host
// side has announced (each with its ephemeral disk mounted below the volume root), and the lookup
// of a container's log for the log endpoint.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "pkg/devmanager/manager.h"
#include "pkg/errors/errors.h"
#include "pkg/grpcserver/server.h"
#include "pkg/logfile/datedlog.h"
#include "protocols/k8s/pod.h"
#include "protocols/wendle/service.h"

namespace logserver {

class LogServer : public wendle::WendleServiceServer {
 public:
  // Builds the registry with its device manager and gRPC server, and registers the service on
  // that server. finalizer is kept and never called. The error is always empty.
  static errors::Result<std::unique_ptr<LogServer>> New(std::function<void()> finalizer);

  // Waits for the pod's ephemeral disk (up to 600 s), mounts it and registers the pod. The call
  // runs to its end even when its caller has gone; while its disk is absent it counts among the
  // gRPC server's waiting calls, and fails at once (ResourceExhausted) when they are at their
  // bound.
  errors::Result<wendle::AddPodResponse> AddPod(const grpcserver::CallContext& ctx,
                                                const wendle::AddPodRequest& req) override;
  // Unmounts the pod's disk and forgets the pod.
  errors::Result<wendle::RemovePodResponse> RemovePod(const grpcserver::CallContext& ctx,
                                                      const wendle::RemovePodRequest& req) override;

  // Opens the log of a container of a registered pod (of its previous instance with previous),
  // read-only. The caller owns the result.
  errors::Result<std::unique_ptr<logfile::DatedLog>> LogFile(const std::string& ns, const std::string& name,
                                                             const std::string& container, bool previous);

  // The gRPC server the service is registered on; it serves again after a serving error.
  std::shared_ptr<grpcserver::Server> GrpcServer();

 private:
  struct podState {
    k8s::Pod pod;
  };

  LogServer(std::function<void()> finalizer);

  errors::Result<std::shared_ptr<const podState>> findPod(const std::string& ns, const std::string& name);
  errors::Result<std::string> containerLogFile(const std::string& uid, const std::string& container,
                                               const k8s::ContainerStatus& status, bool previous);
  errors::Error mountEphemeralDisk(const k8s::Pod& pod, const std::string& uuid);
  errors::Error unmountEphemeralDiskVol(const std::string& uid);

  std::shared_ptr<grpcserver::Server> server_;
  std::function<void()> finalizer;
  devmanager::Manager devMgr;
  std::unordered_map<std::string, std::shared_ptr<const podState>> pods;
  std::mutex mutex;
};

}  // namespace logserver
