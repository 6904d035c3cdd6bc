// The paths an unpack has seen, kept compact: each path is a node (parent node, name) in one
// table, so that a layer of tens of thousands of entries costs a few tens of bytes per entry
// rather than a string of its whole path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace applier {

class PathTable {
 public:
  using Id = std::uint32_t;
  static constexpr Id kRoot = 0;           // the empty path
  static constexpr Id kNone = 0xffffffff;  // no such path

  PathTable();
  // The node of rel ("a/b/c", no empty, "." or ".." components), added with its parents.
  Id Add(std::string_view rel);
  // The node of name inside parent, added if missing.
  Id AddChild(Id parent, std::string_view name);
  // The node of rel, or kNone.
  Id Find(std::string_view rel) const;
  // The node of name inside parent, or kNone.
  Id Child(Id parent, std::string_view name) const;
  // The path of a node ("" for the root).
  std::string Path(Id id) const;
  void Mark(Id id) { At(id)[4] = 1; }
  bool Marked(Id id) const { return At(id)[4] != 0; }

 private:
  // A node: parent (4 bytes), mark (1), name length (2), name. Ids are offsets into the chunks.
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kHeader = 7;
  std::uint8_t* At(Id id) const { return chunks_[id / kChunk].get() + id % kChunk; }
  Id ParentOf(Id id) const;
  std::string_view NameOf(Id id) const;
  size_t Hash(Id parent, std::string_view name) const;
  Id NewNode(Id parent, std::string_view name);
  void Grow();

  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  size_t used_ = 0;        // in the last chunk
  std::vector<Id> slots_;  // open addressing; kNone is empty
  size_t count_ = 0;
  std::uint64_t seed_;
};

}  // namespace applier
