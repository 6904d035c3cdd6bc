/*
 * Keeps an embedded object as its encoded bytes. Unmarshal has the virtual Read check a chunk and
 * only then appends it to raw_; writing and printing work from raw_ alone.
 */
#include "protocols/k8s/object.h"

#include <cstring>

#include "pkg/protoruntime/registry.h"
#include "pkg/protoruntime/text.h"
#include "protocols/k8s/pod.h"
#include "verify/verify.h"

namespace k8s {

const errors::Error errNegativeLength = errors::New("proto: negative length found during unmarshaling");
const errors::Error errIntegerOverflow = errors::New("proto: integer overflow");
const errors::Error errUnexpectedGroupEnd = errors::New("proto: unexpected end of group");
const protoruntime::WireErrors wireErrors{errNegativeLength, errIntegerOverflow, errUnexpectedGroupEnd};

errors::Result<std::size_t> Object::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  verify::Cond(buf.size() >= raw_.size(), "proto: buffer too small");
  // The bytes go at the end of buf: 4 bytes in a buffer of 10 start at offset 6. The guard keeps a
  // null pointer from memcpy when raw_ is empty.
  if (!raw_.empty()) std::memcpy(buf.data() + buf.size() - raw_.size(), raw_.data(), raw_.size());
  return {raw_.size(), {}};
}

errors::Error Object::Unmarshal(std::span<const std::uint8_t> data) {
  if (auto err = Read(data)) return err;
  raw_.insert(raw_.end(), data.begin(), data.end());
  return {};
}

errors::Error Object::Read(std::span<const std::uint8_t> data) {
  // Error texts name the last part of the type: "k8s.io.api.core.v1.Secret" gives "Secret".
  // Without a dot, npos + 1 wraps to 0 and the whole name stays.
  return detail::ReadFields(data, TypeName().substr(TypeName().rfind('.') + 1),
                            [](std::int32_t, int, std::span<const std::uint8_t>, std::size_t&, bool&) {
                              // With handled left false, each field is measured by Skip.
                              return errors::Error();
                            });
}

std::string Object::String() const {
  std::string out;
  protoruntime::AppendUnknownFields(out, raw_);
  return out;
}

namespace detail {

errors::Error WrongWireType(int wireType, std::string_view member) {
  return errors::New("proto: wrong wireType = " + std::to_string(wireType) + " for field " + std::string(member));
}

}  // namespace detail

void Register() {
  protoruntime::RegisterType("k8s.io.api.core.v1.Pod", [] { return std::unique_ptr<protoruntime::Message>(new Pod); });
}

}  // namespace k8s
