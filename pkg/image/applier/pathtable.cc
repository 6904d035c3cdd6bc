#include "pkg/image/applier/pathtable.h"

#include <cstring>
#include <functional>
#include <random>

namespace applier {
namespace {

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

PathTable::PathTable() : slots_(1024, kNone), seed_(std::random_device{}()) {
  chunks_.push_back(std::make_unique<std::uint8_t[]>(kChunk));
  NewNode(kNone, "");  // the root, at offset 0
}

PathTable::Id PathTable::ParentOf(Id id) const {
  Id p;
  std::memcpy(&p, At(id), sizeof p);
  return p;
}

std::string_view PathTable::NameOf(Id id) const {
  const std::uint8_t* n = At(id);
  std::uint16_t len;
  std::memcpy(&len, n + 5, sizeof len);
  return {reinterpret_cast<const char*>(n + kHeader), len};
}

size_t PathTable::Hash(Id parent, std::string_view name) const {
  return static_cast<size_t>(Mix(std::hash<std::string_view>{}(name) ^ Mix(parent ^ seed_)));
}

PathTable::Id PathTable::NewNode(Id parent, std::string_view name) {
  const size_t size = kHeader + name.size();
  if (used_ + size > kChunk) {
    chunks_.push_back(std::make_unique<std::uint8_t[]>(kChunk));
    used_ = 0;
  }
  const Id id = static_cast<Id>((chunks_.size() - 1) * kChunk + used_);
  std::uint8_t* n = At(id);
  std::memcpy(n, &parent, sizeof parent);
  n[4] = 0;
  const auto len = static_cast<std::uint16_t>(name.size());
  std::memcpy(n + 5, &len, sizeof len);
  std::memcpy(n + kHeader, name.data(), name.size());
  used_ += size;
  return id;
}

void PathTable::Grow() {
  std::vector<Id> old(slots_.size() * 2, kNone);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (Id id : old) {
    if (id == kNone) continue;
    size_t i = Hash(ParentOf(id), NameOf(id)) & mask;
    while (slots_[i] != kNone) i = (i + 1) & mask;
    slots_[i] = id;
  }
}

PathTable::Id PathTable::Child(Id parent, std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = Hash(parent, name) & mask; slots_[i] != kNone; i = (i + 1) & mask) {
    const Id id = slots_[i];
    if (ParentOf(id) == parent && NameOf(id) == name) return id;
  }
  return kNone;
}

PathTable::Id PathTable::AddChild(Id parent, std::string_view name) {
  if (Id id = Child(parent, name); id != kNone) return id;
  // Only names that a file was made under come here, far shorter than a chunk; a longer one is
  // cut rather than written past its chunk.
  if (name.size() > kChunk - kHeader) name = name.substr(0, kChunk - kHeader);
  if ((count_ + 1) * 2 > slots_.size()) Grow();
  const Id id = NewNode(parent, name);
  const size_t mask = slots_.size() - 1;
  size_t i = Hash(parent, name) & mask;
  while (slots_[i] != kNone) i = (i + 1) & mask;
  slots_[i] = id;
  ++count_;
  return id;
}

PathTable::Id PathTable::Add(std::string_view rel) {
  Id id = kRoot;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    id = AddChild(id, rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return id;
}

PathTable::Id PathTable::Find(std::string_view rel) const {
  Id id = kRoot;
  while (!rel.empty() && id != kNone) {
    size_t slash = rel.find('/');
    id = Child(id, rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return id;
}

std::string PathTable::Path(Id id) const {
  std::vector<std::string_view> parts;
  for (; id != kRoot; id = ParentOf(id)) parts.push_back(NameOf(id));
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

}  // namespace applier
