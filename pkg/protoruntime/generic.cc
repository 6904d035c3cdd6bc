/*
 * Works on messages through their virtual calls alone. Both writers ask for Size first, because a
 * message fills its buffer from the end, and Merge is built from Marshal and the target's
 * Unmarshal.
 */
#include "pkg/protoruntime/generic.h"

#include <algorithm>
#include <cstring>

#include "pkg/protoruntime/wire.h"
#include "verify/verify.h"

namespace protoruntime {

errors::Error Marshal(const Message& m, Bytes& out) {
  std::size_t start = out.size();
  std::size_t size = m.Size();
  out.resize(start + size);
  auto [n, err] = m.MarshalToSizedBuffer(std::span<std::uint8_t>(out).subspan(start, size));
  if (err) {
    out.resize(start);
    return err;
  }
  verify::Cond(n == size, "proto: %s wrote %d bytes of its size %d", std::string(m.TypeName()), n, size);
  return {};
}

void BufferTooSmall() { verify::Fail("proto: buffer smaller than the message"); }

errors::Result<Bytes> MarshalIntoCapacity(const Message& m, Bytes b) {
  std::size_t size = m.Size();
  b.clear();
  b.resize(std::max(b.capacity(), size));
  auto [n, err] = m.MarshalToSizedBuffer(b);
  if (err) return {Bytes(), err};
  // A larger buffer leaves a gap in front: 10 bytes in a capacity of 16 sit at 6 to 15 and move to
  // 0. The ranges may overlap, hence memmove.
  if (n < b.size()) std::memmove(b.data(), b.data() + (b.size() - n), n);
  b.resize(n);
  return {std::move(b), {}};
}

errors::Error Merge(Message& dst, const Message& src) {
  verify::Cond(dst.TypeName() == src.TypeName(), "proto: merge of %s into %s", std::string(src.TypeName()),
               std::string(dst.TypeName()));
  // The source is fully encoded before dst changes, which is what makes a self-merge work.
  Bytes encoded;
  if (auto err = Marshal(src, encoded)) return err;
  return dst.Unmarshal(encoded);
}

void DiscardUnknown(Message& m) {
  // Swapping with an empty list gives up the storage too, which clear would keep.
  if (Bytes* retained = m.RetainedFields()) Bytes().swap(*retained);
  m.ForEachNested([](Message& nested) { DiscardUnknown(nested); });
}

}  // namespace protoruntime
