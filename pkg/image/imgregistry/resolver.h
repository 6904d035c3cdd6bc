// The registry resolver that a default client reaches its registry through.
#pragma once

#include <optional>
#include <string>

#include "pkg/image/imgregistry/content/content.h"
#include "pkg/image/protocol/protocol.h"

namespace imgregistry {

// Built from the transport settings: NewClient's arguments without the image reference.
content::ResolverEx NewResolver(const std::string& userName, const std::string& password, bool plainHTTP,
                                bool insecureSkipVerify, const std::string& rootCAs,
                                const std::optional<protocol::ProxyConfig>& proxy);

}  // namespace imgregistry
