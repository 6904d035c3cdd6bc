// Kubernetes API objects embedded in our schemas. Each is kept as the owned bytes of its published
// protobuf encoding: its size is their length, its writer copies them, and reading appends (the
// encoding of a merge is the concatenation). Reading does not decode the object: it checks the
// framing (tag, varint, length within the input) of the object's own fields and of the fields a
// view reads (the Pod's metadata, spec and status, and within them what the Pod view reads), and
// fails on broken framing there with the reader's texts; the content of any other field is
// skipped unread, so bytes nested in it that do not decode are kept as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/protoruntime/message.h"
#include "pkg/protoruntime/wire.h"

namespace k8s {

// This layer's own error values of the wire format.
extern const errors::Error errNegativeLength;
extern const errors::Error errIntegerOverflow;
extern const errors::Error errUnexpectedGroupEnd;
extern const protoruntime::WireErrors wireErrors;

class Object : public protoruntime::Message {
 public:
  std::size_t Size() const final { return raw_.size(); }
  errors::Result<std::size_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const final;
  errors::Error Unmarshal(std::span<const std::uint8_t> data) final;
  void Reset() override { raw_.clear(); }
  // The fields as numbers and values ("1:\"...\" 3:\"...\" "): the object layer names no fields.
  std::string String() const final;

  // The object's encoding as it was read.
  std::span<const std::uint8_t> Raw() const { return raw_; }

 protected:
  // Checks (and, in a subclass, reads what it views of) one chunk of input before it is kept.
  virtual errors::Error Read(std::span<const std::uint8_t> data);

 private:
  protoruntime::Bytes raw_;
};

namespace detail {

// The reader's loop over one message's fields: the tag checks with the message's texts, then
// field(number, wireType, data, i) for each field; it returns false for a field it does not read,
// which is then measured with the skip routine and passed over. A handled field leaves i at its end.
template <class F>
errors::Error ReadFields(std::span<const std::uint8_t> d, std::string_view message, F&& field) {
  std::size_t i = 0;
  while (i < d.size()) {
    std::size_t start = i;
    std::uint64_t tag = 0;
    if (auto err = protoruntime::ReadVarint(d, i, tag, errIntegerOverflow)) return err;
    int wireType = static_cast<int>(tag & 7);
    auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(tag >> 3));
    if (wireType == 4) return errors::New("proto: " + std::string(message) + ": wiretype end group for non-group");
    if (number <= 0) {
      return errors::New("proto: " + std::string(message) + ": illegal tag " + std::to_string(number) +
                         " (wire type " + std::to_string(wireType) + ")");
    }
    bool handled = false;
    if (auto err = field(number, wireType, d, i, handled)) return err;
    if (handled) continue;
    auto [skipped, err] = protoruntime::Skip(d.subspan(start), wireErrors);
    if (err) return err;
    if (skipped < 0 || static_cast<std::uint64_t>(skipped) > d.size() - start) return errors::ErrUnexpectedEOF;
    i = start + static_cast<std::size_t>(skipped);
  }
  return {};
}

// "proto: wrong wireType = N for field Member".
errors::Error WrongWireType(int wireType, std::string_view member);

}  // namespace detail

// Registers the object types our schemas embed, under their published full names.
void Register();

}  // namespace k8s
