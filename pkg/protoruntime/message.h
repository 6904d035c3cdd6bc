// The interface every schema message and every embedded Kubernetes object offers to the runtime:
// the generic writer, merge, drop of retained fields and the type registry work through it. The
// messages' own encoding paths never go through it (they call each other's final overrides).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/protoruntime/record_cache.h"

namespace protoruntime {

// An owned byte list: encodings, retained fields, byte strings.
using Bytes = std::vector<std::uint8_t>;

class Message {
 public:
  virtual ~Message() = default;

  // The full schema name ("wendle.AddPodRequest").
  virtual std::string_view TypeName() const = 0;
  // The exact number of bytes that MarshalToSizedBuffer writes.
  virtual std::size_t Size() const = 0;
  // Writes the encoding so that it ends at the end of buf; returns the count written.
  virtual errors::Result<std::size_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const = 0;
  // Reads the wire form, merging into what the message holds.
  virtual errors::Error Unmarshal(std::span<const std::uint8_t> data) = 0;
  virtual void Reset() = 0;
  virtual std::string String() const = 0;

  // The message's retained fields (fields its schema does not name), or null when it keeps none.
  virtual Bytes* RetainedFields() { return nullptr; }
  // Calls fn for every message this one holds directly (members, list elements, map values).
  virtual void ForEachNested(const std::function<void(Message&)>& fn) { (void)fn; }

  // Records held by pointer come from the per-thread record cache (a virtual destructor hands
  // the dynamic type's size back).
  static void* operator new(std::size_t size) { return AllocateRecord(size); }
  static void operator delete(void* block, std::size_t size) noexcept { FreeRecord(block, size); }

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message(Message&&) = default;
  Message& operator=(const Message&) = default;
  Message& operator=(Message&&) = default;
};

}  // namespace protoruntime
