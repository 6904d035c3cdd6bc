/*
 * Remembers what an unpack made and answers whether a name was made in a given directory.
 * Directories are nodes packed one after another in a growing region and found through an
 * open-addressing table hashed by parent and name. Other entries leave only a 64-bit hash, which
 * Made appends to a list; WasMade sorts new hashes into runs when asked and searches those. Ids
 * are byte offsets, so they stay valid when the region moves, while pointers and views into it do
 * not.
 */
#include "pkg/image/applier/internal/pathtable.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

namespace applier {

// A false match would let a lower layer's entry stay under an opaque marker. With a random
// secret key the hashes of distinct (parent, name) pairs are independent 64-bit values to anyone
// without the key, so a layer cannot aim at one, and a layer of n entries asked m names meets one
// by chance with a probability below n*m/2^64: under 10^-7 for a million of each.

PathTable::Region& PathTable::Region::operator=(Region&& o) noexcept {
  if (this != &o) {
    if (base_) munmap(base_, size_);
    base_ = o.base_;
    size_ = o.size_;
    // Emptied so that the other object's destructor does not unmap the pages taken over.
    o.base_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

PathTable::Region::~Region() {
  if (base_) munmap(base_, size_);
}

void PathTable::Region::Resize(size_t bytes) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. A region never shrinks.
  bytes = (bytes + page - 1) / page * page;
  if (bytes <= size_) return;
  void* p = base_ ? mremap(base_, size_, bytes, MREMAP_MAYMOVE)
                  : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The members change only after this check, so a failed growth leaves the old mapping in use.
  if (p == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<std::uint8_t*>(p);
  size_ = bytes;
}

PathTable::PathTable() {
  std::random_device rd;
  key_.k0 = static_cast<std::uint64_t>(rd()) << 32 | rd();
  key_.k1 = static_cast<std::uint64_t>(rd()) << 32 | rd();
  nodes_.Resize(64 * 1024);
  slots_.Resize(1024 * sizeof(Id));
  // The slot count stays a power of two, so that masking a hash yields an index.
  mask_ = 1023;
  // New pages are zero, which is the root's id, so empty slots must be written explicitly before
  // the first lookup.
  std::fill_n(Slots(), mask_ + 1, kNone);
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
  // The length sits at an odd offset and names have varying sizes, so fields are copied rather
  // than read through a typed pointer.
  std::memcpy(&len, n + 5, sizeof len);
  return {reinterpret_cast<const char*>(n + kHeader), len};
}

PathTable::Id PathTable::NewNode(Id parent, std::string_view name) {
  const size_t size = kHeader + name.size();
  if (used_ + size >= kNone) throw std::bad_alloc();  // beyond what an id can address
  // Growing can move the region, so the node's address is taken afterwards, and name must not
  // point into the region.
  if (used_ + size > nodes_.size()) nodes_.Resize(std::max(nodes_.size() * 2, used_ + size));
  const auto id = static_cast<Id>(used_);
  std::uint8_t* n = At(id);
  std::memcpy(n, &parent, sizeof parent);
  n[4] = 0;
  const auto len = static_cast<std::uint16_t>(name.size());
  std::memcpy(n + 5, &len, sizeof len);
  std::memcpy(n + kHeader, name.data(), name.size());
  used_ += size;
  return id;
}

void PathTable::GrowSlots() {
  Region old = std::move(slots_);
  const Id* from = reinterpret_cast<const Id*>(old.data());
  const size_t n = mask_ + 1;
  slots_.Resize(2 * n * sizeof(Id));
  mask_ = 2 * n - 1;
  std::fill_n(Slots(), 2 * n, kNone);
  for (size_t j = 0; j < n; ++j) {
    const Id id = from[j];
    if (id == kNone) continue;
    // Slots hold ids only, so the hash is computed again. One more bit now counts: low bits giving
    // slot 511 of 1024 give 511 or 1535 of 2048, before probing. The ids are distinct, so no
    // comparison is needed.
    size_t i = Hash(ParentOf(id), NameOf(id)) & mask_;
    while (Slots()[i] != kNone) i = (i + 1) & mask_;
    Slots()[i] = id;
  }
}

PathTable::Id PathTable::ChildHashed(Id parent, std::string_view name, std::uint64_t h) const {
  // Ends at the first empty slot, which exists because the table is at most half full. Entries are
  // never removed, so a gap proves absence.
  for (size_t i = h & mask_; Slots()[i] != kNone; i = (i + 1) & mask_) {
    const Id id = Slots()[i];
    if (ParentOf(id) == parent && NameOf(id) == name) return id;
  }
  return kNone;
}

PathTable::Id PathTable::Child(Id parent, std::string_view name) const {
  return ChildHashed(parent, name, Hash(parent, name));
}

PathTable::Id PathTable::AddChild(Id parent, std::string_view name) {
  // Only names that a directory was made under come here, far shorter than a node can hold; a
  // longer one is cut rather than written past its length field.
  if (name.size() > 0xffff) name = name.substr(0, 0xffff);
  const std::uint64_t h = Hash(parent, name);
  if (Id id = ChildHashed(parent, name, h); id != kNone) return id;
  // Keeps the table at most half full: with 1024 slots the 513th entry doubles it. This must come
  // before the index is computed, as growing changes the mask.
  if ((count_ + 1) * 2 > mask_ + 1) GrowSlots();
  const Id id = NewNode(parent, name);
  size_t i = h & mask_;
  while (Slots()[i] != kNone) i = (i + 1) & mask_;
  Slots()[i] = id;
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
  // Stops at the first missing component; an empty path gives the root.
  while (!rel.empty() && id != kNone) {
    size_t slash = rel.find('/');
    id = Child(id, rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return id;
}

std::string PathTable::Path(Id id) const {
  std::vector<std::string_view> parts;
  // Collects names from the node up to the root, hence the reversed loop below.
  for (; id != kRoot; id = ParentOf(id)) parts.push_back(NameOf(id));
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

void PathTable::Made(std::string_view rel, bool dir) {
  const size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string_view name = rel.substr(slash + 1);
  // Consecutive entries of one directory reuse its id instead of walking the path again.
  if (parent != last_dir_) {
    last_dir_id_ = Add(parent);
    last_dir_.assign(parent);
  }
  if (dir) {
    // Only this sets the mark; a directory added merely as a parent stays unmarked and does not
    // count as made.
    At(AddChild(last_dir_id_, name))[4] = 1;
    return;
  }
  const std::uint64_t h = Hash(last_dir_id_, name);
  // Catches only a repeat of the last hash; other duplicates are stored again, which the search
  // tolerates.
  if (hashes_ > 0 && Hashes()[hashes_ - 1] == h) return;  // the same name again
  if ((hashes_ + 1) * sizeof h > made_.size()) made_.Resize(std::max<size_t>(made_.size() * 2, 64 * 1024));
  Hashes()[hashes_++] = h;
}

void PathTable::SortHashes() {
  size_t begin = sorted_;
  while (!runs_.empty()) {
    const size_t prev = runs_.size() > 1 ? runs_[runs_.size() - 2] : 0;
    // Absorbs earlier runs until the one before is more than twice as long as the tail, which
    // keeps the runs few. With one run of 1000, 100 new hashes form a second run; 500 more then
    // absorb both into one of 1600.
    if (2 * (hashes_ - begin) < begin - prev) break;
    begin = prev;
    runs_.pop_back();
  }
  std::sort(Hashes() + begin, Hashes() + hashes_);
  runs_.push_back(hashes_);
  sorted_ = hashes_;
}

bool PathTable::WasMade(Id parent, std::string_view name) {
  const std::uint64_t h = Hash(parent, name);
  if (Id id = ChildHashed(parent, name, h); id != kNone && At(id)[4] != 0) return true;
  // Sorting waits until a question comes, so a series of Made calls without one costs no sorting.
  if (sorted_ < hashes_) SortHashes();
  size_t begin = 0;
  // runs_ holds only end positions; each run begins where the one before ended.
  for (size_t end : runs_) {
    if (std::binary_search(Hashes() + begin, Hashes() + end, h)) return true;
    begin = end;
  }
  return false;
}

}  // namespace applier
