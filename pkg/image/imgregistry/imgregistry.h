// The registry client of the image operations: one Client per resolve or pull request, built by
// the replaceable NewClient hook from the request's transport settings and image reference, used
// for one call and dropped. Also maps any error of an image operation to its error class and names
// the registry host of a reference.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/image/protocol/protocol.h"
#include "pkg/image/registryclient/context.h"

namespace imgregistry {

// "Image not found" and "Unsupported or corrupted container image data format" (classes 6 and 0).
extern const errors::Error& ErrImageNotFound;
extern const errors::Error& ErrUnsupportedImageFormat;

class Client {
 public:
  virtual ~Client() = default;
  // Unpacks `layers`, in order, into the snapshot store at targetPath and writes the mount list.
  virtual errors::Error PullImageLayers(const registryclient::Context& ctx, const std::string& targetPath,
                                        const std::vector<protocol::Layer>& layers) = 0;
  // Resolves the image reference to its layers, image ID and configuration (linux/amd64).
  virtual errors::Result<protocol::ResolvedImageData> ResolveImage(const registryclient::Context& ctx) = 0;
};

// Arguments: the transport settings' members in order (user name, password, plain HTTP, skip
// certificate verification, extra CA certificates as PEM, proxy settings or none), then the image
// reference. Cannot fail; a bad setting shows at the first request.
using NewClientFunc = std::function<std::unique_ptr<Client>(
    const std::string& userName, const std::string& password, bool plainHTTP, bool insecureSkipVerify,
    const std::string& rootCAs, const std::optional<protocol::ProxyConfig>& proxy, const std::string& image)>;

// Default: newDefaultClient. Tests replace it.
extern NewClientFunc NewClient;

namespace internal {
// What NewClient is unless a test replaces it.
std::unique_ptr<Client> newDefaultClient(const std::string& userName, const std::string& password, bool plainHTTP,
                                         bool insecureSkipVerify, const std::string& rootCAs,
                                         const std::optional<protocol::ProxyConfig>& proxy,
                                         const std::string& image);
}  // namespace internal

// The error class of an image operation's failure and the message (always the whole error's text).
std::pair<protocol::ErrorType, std::string> ProtocolError(const errors::Error& err);

// The registry host (with its port, if given) that a reference names; the default public
// registry's reference domain is replaced by its API host. Empty host and the parser's error when
// the reference does not parse.
errors::Result<std::string> GetHostNameFromImageRef(const std::string& ref);

}  // namespace imgregistry
