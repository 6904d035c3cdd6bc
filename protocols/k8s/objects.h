// Every Kubernetes type our schemas embed: the meta v1 time stamp (a value type), the Pod (with a
// view of its own) and the opaque objects below, which keep their encoding and check its framing.
#pragma once

#include <string_view>

#include "protocols/k8s/object.h"
#include "protocols/k8s/pod.h"
#include "protocols/k8s/time.h"

namespace k8s {

#define K8S_OPAQUE_OBJECT(Name, FullName)                                     \
  class Name final : public Object {                                           \
   public:                                                                     \
    std::string_view TypeName() const override { return FullName; }           \
  }

K8S_OPAQUE_OBJECT(PodStatus, "k8s.io.api.core.v1.PodStatus");
K8S_OPAQUE_OBJECT(Event, "k8s.io.api.core.v1.Event");
K8S_OPAQUE_OBJECT(ConfigMap, "k8s.io.api.core.v1.ConfigMap");
K8S_OPAQUE_OBJECT(Secret, "k8s.io.api.core.v1.Secret");
K8S_OPAQUE_OBJECT(Service, "k8s.io.api.core.v1.Service");
K8S_OPAQUE_OBJECT(PersistentVolume, "k8s.io.api.core.v1.PersistentVolume");
K8S_OPAQUE_OBJECT(PersistentVolumeClaim, "k8s.io.api.core.v1.PersistentVolumeClaim");
K8S_OPAQUE_OBJECT(PodDNSConfig, "k8s.io.api.core.v1.PodDNSConfig");
K8S_OPAQUE_OBJECT(TokenRequest, "k8s.io.api.authentication.v1.TokenRequest");
K8S_OPAQUE_OBJECT(Quantity, "k8s.io.apimachinery.pkg.api.resource.Quantity");

#undef K8S_OPAQUE_OBJECT

}  // namespace k8s
