#include "protocols/schemas/schemas.h"

#include <mutex>

#include "protocols/k8s/object.h"
#include "protocols/podstats/generated.pb.h"
#include "protocols/tessik/tessik.pb.h"
#include "protocols/wendle/wendle.pb.h"

namespace schemas {

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    k8s::Register();
    podstats::Register();
    wendle::Register();
    tessik::Register();
  });
}

}  // namespace schemas
