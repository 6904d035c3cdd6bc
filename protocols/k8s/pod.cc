/*
 * Fills the Pod's view while its encoding is being checked. Object::Unmarshal calls Read, which
 * sends the metadata and status payloads to their own readers and walks the spec for framing
 * alone. Each level runs ReadFields over a subspan of the same input, and the first error ends the
 * whole read. Values land in members that last across Unmarshal calls until Reset, so successive
 * chunks merge.
 */
#include "protocols/k8s/pod.h"

namespace k8s {
namespace {

using detail::ReadFields;
using detail::WrongWireType;
using Span = std::span<const std::uint8_t>;

// Reads a length-delimited field of a known member: wire type 2 required; i moves to its end.
errors::Error fieldBytes(int wireType, std::string_view member, Span d, std::size_t& i, Span& out) {
  if (wireType != 2) return WrongWireType(wireType, member);
  std::size_t end = 0;
  if (auto err = protoruntime::ReadLengthDelimited(d, i, end, wireErrors)) return err;
  // out points into d, nothing is copied. With the payload from offset 2 to end 7, out covers 5
  // bytes and i becomes 7.
  out = d.subspan(i, end - i);
  i = end;
  return {};
}

errors::Error readText(int wireType, std::string_view member, Span d, std::size_t& i, std::string& out) {
  Span b;
  if (auto err = fieldBytes(wireType, member, d, i, b)) return err;
  // assign replaces the earlier text, so the last occurrence of a field wins, even an empty one.
  out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return {};
}

// A map entry: key field 1 and value field 2 are told by number alone; other fields are dropped.
errors::Error readEntry(Span d, std::map<std::string, std::string>& into) {
  // Both start empty, so an entry that lacks its key or value is still stored, with "" in that
  // place.
  std::string key, value;
  auto err = ReadFields(d, "ObjectMeta", [&](std::int32_t n, int, Span f, std::size_t& i, bool& handled) {
    if (n != 1 && n != 2) return errors::Error();
    handled = true;
    // The literal 2 satisfies the check in fieldBytes whatever the tag said: after tag 0x08 (field
    // 1, varint) a byte 3 is taken as a length of 3.
    return readText(2, n == 1 ? "key" : "value", f, i, n == 1 ? key : value);
  });
  if (err) return err;
  // Stored only once the whole entry has been read; a repeated key overwrites its older value.
  into[std::move(key)] = std::move(value);
  return {};
}

errors::Error readContainerStatus(Span d, ContainerStatus& cs) {
  return ReadFields(d, "ContainerStatus", [&](std::int32_t n, int wt, Span f, std::size_t& i, bool& handled) {
    switch (n) {
      case 1:
        handled = true;
        return readText(wt, "Name", f, i, cs.Name);
      case 5: {
        handled = true;
        if (wt != 0) return WrongWireType(wt, "RestartCount");
        std::uint64_t v = 0;
        if (auto err = protoruntime::ReadVarint(f, i, v, errIntegerOverflow)) return err;
        // Keeps the low 32 bits: -1 travels as a varint of 64 one bits, is cut to 0xFFFFFFFF and
        // reads as -1 again.
        cs.RestartCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        return errors::Error();
      }
      default:
        return errors::Error();
    }
  });
}

}  // namespace

void Pod::Reset() {
  // The bytes and the view must be cleared together, or the next read would merge into values that
  // raw_ no longer holds.
  Object::Reset();
  name_.clear();
  namespace_.clear();
  uid_.clear();
  annotations_.clear();
  containerStatuses_.clear();
}

errors::Error Pod::Read(Span data) {
  return ReadFields(data, "Pod", [&](std::int32_t n, int wt, Span d, std::size_t& i, bool& handled) {
    // Other fields stay unhandled, so ReadFields skips them.
    if (n < 1 || n > 3) return errors::Error();
    handled = true;
    Span b;
    if (auto err = fieldBytes(wt, n == 1 ? "Metadata" : n == 2 ? "Spec" : "Status", d, i, b)) return err;
    if (n == 1) return readMetadata(b);
    if (n == 3) return readStatus(b);
    // PodSpec is not viewed: only the framing of its fields is checked.
    return ReadFields(b, "PodSpec", [](std::int32_t, int, Span, std::size_t&, bool&) { return errors::Error(); });
  });
}

errors::Error Pod::readMetadata(Span data) {
  return ReadFields(data, "ObjectMeta", [&](std::int32_t n, int wt, Span d, std::size_t& i, bool& handled) {
    switch (n) {
      case 1:
        handled = true;
        return readText(wt, "Name", d, i, name_);
      case 3:
        handled = true;
        return readText(wt, "Namespace", d, i, namespace_);
      case 5:
        handled = true;
        return readText(wt, "UID", d, i, uid_);
      case 12: {
        handled = true;
        Span b;
        if (auto err = fieldBytes(wt, "Annotations", d, i, b)) return err;
        // Each occurrence of field 12 carries one map entry, so the map grows field by field.
        return readEntry(b, annotations_);
      }
      default:
        return errors::Error();
    }
  });
}

errors::Error Pod::readStatus(Span data) {
  return ReadFields(data, "PodStatus", [&](std::int32_t n, int wt, Span d, std::size_t& i, bool& handled) {
    if (n != 8) return errors::Error();
    handled = true;
    Span b;
    if (auto err = fieldBytes(wt, "ContainerStatuses", d, i, b)) return err;
    // Each occurrence gets an element of its own, so two chunks with one status each give two
    // elements.
    containerStatuses_.emplace_back();
    return readContainerStatus(b, containerStatuses_.back());
  });
}

}  // namespace k8s
