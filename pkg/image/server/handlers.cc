/*
 * Turns HTTP requests into calls through ops_ and their outcomes into HTTP answers. A handler that
 * takes input decodes the body first and answers a bad request, unlogged, if that fails. It then
 * logs arrival, runs the operation, and answers either success or the type and message that the
 * module's own error mapping gives. Image errors of the network class also run a traceroute before
 * the answer goes out. The handlers are const and share nothing but ops_.
 */
#include "pkg/image/server/internal/handlers.h"

#include <cstdlib>

#include "pkg/kvlog/kvlog.h"

namespace server {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Annotate puts its text in front of the cause, so a decode failure reads "Invalid HTTP request
// data.: " followed by the decoder's message, and that text reaches the client.
template <class T>
errors::Error processHTTPRequestData(Request& r, T* record) {
  auto [body, err] = r.ReadAll();
  if (err) return errors::Annotate(err, "Can't read HTTP request body.");
  if (auto derr = protocol::Decode(body, record)) return errors::Annotate(derr, "Invalid HTTP request data.");
  return {};
}

// No caller passes a status, so failures go out as 400 and a client tells them apart by the type
// in the encoded body.
void writeError(ResponseWriter& w, protocol::ErrorType type, const std::string& msg, int status = 400) {
  httpserver::Error(w, protocol::EncodeError(type, msg), status);
}

// Sets no status before writing; the client sees 200.
void writeHTTPResponseData(ResponseWriter& w, const std::string& encoded) {
  if (auto err = w.Write(encoded).second) {
    kvlog::Errorf("Failed to write response data. Err %v", err);
    httpserver::Error(w, "", 500);
  }
}

bool isNetDebugRequired(protocol::ErrorType type) { return type == protocol::ErrorTypeNetwork; }

}  // namespace

void Handlers::doNetDebug(const std::string& image) const {
  // Read at each call, and only the exact lower-case word switches tracing off: unset, "False" and
  // "0" still trace.
  const char* setting = std::getenv("DEBUG_TRACEROUTE");
  if (setting && std::string_view(setting) == "false") return;
  auto [host, err] = ops_.GetHostNameFromImageRef(image);
  // Logged and dropped here, so the client still gets the image error that led to the traceroute.
  if (err) {
    kvlog::Errorf("Failed to get hostname from image ref %s. Err %v", image, err);
    return;
  }
  ops_.LogTraceroute(host);
}

void Handlers::ResolveImageHandler(ResponseWriter& w, Request& r) const {
  protocol::ImageResolveSpec spec;
  if (auto err = processHTTPRequestData(r, &spec)) return writeError(w, protocol::ErrorTypeBadRequest, err.Text());
  kvlog::Infof("Received request to resolve image %s", spec.Image);
  // The spec doubles as the transport configuration, so credentials and the plain HTTP flag come
  // from the same body as the image name.
  auto client = ops_.NewClient(spec, spec.Image);
  auto [data, err] = client->ResolveImage();
  if (err) {
    kvlog::Errorf("Failed to resolve image %s. Err %v", spec.Image, err);
    auto [type, msg] = ops_.ImageProtocolError(err);
    // Runs to its end before the error is written, so a slow traceroute delays the answer.
    if (isNetDebugRequired(type)) doNetDebug(spec.Image);
    return writeError(w, type, msg);
  }
  kvlog::Infof("Successfully resolved image %s", spec.Image);
  writeHTTPResponseData(w, protocol::Encode(data));
}

