// Linked into this module's tests only while the layer pull (pull.cc) is not part of the module:
// resolution tests construct clients, whose interface includes the pull.
#include "pkg/image/imgregistry/imagemgr.h"

namespace imgregistry {

errors::Error ClientImpl::PullImageLayers(const Context&, const std::string&, const std::vector<protocol::Layer>&) {
  return errors::New("layer pull is not part of this test build");
}

}  // namespace imgregistry
