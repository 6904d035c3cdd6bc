// The Kubernetes core v1 Pod: its encoding kept as opaque bytes, plus a read-only view of what the
// log service reads. The view is filled by the reader with the protobuf merge rules (a later value
// wins, repeated fields append, unknown fields are passed over).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/k8s/object.h"

namespace k8s {

struct ContainerStatus {
  std::string Name;
  std::int32_t RestartCount = 0;
};

class Pod final : public Object {
 public:
  std::string_view TypeName() const override { return "k8s.io.api.core.v1.Pod"; }
  void Reset() override;

  // Metadata.
  const std::string& Name() const { return name_; }
  const std::string& Namespace() const { return namespace_; }
  const std::string& UID() const { return uid_; }
  const std::map<std::string, std::string>& Annotations() const { return annotations_; }
  // The status's container statuses (not those of init or ephemeral containers), in order.
  const std::vector<ContainerStatus>& ContainerStatuses() const { return containerStatuses_; }

 private:
  errors::Error Read(std::span<const std::uint8_t> data) override;
  errors::Error readMetadata(std::span<const std::uint8_t> d);
  errors::Error readStatus(std::span<const std::uint8_t> d);

  std::string name_;
  std::string namespace_;
  std::string uid_;
  std::map<std::string, std::string> annotations_;
  std::vector<ContainerStatus> containerStatuses_;
};

}  // namespace k8s
