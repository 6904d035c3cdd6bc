// Wiring of the handlers' operations to the modules of this build.
#include "cmd/pellum/app.h"
#include "pkg/image/disk/disk.h"
#include "pkg/image/imgregistry/imgregistry.h"
#include "pkg/image/net/net.h"
#include "pkg/image/net/sysconfig.h"
#include "pkg/image/registryclient/context.h"
#include "pkg/image/traceroute/traceroute.h"

namespace pellum {

namespace {

// The registry client of one request, called with a context that is never cancelled.
class RegistryImageClient : public server::ImageClient {
 public:
  // Takes sole ownership of the client, which is freed together with this wrapper.
  explicit RegistryImageClient(std::unique_ptr<imgregistry::Client> client) : client_(std::move(client)) {}
  errors::Result<protocol::ResolvedImageData> ResolveImage() override {
    return client_->ResolveImage(registryclient::Context{});
  }
  errors::Error PullImageLayers(const std::string& targetPath, const std::vector<protocol::Layer>& layers) override {
    return client_->PullImageLayers(registryclient::Context{}, targetPath, layers);
  }

 private:
  std::unique_ptr<imgregistry::Client> client_;
};

}  // namespace

// Builds a new table on each call. Main calls it twice, once for the handlers and once for the
// final ShutdownNet, so nothing stored in one table reaches the other.
server::Operations DefaultOperations() {
  server::Operations ops;
  ops.NewClient = [](const protocol::TransportConfig& t, const std::string& image) -> std::unique_ptr<server::ImageClient> {
    // Each call makes its own client from the transport settings it is given, so credentials and
    // proxy are not carried over from an earlier one. The arguments go by position: swapping the
    // user name with the password, or PlainHTTP with InsecureSkipVerify, would still compile.
    return std::make_unique<RegistryImageClient>(imgregistry::NewClient(
        t.Auth.UserName, t.Auth.Password, t.PlainHTTP, t.InsecureSkipVerify, t.RootCAs, t.ProxyConfig, image));
  };
  ops.ImageProtocolError = imgregistry::ProtocolError;
  ops.GetHostNameFromImageRef = imgregistry::GetHostNameFromImageRef;
  ops.FormatAndMount = disk::FormatAndMount;
  ops.Unmount = disk::Unmount;
  ops.DiskProtocolError = disk::ProtocolError;
  ops.ApplyNetConfig = net::ApplyNetConfig;
  ops.SetSysNetConfig = net::SetSysNetConfig;
  // Also run by Main once the server has closed, besides being offered to the handlers.
  ops.ShutdownNet = net::ShutdownNet;
  ops.NetProtocolError = net::ProtocolError;
  ops.LogTraceroute = traceroute::LogTraceroute;
  return ops;
}

}  // namespace pellum
