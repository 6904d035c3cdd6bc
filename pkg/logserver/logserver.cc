/*
 * Keeps a registry of pods together with their mounted disks, and turns a pod and container name
 * into an open log. Adding mounts the disk before it registers the pod, and removing unmounts
 * before it erases, so a failed mount or unmount leaves the registry as it was. The mutex guards
 * the map alone; disk work runs outside it. A lookup takes a shared, immutable copy of the pod's
 * state from the map and then works on it without the lock.
 */
#include "pkg/logserver/logserver.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include "pkg/annotations/annotations.h"
#include "pkg/errors/errorf.h"
#include "pkg/pathclean/pathclean.h"
#include "pkg/sandbox/constants.h"
#include "pkg/sandbox/logpath.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/util/disk/nvme.h"
#include "verify/verify.h"

namespace logserver {

namespace {

// A pod's mount point below the volume root; its UID must be one path element.
errors::Result<std::string> mountPoint(const std::string& uid) {
  if (errors::Error err = sandbox::CheckPathElement("pod UID", uid)) return {"", err};
  return {pathclean::Join({sandbox::VolumesRoot, uid}), {}};
}

}  // namespace

LogServer::LogServer(std::function<void()> fin) : finalizer(std::move(fin)) {}

errors::Result<std::unique_ptr<LogServer>> LogServer::New(std::function<void()> finalizer) {
  // The constructor is private, so make_unique cannot reach it. The service is registered with a
  // reference to this heap object, whose address survives the move into the result; the LogServer
  // must therefore outlive any serving by the shared gRPC server.
  std::unique_ptr<LogServer> s(new LogServer(std::move(finalizer)));
  s->server_ = std::make_shared<grpcserver::Server>();
  wendle::RegisterWendleServiceServer(*s->server_, *s);
  return {std::move(s), errors::Error()};
}

std::shared_ptr<grpcserver::Server> LogServer::GrpcServer() { return server_; }

errors::Result<wendle::AddPodResponse> LogServer::AddPod(const grpcserver::CallContext& ctx,
                                                         const wendle::AddPodRequest& req) {
  // A request without a pod is handled as an empty one, which has no annotations and so fails at
  // the disk UUID lookup with an empty UID in the text.
  static const k8s::Pod noPod;
  const k8s::Pod& pod = req.GetPod() ? *req.GetPod() : noPod;
  const std::string& uid = pod.UID();

  auto [uuid, err] = annotations::PodAnnotation(pod.Annotations(), annotations::EphemeralDiskUUID);
  if (err) return {{}, errors::Errorf("failed to get annotation for %s: %w", uid, err)};
  auto [nvme, nvmeErr] = annotations::PodAnnotation(pod.Annotations(), annotations::EnableVNVMe);
  // A missing annotation is no error here: the UUID is then used as given, as it is for any value
  // other than the exact Enabled one. Otherwise the native form replaces it, so
  // 8c9daebf-c0d1-e2f3-a1b2-c30d4e5f6a7b leads to the device named
  // 0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3.
  if (!nvmeErr && nvme == annotations::Enabled) {
    auto [native, convErr] = util::disk::GetNativeFromNvme13UUID(uuid);
    if (convErr) return {{}, errors::New(strfmt::Format("failed to convert Disk UUID %s to native format", uuid))};
    uuid = native;
  }

  // A disk that is not there yet may be waited for up to the device wait's limit: the call takes
  // a place among the server's waiting calls, so that it keeps no quick call from an answer.
  auto [dev, devErr] = devmanager::getDevPathFromUUID(uuid);
  struct stat st;
  // A bad disk UUID or pod UID takes no waiting place and is not reported here; the mount below
  // fails on it and supplies the error text.
  if (!devErr && !mountPoint(uid).second && ::stat(dev.c_str(), &st) != 0) {
    if (errors::Error err = ctx.Waits()) return {{}, err};
  }

  // Runs before the lock is taken, since it may wait long for the device and would otherwise hold
  // up every lookup and removal.
  if (errors::Error err = mountEphemeralDisk(pod, uuid)) {
    return {{}, errors::Errorf("failed to mount disk for pod %s: %w", uid, err)};
  }

  std::unique_lock<std::mutex> lock(mutex);
  // A repeated AddPod normally fails at the mount, because the target is in use. If the mount
  // succeeded although the UID is registered, this call's own mount is undone, and a failure to do
  // so is only logged.
  if (pods.count(uid)) {
    lock.unlock();
    if (errors::Error err = unmountEphemeralDiskVol(uid)) {
      LOG(ERROR) << strfmt::Format("failed to umount disk for pod %s: %v", uid, err);
    }
    return {{}, errors::New(strfmt::Format("pod %s already added", uid))};
  }
  // The state is const and shared, so a lookup can go on using it after RemovePod has erased the
  // entry.
  pods[uid] = std::make_shared<const podState>(podState{pod});
  lock.unlock();
  LOG(INFO) << strfmt::Format("Added pod %s", uid);
  return {{}, {}};
}

errors::Result<wendle::RemovePodResponse> LogServer::RemovePod(const grpcserver::CallContext&,
                                                               const wendle::RemovePodRequest& req) {
  const std::string& uid = req.GetPodUid();
  // An unregistered UID usually ends here, as nothing is mounted for it. When the unmount fails
  // the pod stays registered, so the removal can be tried again.
  if (errors::Error err = unmountEphemeralDiskVol(uid)) {
    return {{}, errors::Errorf("failed to unmount disk for pod %s: %w", uid, err)};
  }
  std::unique_lock<std::mutex> lock(mutex);
  auto it = pods.find(uid);
  if (it == pods.end()) {
    lock.unlock();
    return {{}, errors::New(strfmt::Format("failed to find pod %s", uid))};
  }
  // Holds the state past the erase, for the log line written after unlocking.
  std::shared_ptr<const podState> removed = it->second;
  pods.erase(it);
  lock.unlock();
  LOG(INFO) << strfmt::Format("Removed pod %s", removed->pod.UID());
  return {{}, {}};
}

errors::Result<std::unique_ptr<logfile::DatedLog>> LogServer::LogFile(const std::string& ns, const std::string& name,
                                                                      const std::string& container, bool previous) {
  auto [state, err] = findPod(ns, name);
  if (err) return {nullptr, err};
  const k8s::ContainerStatus* status = nullptr;
  for (const k8s::ContainerStatus& cs : state->pod.ContainerStatuses()) {
    if (cs.Name == container) {
      status = &cs;
      break;
    }
  }
  if (!status) return {nullptr, errors::New(strfmt::Format("container %s not found", container))};
  auto [path, pathErr] = containerLogFile(state->pod.UID(), container, *status, previous);
  if (pathErr) return {nullptr, pathErr};
  auto [root, rootErr] = mountPoint(state->pod.UID());
  if (rootErr) return {nullptr, rootErr};
  // The disk's content comes from the pod: no link on it may lead out of it.
  auto [log, openErr] = logfile::NewReadOnlyLogBeneath(root, path);
  // A log that has not been written yet is not a failure: it opens and reads as empty.
  if (openErr) return {nullptr, errors::Errorf("unable to open log file %s: %w", path, openErr)};
  return {logfile::NewDatedLog(std::shared_ptr<logfile::LogFile>(std::move(log))), errors::Error()};
}

errors::Result<std::shared_ptr<const LogServer::podState>> LogServer::findPod(const std::string& ns,
                                                                              const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  // The map is keyed by UID, so finding a pod by name takes a scan. If two UIDs share a namespace
  // and name, the map's unspecified order decides which is returned.
  for (const auto& [key, state] : pods) {
    if (state->pod.Name() == name && state->pod.Namespace() == ns) {
      // Holds because AddPod takes the key from the same pod it stores, and the state never
      // changes afterwards.
      verify::Cond(state->pod.UID() == key, "uid and key mismatch: %s vs %s", state->pod.UID(), key);
      return {state, {}};
    }
  }
  return {nullptr, errors::New(strfmt::Format("pod %s/%s not found", ns, name))};
}

errors::Result<std::string> LogServer::containerLogFile(const std::string& uid, const std::string& container,
                                                        const k8s::ContainerStatus& status, bool previous) {
  // The restart count numbers the running instance, so the previous one is one less: with a count
  // of 3, previous reads logs/app/2/0.log below the pod's mount point. A count of 0 has no
  // predecessor and is refused before the subtraction.
  std::int64_t count = status.RestartCount;
  if (previous) {
    if (count == 0) return {"", errors::New(strfmt::Format("no previous instance of %s found", container))};
    --count;
  }
  if (errors::Error err = sandbox::CheckPathElement("pod UID", uid)) return {"", err};
  // The container name comes from the pod's data and becomes a directory name, so ".." or "a/b"
  // must be refused before the path is built.
  if (errors::Error err = sandbox::CheckPathElement("container name", container)) return {"", err};
  std::string logs = pathclean::Join({sandbox::VolumesRoot, uid, sandbox::LogDirName});
  return {sandbox::FilePath(logs, container, count, 0), {}};
}

errors::Error LogServer::mountEphemeralDisk(const k8s::Pod& pod, const std::string& uuid) {
  auto [target, err] = mountPoint(pod.UID());
  if (err) return err;
  return devMgr.MountByUUID(uuid, target, "xfs", {}, 0755);
}

errors::Error LogServer::unmountEphemeralDiskVol(const std::string& uid) {
  // Derives the target from the UID just as mounting does, so no mount path needs to be stored.
  auto [target, err] = mountPoint(uid);
  if (err) return err;
  return devMgr.Unmount(target);
}

}  // namespace logserver
