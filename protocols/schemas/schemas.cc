#include "protocols/schemas/schemas.h"

#include <mutex>

#include "protocols/k8s/object.h"
#include "protocols/wendle/wendle.pb.h"

namespace schemas {

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    k8s::Register();
    // The pod statistics schema registers here, before the log service's.
    wendle::Register();
    // The pod-agent schema registers here, after the log service's.
  });
}

}  // namespace schemas
