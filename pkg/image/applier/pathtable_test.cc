#include "pkg/image/applier/internal/pathtable.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/image/applier/internal/siphash.h"

namespace applier {
namespace {

// Enough paths to grow the slots many times and fill several chunks, with names shared between
// parents and parents that are prefixes of siblings: every path keeps its own node, found again
// by its path, and gives its path back.
TEST(PathTable, ManyPathsKeepDistinctNodes) {
  PathTable t;
  std::map<std::string, PathTable::Id> ids;
  for (int d = 0; d < 60; ++d) {
    for (int f = 0; f < 400; ++f) {
      std::string dir = "usr/share/doc/pkg" + std::to_string(d);
      for (std::string rel : {dir + "/file" + std::to_string(f), dir + "x/file" + std::to_string(f),
                              "file" + std::to_string(f) + "/" + dir}) {
        ids[rel] = t.Add(rel);
      }
    }
  }
  std::map<PathTable::Id, std::string> seen;
  for (const auto& [rel, id] : ids) {
    ASSERT_TRUE(seen.emplace(id, rel).second) << rel << " shares its node with " << seen[id];
    EXPECT_EQ(t.Find(rel), id) << rel;
    EXPECT_EQ(t.Add(rel), id) << rel;
    EXPECT_EQ(t.Path(id), rel);
  }
  EXPECT_EQ(t.Find(""), PathTable::kRoot);
  EXPECT_EQ(t.Path(PathTable::kRoot), "");
  EXPECT_EQ(t.Find("usr/share/doc/pkg1/file400"), PathTable::kNone);
  EXPECT_EQ(t.Find("usr/share/nothing/file1"), PathTable::kNone);
  EXPECT_EQ(t.Child(t.Find("usr/share"), "doc"), t.Find("usr/share/doc"));
}

// Names whose kind changes within the layer are answered as made either way, and a directory
// keeps its node (for what was made below it) whatever came first; a directory made only as a
// parent has a node but was not made.
TEST(PathTable, MadeEntriesOfEitherKind) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, bool>> made;  // path, directory
    bool made_x, node_x, made_in;                    // d/x made, d/x a node, d/x/in made
  };
  const Case cases[] = {
      {"file", {{"d/x", false}}, true, false, false},
      {"directory", {{"d/x", true}}, true, true, false},
      {"file then directory", {{"d/x", false}, {"d/x", true}, {"d/x/in", false}}, true, true, true},
      {"directory then file", {{"d/x", true}, {"d/x/in", false}, {"d/x", false}}, true, true, true},
      {"file then entries below", {{"d/x", false}, {"d/x/in", false}}, true, true, true},
      {"parent only", {{"d/x/in", false}}, false, true, true},
      {"elsewhere", {{"e/x", false}, {"x", false}, {"d/xx", false}, {"d/X", true}}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathTable t;
    for (const auto& [path, dir] : c.made) t.Made(path, dir);
    const PathTable::Id d = t.Find("d");
    if (d == PathTable::kNone) {
      EXPECT_FALSE(c.made_x || c.node_x);
      continue;
    }
    EXPECT_EQ(t.WasMade(d, "x"), c.made_x);
    const PathTable::Id x = t.Child(d, "x");
    EXPECT_EQ(x != PathTable::kNone, c.node_x);
    if (x == PathTable::kNone) continue;
    EXPECT_EQ(t.Path(x), "d/x");
    EXPECT_EQ(t.WasMade(x, "in"), c.made_in);
    EXPECT_FALSE(t.WasMade(x, "x"));
  }
}

// Tens of thousands of entries asked about while they are still being added (in bursts of
// every size, so that the sorted runs are made and merged in many ways): every entry made is
// found under its own parent, no other name or parent is.
TEST(PathTable, ManyEntriesAskedWhileAdding) {
  PathTable t;
  std::set<std::pair<std::string, std::string>> made;  // parent, name
  std::mt19937 rng(7);
  auto ask = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string dir = "p" + std::to_string(rng() % 40);
      const std::string name = "f" + std::to_string(rng() % 40000);
      const PathTable::Id p = t.Find(dir);
      if (p == PathTable::kNone) continue;
      ASSERT_EQ(t.WasMade(p, name), made.count({dir, name}) == 1) << dir << "/" << name;
    }
  };
  for (int burst = 1; made.size() < 30000; burst = burst * 3 % 1000 + 1) {
    for (int i = 0; i < burst; ++i) {
      const std::string dir = "p" + std::to_string(rng() % 40);
      const std::string name = "f" + std::to_string(rng() % 40000);
      t.Made(dir + "/" + name, false);
      made.emplace(dir, name);
    }
    ask(20);
  }
  for (const auto& [dir, name] : made) ASSERT_TRUE(t.WasMade(t.Find(dir), name)) << dir << "/" << name;
  ask(20000);
}

// The keyed hash against the library's own for messages of every length around the word size,
// under a random key.
TEST(SipHash, MatchesReference) {
  std::mt19937_64 rng(std::random_device{}());
  const SipKey key{rng(), rng()};
  unsigned char raw[16];
  std::memcpy(raw, &key.k0, 8);
  std::memcpy(raw + 8, &key.k1, 8);
  std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
  ASSERT_TRUE(mac);
  std::string data;
  for (size_t len = 0; len < 40; ++len) {
    SCOPED_TRACE(len);
    const std::uint32_t prefix = static_cast<std::uint32_t>(rng());
    std::string msg(reinterpret_cast<const char*>(&prefix), 4);
    msg += data;
    std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    size_t size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
    ASSERT_EQ(EVP_MAC_init(ctx.get(), raw, sizeof raw, params), 1);
    ASSERT_EQ(EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
    unsigned char out[8];
    size_t outlen = 0;
    ASSERT_EQ(EVP_MAC_final(ctx.get(), out, &outlen, sizeof out), 1);
    std::uint64_t want;
    std::memcpy(&want, out, sizeof want);
    EXPECT_EQ(SipHash24(key, prefix, data), want);
    data += static_cast<char>(rng());
  }
  // The published vector: key 00..0f, message 00..0e.
  EXPECT_EQ(SipHash24({0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}, 0x03020100,
                      "\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e"),
            0xa129ca6149be45e5ULL);
}

}  // namespace
}  // namespace applier
