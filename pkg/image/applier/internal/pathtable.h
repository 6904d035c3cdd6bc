// What an unpack has made in one layer, kept compact. Directories are nodes (parent node, name)
// in one table, so that their paths can be rebuilt and walked; every other entry is kept only as
// a keyed 64-bit hash of (parent node, name), which is all it takes to tell whether the layer made
// it: 8 bytes for a file rather than its name. Everything lives in mappings of the table's own,
// given back to the system whole when the table goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/image/applier/internal/siphash.h"

namespace applier {

class PathTable {
 public:
  using Id = std::uint32_t;
  static constexpr Id kRoot = 0;           // the empty path
  static constexpr Id kNone = 0xffffffff;  // no such path

  PathTable();
  // The directory node of rel ("a/b/c", no empty, "." or ".." components), added with its parents.
  Id Add(std::string_view rel);
  // The directory node of name inside parent, added if missing.
  Id AddChild(Id parent, std::string_view name);
  // The directory node of rel, or kNone.
  Id Find(std::string_view rel) const;
  // The directory node of name inside parent, or kNone.
  Id Child(Id parent, std::string_view name) const;
  // The path of a node ("" for the root).
  std::string Path(Id id) const;
  // Notes that the layer made rel, a directory (which gets a node) or anything else.
  void Made(std::string_view rel, bool dir);
  // Whether name in the directory parent was noted with Made, as either kind.
  bool WasMade(Id parent, std::string_view name);

 private:
  // Anonymous memory that grows in place or moves whole (its pages, not copies of them).
  class Region {
   public:
    Region() = default;
    Region(Region&& o) noexcept : base_(o.base_), size_(o.size_) { o.base_ = nullptr, o.size_ = 0; }
    Region& operator=(Region&& o) noexcept;
    ~Region();
    std::uint8_t* data() const { return base_; }
    size_t size() const { return size_; }
    // At least bytes, keeping the content; new bytes are zero.
    void Resize(size_t bytes);

   private:
    std::uint8_t* base_ = nullptr;
    size_t size_ = 0;
  };

  // A node: parent (4 bytes), made by the layer (1), name length (2), name. Ids are offsets.
  static constexpr size_t kHeader = 7;
  std::uint8_t* At(Id id) const { return nodes_.data() + id; }
  Id ParentOf(Id id) const;
  std::string_view NameOf(Id id) const;
  std::uint64_t Hash(Id parent, std::string_view name) const { return SipHash24(key_, parent, name); }
  Id* Slots() const { return reinterpret_cast<Id*>(slots_.data()); }
  std::uint64_t* Hashes() const { return reinterpret_cast<std::uint64_t*>(made_.data()); }
  Id ChildHashed(Id parent, std::string_view name, std::uint64_t h) const;
  Id NewNode(Id parent, std::string_view name);
  void GrowSlots();
  void SortHashes();

  SipKey key_;
  Region nodes_;
  size_t used_ = 0;
  Region slots_;  // open addressing over the nodes; kNone is empty
  size_t mask_ = 0;
  size_t count_ = 0;
  // The other entries' hashes, appended; sorted in runs when asked, each run under half the
  // one before it, so that a lookup searches few runs and each hash is sorted again few times.
  Region made_;
  size_t hashes_ = 0;
  size_t sorted_ = 0;         // hashes in runs; the rest is the unsorted tail
  std::vector<size_t> runs_;  // where each run ends
  std::string last_dir_;      // the parent of the last Made, which the next one most often shares
  Id last_dir_id_ = kRoot;
};

}  // namespace applier
