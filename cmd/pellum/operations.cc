// Wiring of the handlers' operations to the modules of this build.
#include "cmd/pellum/app.h"
#include "pkg/image/disk/disk.h"
#include "pkg/image/net/net.h"
#include "pkg/image/net/sysconfig.h"
#include "pkg/image/traceroute/traceroute.h"

namespace pellum {

namespace {

// Registry access is not part of this build yet: every image request fails plainly.
const errors::Error ErrImageUnavailable = errors::New("image registry access is not available in this build");

class UnavailableClient : public server::ImageClient {
 public:
  std::pair<protocol::ResolvedImageData, errors::Error> ResolveImage() override { return {{}, ErrImageUnavailable}; }
  errors::Error PullImageLayers(const std::string&, const std::vector<protocol::Layer>&) override {
    return ErrImageUnavailable;
  }
};

}  // namespace

server::Operations DefaultOperations() {
  server::Operations ops;
  ops.NewClient = [](const protocol::TransportConfig&, const std::string&) -> std::unique_ptr<server::ImageClient> {
    return std::make_unique<UnavailableClient>();
  };
  ops.ImageProtocolError = [](const errors::Error& err) {
    return std::make_pair(protocol::ErrorTypeUnknown, err.Text());
  };
  ops.GetHostNameFromImageRef = [](const std::string&) {
    return std::make_pair(std::string(), ErrImageUnavailable);
  };
  ops.FormatAndMount = disk::FormatAndMount;
  ops.Unmount = disk::Unmount;
  ops.DiskProtocolError = disk::ProtocolError;
  ops.ApplyNetConfig = net::ApplyNetConfig;
  ops.SetSysNetConfig = net::SetSysNetConfig;
  ops.ShutdownNet = net::ShutdownNet;
  ops.NetProtocolError = net::ProtocolError;
  ops.LogTraceroute = net::LogTraceroute;
  return ops;
}

}  // namespace pellum
