// The outward calls of Pellum's handlers, gathered in one record of replaceable operations so that
// the program wires the real modules and tests wire fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/protocol/protocol.h"

namespace server {

// A registry client made for one image request.
class ImageClient {
 public:
  virtual ~ImageClient() = default;
  virtual errors::Result<protocol::ResolvedImageData> ResolveImage() = 0;
  virtual errors::Error PullImageLayers(const std::string& targetPath, const std::vector<protocol::Layer>& layers) = 0;
};

using ErrorMapping = std::function<std::pair<protocol::ErrorType, std::string>(const errors::Error&)>;

struct Operations {
  // Cannot fail: failures surface in the client's calls.
  std::function<std::unique_ptr<ImageClient>(const protocol::TransportConfig& transport, const std::string& image)>
      NewClient;
  ErrorMapping ImageProtocolError;
  std::function<errors::Result<std::string>(const std::string& image)> GetHostNameFromImageRef;

  std::function<errors::Error(const protocol::DiskMountInfo& info)> FormatAndMount;
  std::function<errors::Error(const std::string& path)> Unmount;
  ErrorMapping DiskProtocolError;

  std::function<errors::Result<protocol::NetConfigResult>(const std::vector<std::string>& dnsServers,
                                                          const std::vector<std::string>& searchDomains,
                                                          const std::vector<protocol::IPConfig>& mapping)>
      ApplyNetConfig;
  std::function<void(const protocol::NetConfigSpec& spec)> SetSysNetConfig;
  std::function<errors::Error()> ShutdownNet;
  ErrorMapping NetProtocolError;

  std::function<void(const std::string& host)> LogTraceroute;
};

}  // namespace server