void Handlers::PullImageLayersHandler(ResponseWriter& w, Request& r) const {
  protocol::ImagePullSpec spec;
  if (auto err = processHTTPRequestData(r, &spec)) {
    return writeError(w, protocol::ErrorTypeBadRequest, strfmt::Format("Image pull request failed. Err %v", err));
  }
  kvlog::Infof("Received request to pull image %s layers.", spec.Image);
  auto client = ops_.NewClient(spec, spec.Image);
  if (auto err = client->PullImageLayers(spec.TargetPath, spec.Layers)) {
    kvlog::Errorf("Failed to pull image %s. Err %v", spec.Image, err);
    auto [type, msg] = ops_.ImageProtocolError(err);
    if (isNetDebugRequired(type)) doNetDebug(spec.Image);
    return writeError(w, type, msg);
  }
  kvlog::Infof("Successfully pulled image %s layers.", spec.Image);
  w.WriteHeader(200);
}

void Handlers::DisksMountHandler(ResponseWriter& w, Request& r) const {
  std::vector<protocol::DiskMountInfo> disks;
  if (auto err = processHTTPRequestData(r, &disks)) {
    return writeError(w, protocol::ErrorTypeBadRequest, strfmt::Format("Disks mount request failed. Err %v", err));
  }
  kvlog::Infof("Received request to mount disks. Request %+v", disks);
  // Stops at the first failure and undoes nothing: if the second of three disks fails, the first
  // stays mounted and the third is not tried. An empty list answers 200 without a call.
  for (const auto& disk : disks) {
    if (auto err = ops_.FormatAndMount(disk)) {
      kvlog::Errorf("Failed to format/mount disk %v. Err %v", disk, err);
      auto [type, msg] = ops_.DiskProtocolError(err);
      return writeError(w, type, msg);
    }
  }
  kvlog::Infof("Successfully mounted disks.");
  w.WriteHeader(200);
}

void Handlers::DisksUnmountHandler(ResponseWriter& w, Request& r) const {
  std::vector<std::string> paths;
  if (auto err = processHTTPRequestData(r, &paths)) {
    return writeError(w, protocol::ErrorTypeBadRequest, strfmt::Format("Disks unmount request failed. Err %v", err));
  }
  kvlog::Infof("Received request to unmount disks. Request %+v", paths);
  // Paths are taken in the order of the request, and the first failure leaves the rest untouched.
  for (const auto& path : paths) {
    if (auto err = ops_.Unmount(path)) {
      kvlog::Errorf("Failed to unmount directory %s. Err %v", path, err);
      auto [type, msg] = ops_.DiskProtocolError(err);
      return writeError(w, type, msg);
    }
  }
  kvlog::Infof("Successfully unmounted disks.");
  w.WriteHeader(200);
}

void Handlers::NetConfigureHandler(ResponseWriter& w, Request& r) const {
  protocol::NetConfigSpec spec;
  if (auto err = processHTTPRequestData(r, &spec)) {
    return writeError(w, protocol::ErrorTypeBadRequest,
                      strfmt::Format("network configure request failed. Err %v", err));
  }
  kvlog::Infof("Received request to configure network. Config: %+v", spec);
  auto [result, err] = ops_.ApplyNetConfig(spec.DNSServers, spec.DNSSearchDomains, spec.IfaceMapping);
  if (err) {
    kvlog::Errorf("Failed to apply network configuration. Err %v", err);
    auto [type, msg] = ops_.NetProtocolError(err);
    return writeError(w, type, msg);
  }
  // Stored only after ApplyNetConfig succeeded, so a rejected configuration does not replace the
  // stored one.
  ops_.SetSysNetConfig(spec);
  kvlog::Infof("Successfully configured network.");
  writeHTTPResponseData(w, protocol::Encode(result));
}

// The request is left unnamed because its body is neither read nor checked.
void Handlers::NetShutdownHandler(ResponseWriter& w, Request&) const {
  kvlog::Infof("Received request to shutdown network.");
  if (auto err = ops_.ShutdownNet()) {
    kvlog::Errorf("Failed to shutdown network. Err %v", err);
    auto [type, msg] = ops_.NetProtocolError(err);
    return writeError(w, type, msg);
  }
  kvlog::Infof("Successfully shutdown network.");
  w.WriteHeader(200);
}

}  // namespace server
