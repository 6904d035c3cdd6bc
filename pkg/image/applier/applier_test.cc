#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <zstd.h>

#include <optional>

#include "pkg/image/applier/apply.h"
#include "pkg/image/applier/layer.h"
#include "pkg/image/applier/unpack.h"
#include "pkg/image/snapshot/mount.h"
#include "pkg/image/snapshot/store.h"
#include "test/files/files.h"
#include "test/pull/chunk_reader.h"
#include "test/pull/fixtures.h"
#include "pkg/mounts/mounts.h"

namespace applier {
namespace {

using pulltest::Exists;
using pulltest::Sh;
using filestest::ReadFile;

std::string Sha256Of(const std::string& path) {
  filestest::TempDir tmp("pellum-sha");
  Sh("sha256sum '" + path + "' | cut -c1-64 | tr -d '\\n' > '" + tmp.path() + "/sum'");
  return "sha256:" + ReadFile(tmp.path() + "/sum");
}

errors::Error ApplyFile(const std::string& blob, std::optional<Compression> c, const std::string& root,
                        std::string* digest = nullptr) {
  pulltest::FileReader r(blob);
  auto [res, err] = Apply(r, c, root);
  if (digest) *digest = res.Digest;
  return err;
}

// Unpacks the named tar fixture into tmp/root (made empty); returns the root.
errors::Result<std::string> UnpackFixture(const std::string& fixture, const filestest::TempDir& tmp) {
  std::string tar = tmp / "layer.tar", root = tmp / "root";
  pulltest::MakeTar(fixture, tar);
  if (mkdir(root.c_str(), 0755) != 0) return {root, errors::Errno(errno)};
  return {root, ApplyFile(tar, std::nullopt, root)};
}

struct CompressionCase {
  const char* name;
  const char* cmd;  // makes $T.z from $T
  std::optional<Compression> given;
};

// The same tar as plain, gzip (several members), zstd (several frames): found by signature or
// given by media type, the tree and the digest of the uncompressed stream come out the same.
TEST(ApplierDecompress, FormatsAndDigest) {
  filestest::TempDir tmp{"pellum-pull"};
  std::string tar = tmp / "layer.tar";
  pulltest::MakeTar("features", tar);
  // Padding beyond the end marker must count in the digest too.
  Sh("head -c 4096 /dev/zero >> " + tar);
  const std::string want = Sha256Of(tar);
  const CompressionCase cases[] = {
      {"plain", "cp $T $T.z", std::nullopt},
      {"plain-given", "cp $T $T.z", Compression::None},
      {"gzip", "gzip -c $T > $T.z", std::nullopt},
      {"gzip-members", "head -c 3000 $T | gzip -c > $T.z; tail -c +3001 $T | gzip -c >> $T.z", std::nullopt},
      {"gzip-given", "gzip -c $T > $T.z", Compression::Gzip},
      {"zstd", "zstd -q -c $T > $T.z", std::nullopt},
      {"zstd-frames", "head -c 3000 $T | zstd -q -c > $T.z; tail -c +3001 $T | zstd -q -c >> $T.z",
       Compression::Zstd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh("T=" + tar + "; " + c.cmd), 0);
    std::string root = tmp / c.name;
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::string digest;
    auto err = ApplyFile(tar + ".z", c.given, root, &digest);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(digest, want);
    EXPECT_EQ(ReadFile(root + "/etc/passwd"), "root:x:0:0\n");
    EXPECT_EQ(ReadFile(root + "/deep/a/b/c"), "c");
  }
}

TEST(ApplierDecompress, TruncatedAndCorruptStreamsFail) {
  filestest::TempDir tmp{"pellum-pull"};
  std::string tar = tmp / "layer.tar";
  pulltest::MakeTar("features", tar);
  const char* cmds[] = {
      "gzip -c $T | head -c 300 > $T.z",
      "zstd -q -c $T | head -c 300 > $T.z",
      "gzip -c $T > $T.g; head -c 20 $T.g > $T.z; printf 'garbage-garbage-garbage' >> $T.z; tail -c +44 $T.g >> $T.z",
      "head -c 2000 $T > $T.z",  // inside a file's data
  };
  for (const char* cmd : cmds) {
    SCOPED_TRACE(cmd);
    ASSERT_EQ(Sh(std::string("T=") + tar + "; " + cmd), 0);
    filestest::TempDir root("pellum-root");
    EXPECT_TRUE(ApplyFile(tar + ".z", std::nullopt, root.path()));
  }
  struct Case {
    const char* mediaType;
    Compression want;
  } known[] = {
      {"application/vnd.oci.image.layer.v1.tar", Compression::None},
      {"application/vnd.oci.image.layer.v1.tar+zstd", Compression::Zstd},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", Compression::Gzip},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar", Compression::None},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", Compression::Gzip},
  };
  for (const auto& c : known) {
    auto [got, err] = CompressionOfMediaType(c.mediaType);
    EXPECT_FALSE(err) << c.mediaType;
    EXPECT_EQ(got, c.want) << c.mediaType;
  }
  EXPECT_TRUE(CompressionOfMediaType("application/vnd.oci.image.config.v1+json").second);
}

// A gzip member whose header sets a reserved flag bit (0x20, 0x40, 0x80) is refused, as RFC 1952
// asks: in the first member and in a later one.
TEST(ApplierDecompress, GzipReservedFlagsAreRefused) {
  filestest::TempDir tmp{"pellum-pull"};
  std::string tar = tmp / "layer.tar";
  pulltest::MakeTar("features", tar);
  // Compressed from a pipe, a member's flag byte (its fourth) is 0: any bit set there is reserved.
  ASSERT_EQ(Sh("T=" + tar + "; head -c 3000 $T | gzip -c > $T.1; tail -c +3001 $T | gzip -c > $T.2"), 0);
  ASSERT_EQ(Sh("T=" + tar + "; test \"$(od -An -tx1 -j3 -N1 $T.1)\" = ' 00'"), 0);
  struct Case {
    const char* name;
    const char* cmd;  // makes $T.z from the members $T.1 and $T.2
    bool ok;
  } cases[] = {
      {"both members clean", "cat $T.1 $T.2 > $T.z", true},
      {"first member 0x20", "{ head -c 3 $T.1; printf '\\040'; tail -c +5 $T.1; cat $T.2; } > $T.z", false},
      {"second member 0x80", "{ cat $T.1; head -c 3 $T.2; printf '\\200'; tail -c +5 $T.2; } > $T.z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh("T=" + tar + "; " + c.cmd), 0);
    filestest::TempDir root("pellum-root");
    auto err = ApplyFile(tar + ".z", Compression::Gzip, root.path());
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (!c.ok) {
      EXPECT_THAT(err.Text(), ::testing::HasSubstr("reserved"));
    }
  }
}

// A zstd frame of one raw block holding content, whose header declares the window that the
// window descriptor byte gives (exponent in the high five bits, eighths in the low three).
std::string ZstdFrameWithWindow(unsigned char windowDescriptor, const std::string& content) {
  std::string f("\x28\xb5\x2f\xfd", 4);
  f += '\0';  // no content size, no checksum, not single-segment: the window descriptor follows
  f += static_cast<char>(windowDescriptor);
  std::uint32_t block = 1u | static_cast<std::uint32_t>(content.size()) << 3;  // last block, raw
  for (int i = 0; i < 3; ++i) f += static_cast<char>(block >> (8 * i));
  return f + content;
}

// The decoder's window is bounded at 8 MiB: a frame declaring more fails before any memory for
// it is taken.
TEST(ApplierDecompress, ZstdWindowIsBounded) {
  filestest::TempDir tmp{"pellum-pull"};
  std::string tar = tmp / "layer.tar";
  ASSERT_EQ(Sh("mkdir -p " + tmp / "src" + " && echo hi > " + tmp / "src/f" + " && tar -C " + tmp / "src" +
               " -cf " + tar + " f"),
            0);
  const std::string content = ReadFile(tar);
  ASSERT_LE(content.size(), 128u << 10);
  struct Case {
    const char* name;
    unsigned char descriptor;
    bool ok;
  } cases[] = {
      {"8 MiB", 0x68, true},
      {"9 MiB", 0x69, false},
      {"128 MiB", 0x88, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string blob = tmp / "blob.zst";
    filestest::WriteFile(blob, ZstdFrameWithWindow(c.descriptor, content));
    filestest::TempDir root("pellum-root");
    auto err = ApplyFile(blob, std::nullopt, root.path());
    if (c.ok) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(ReadFile(root.path() + "/f"), "hi\n");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "zstd: frame window larger than the 8 MiB limit");
    }
  }
}

// The optional header fields of RFC 1952 (extra field, name, comment) and the header CRC, which
// gzip itself does not write; a wrong header CRC is refused.
TEST(ApplierDecompress, GzipHeaderFieldsAndHeaderCRC) {
  filestest::TempDir tmp{"pellum-pull"};
  std::string tar = tmp / "layer.tar";
  pulltest::MakeTar("features", tar);
  // Writes $T.z: the tar as one member whose header CRC is xor-ed with $X.
  const std::string member = R"(python3 -c '
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
h = bytes([0x1f, 0x8b, 8, 2 | 4 | 8 | 16]) + bytes(4) + bytes([0, 3])
h += struct.pack("<H", 5) + b"extra" + b"name\0" + b"comment\0"
h += struct.pack("<H", (zlib.crc32(h) ^ int(sys.argv[2])) & 0xffff)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
sys.stdout.buffer.write(h + c.compress(data) + c.flush() + struct.pack("<II", zlib.crc32(data), len(data)))
' $T $X > $T.z)";
  for (int x : {0, 1}) {
    SCOPED_TRACE(x);
    ASSERT_EQ(Sh("T=" + tar + "; X=" + std::to_string(x) + "; " + member), 0);
    ASSERT_EQ(Sh("gzip -t " + tar + ".z 2>/dev/null") != 0, x != 0);
    filestest::TempDir root("pellum-root");
    auto err = ApplyFile(tar + ".z", std::nullopt, root.path());
    EXPECT_EQ(!err, x == 0) << err.Text();
    if (!err) {
      EXPECT_EQ(ReadFile(root.path() + "/etc/passwd"), "root:x:0:0\n");
    }
  }
}

// Reads a whole decompressed stream, the source handing out pieces of at most `chunk` bytes.
errors::Result<std::string> Decompressed(std::string_view stream, Compression c, size_t chunk) {
  pulltest::ChunkReader src(stream, chunk);
  auto r = NewDecompressor(src, c);
  std::string out;
  std::uint8_t buf[4096];
  while (true) {
    auto [n, err] = r->Read(buf, sizeof buf);
    if (err) return {out, err};
    if (n == 0) return {out, {}};
    out.append(reinterpret_cast<char*>(buf), n);
  }
}

// Zstandard frames and skippable frames, however the reads split them; the formats of the
// library's versions before 1.0, and a frame shorter than its header says, are refused alike.
TEST(ApplierDecompress, ZstdFramesChecked) {
  const std::string text(5000, 'z');
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
  const std::string skippable("\x50\x2a\x4d\x18\x03\0\0\0abc", 11);
  const std::string legacy("\x27\xb5\x2f\xfd\x04\x06\0\0\0", 9);  // a pre-1.0 frame
  for (size_t chunk : {1, 3, 4, 5, 1 << 20}) {
    SCOPED_TRACE(chunk);
    auto [out, err] = Decompressed(skippable + frame + skippable + frame, Compression::Zstd, chunk);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out, text + text);
    for (const std::string& bad : {legacy, frame + legacy}) {
      auto [part, berr] = Decompressed(bad, Compression::Zstd, chunk);
      EXPECT_THAT(berr.Text(), ::testing::HasSubstr("not a Zstandard frame"));
    }
    // Declares two bytes of content, then ends after two empty blocks.
    const std::string shorter("\x28\xb5\x2f\xfd\x20\x02\0\0\0\x01\0\0", 12);
    EXPECT_TRUE(Decompressed(shorter, Compression::Zstd, chunk).second);
    EXPECT_TRUE(Decompressed(frame + shorter, Compression::Zstd, chunk).second);
  }
}

TEST(ApplierUnpack, EntryKindsAndMetadata) {
  filestest::TempDir tmp{"pellum-pull"};
  auto [root, err] = UnpackFixture("features", tmp);
  ASSERT_FALSE(err) << err.Text();

  struct stat st;
  ASSERT_EQ(lstat((root + "/etc/passwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_nlink, 2u) << "etc/hard is a hard link";
  char val[64] = {};
  ASSERT_EQ(lgetxattr((root + "/etc/passwd").c_str(), "user.origin", val, sizeof val), 5);
  EXPECT_STREQ(val, "layer");

  ASSERT_EQ(lstat((root + "/etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << "directory times are set after their entries";
  ASSERT_EQ(lstat((root + "/bin/su").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_EQ(lstat((root + "/tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(lstat((root + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat((root + "/null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  char link[256] = {};
  ASSERT_GT(readlink((root + "/abs").c_str(), link, sizeof link), 0);
  EXPECT_STREQ(link, "/etc/passwd") << "absolute link targets are kept as they are";
  ASSERT_EQ(lstat((root + "/deep/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat((root + "/share/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(lstat((root + "/sg/root").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Two layers through the store and real overlay mounts: whiteouts, an opaque directory, a file
// replaced by a directory and a directory by a file (also below an opaque marker), a hard link
// to a lower layer's file.
TEST(ApplierUnpack, WhiteoutsThroughOverlay) {
  filestest::TempDir tmp{"pellum-pull"};
  std::string lower = tmp / "lower.tar", upper = tmp / "upper.tar";
  pulltest::MakeTar("lower", lower);
  pulltest::MakeTar("upper", upper);
  auto [s, err] = snapshot::Store::Open(tmp / "store");
  ASSERT_FALSE(err);
  std::string parent;
  for (const auto& [tar, name] : {std::pair{lower, std::string("c1")}, std::pair{upper, std::string("c2")}}) {
    auto [mounts, perr] = s->Prepare("k-" + name, parent);
    ASSERT_FALSE(perr) << perr.Text();
    const std::string& file = tar;  // clang 14 cannot capture a structured binding
    auto aerr = snapshot::WithTempMount(mounts, tmp.path(), [&](const std::string& root) {
      return ApplyFile(file, std::nullopt, root);
    });
    ASSERT_FALSE(aerr) << aerr.Text();
    ASSERT_FALSE(s->Commit(name, "k-" + name));
    parent = name;
  }
  auto [view, verr] = s->View("v", "c2");
  ASSERT_FALSE(verr);
  std::string mnt = tmp / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ASSERT_FALSE(mounts::MountAll(view, mnt));
  EXPECT_EQ(ReadFile(mnt + "/keep"), "keep");
  EXPECT_FALSE(Exists(mnt + "/gone"));
  EXPECT_FALSE(Exists(mnt + "/never-existed"));
  EXPECT_FALSE(Exists(mnt + "/.wh.gone"));
  EXPECT_FALSE(Exists(mnt + "/opq/old"));
  EXPECT_FALSE(Exists(mnt + "/opq/sub"));
  EXPECT_FALSE(Exists(mnt + "/opq/.wh..wh..opq"));
  EXPECT_EQ(ReadFile(mnt + "/opq/new"), "new");
  EXPECT_FALSE(Exists(mnt + "/late/sub/old"));
  EXPECT_EQ(ReadFile(mnt + "/late/sub/new"), "new");
  struct stat st;
  ASSERT_EQ(stat((mnt + "/opq").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((mnt + "/swap").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ReadFile(mnt + "/swap/in"), "in");
  ASSERT_EQ(stat((mnt + "/dir2file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(mnt + "/dir2file"), "now a file");
  EXPECT_EQ(ReadFile(mnt + "/hard-to-lower"), "shared");
  EXPECT_FALSE(Exists(mnt + "/mix/old"));
  EXPECT_EQ(ReadFile(mnt + "/mix/f2d/in"), "in");
  EXPECT_EQ(ReadFile(mnt + "/mix/d2f"), "file now");
  EXPECT_EQ(ReadFile(mnt + "/mix/wd/y"), "y");
  EXPECT_FALSE(Exists(mnt + "/mix/wd/low"));
  ASSERT_EQ(stat((mnt + "/hard-to-lower").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_FALSE(mounts::Unmount(mnt));
}

// A layer whose new directories are filled straight in the overlay's upper directory leaves the
// same upper directory (whiteouts and opaque markers included) and the same merged tree as one
// written wholly through the overlay, also where a later entry needs the overlay part way: a hard
// link across, a symbolic link on the way, a new directory removed or emptied through the overlay,
// or a lower directory removed beside it.
TEST(ApplierUnpack, NewDirectoriesWrittenInUpperMatchOverlay) {
  struct Case {
    const char* name;
    std::vector<const char*> present, absent;  // in the merged tree
  };
  const Case cases[] = {
      {"tree",
       {"new/a/f ", "new/a/h 0o100000 0o600 3 0 1 ", "link=new/a/f", "new/x/y/z ", "new/c/kept ", "new/swap 0o40000 0o700",
        "new/rel 0o120000", "lowdir/old ", "lowdir/newsub/file ", "user.d=b'dir'",
        "new/c/mine "},  // the opaque marker hides only what lower layers hold
       {"new/a/b/g "}},
      {"link-to-lower", {"new/hl ", "new/after ", "keep "}, {}},
      {"link-from-lower", {"lowdir/hl ", "new/after "}, {}},
      {"symlink-out", {"lowdir/through ", "new/ln 0o120000", "new/after "}, {"new/ln/"}},
      {"removed-and-made-again", {"new 0o40000 0o711", "new/g "}, {"new/sub"}},
      {"lower-dir-removed-beside", {"new/f ", "new/after ", "lowdir 0o40000 0o700", "lowdir/x "}, {"lowdir/old "}},
      {"opaque-over-merged", {"lowdir/newd/f ", "lowdir/newd/after "}, {"lowdir/old "}},
  };
  filestest::TempDir tmp{"pellum-pull"};
  std::string lower = tmp / "lower.tar";
  pulltest::MakeTar("fresh-lower", lower);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tar = tmp / (std::string(c.name) + ".tar");
    pulltest::MakeTar(std::string("fresh-") + c.name, tar);
    std::string layer[2], merged[2];
    for (int direct = 0; direct < 2; ++direct) {
      std::string dir = tmp / (std::string(c.name) + (direct ? "-direct" : "-overlay"));
      auto [s, err] = snapshot::Store::Open(dir);
      ASSERT_FALSE(err) << err.Text();
      auto [m1, e1] = s->Prepare("k1", "");
      ASSERT_FALSE(e1) << e1.Text();
      ASSERT_FALSE(snapshot::WithTempMount(m1, tmp.path(), [&](const std::string& root) {
        return ApplyFile(lower, std::nullopt, root);
      }));
      ASSERT_FALSE(s->Commit("c1", "k1"));
      auto [m2, e2] = s->Prepare("k2", "c1");
      ASSERT_FALSE(e2) << e2.Text();
      const std::string upper = UpperDir(m2);
      ASSERT_FALSE(upper.empty());
      auto aerr = snapshot::WithTempMount(m2, tmp.path(), [&](const std::string& root) {
        pulltest::FileReader r(tar);
        return Apply(r, std::nullopt, root, direct ? upper : "").second;
      });
      ASSERT_FALSE(aerr) << aerr.Text();
      layer[direct] = pulltest::Listing(upper, "--links --overlay");
      ASSERT_FALSE(s->Commit("c2", "k2"));
      auto [view, verr] = s->View("v", "c2");
      ASSERT_FALSE(verr);
      std::string mnt = dir + "-mnt";
      ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
      ASSERT_FALSE(mounts::MountAll(view, mnt));
      merged[direct] = "\n" + pulltest::Listing(mnt, "--links");
      ASSERT_FALSE(mounts::Unmount(mnt));
      ASSERT_FALSE(s->Close());
    }
    EXPECT_EQ(layer[1], layer[0]);
    EXPECT_EQ(merged[1], merged[0]);
    for (const char* p : c.present) EXPECT_NE(merged[1].find(p), std::string::npos) << p << " in" << merged[1];
    for (const char* a : c.absent) EXPECT_EQ(merged[1].find(std::string("\n") + a), std::string::npos) << a;
  }
}

// Entries, links and whiteouts that try to leave the root are refused or stay inside it;
// nothing outside the root changes.
TEST(ApplierUnpack, TraversalStaysInsideRoot) {
  enum Outcome { kApplied, kRefused, kFails };
  struct Case {
    const char* fixture;
    Outcome outcome;
  };
  const Case cases[] = {
      {"dotdot", kRefused},
      {"abs", kRefused},
      {"inner-dotdot", kRefused},
      {"empty-name", kRefused},
      {"hardlink-out", kRefused},
      {"hardlink-abs", kRefused},
      {"whiteout-dotdot", kRefused},
      {"symlink-dir-out", kFails},           // "out" resolves to the root's missing "outside"
      {"symlink-abs-dir", kApplied},          // "out/new" lands in the root's "outside-abs"
      {"hardlink-through-symlink", kFails},  // its target does not exist inside the root
      {"whiteout-through-symlink", kFails},
      {"opaque-through-symlink", kFails},
      {"file-over-symlink", kApplied},        // replaces the link, not its target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    filestest::TempDir tmp{"pellum-pull"};
    std::string tar = tmp / "evil.tar";
    pulltest::MakeTar(c.fixture, tar);
    std::string outside = tmp / "outside", root = tmp / "root";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    filestest::WriteFile(outside + "/secret", "secret");
    filestest::TempDir lists("pellum-lists");
    const std::string list = "find " + tmp.path() + " -path " + root + " -prune -o -printf '%p %s %m %T@\\n' | sort > ";
    ASSERT_EQ(Sh(list + lists.path() + "/before"), 0);
    auto err = ApplyFile(tar, std::nullopt, root);
    EXPECT_EQ(static_cast<bool>(err), c.outcome != kApplied) << err.Text();
    EXPECT_EQ(errors::Is(err, ErrInvalidEntry), c.outcome == kRefused) << err.Text();
    EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
    ASSERT_EQ(Sh(list + lists.path() + "/after"), 0);
    EXPECT_EQ(ReadFile(lists / "before"), ReadFile(lists / "after"));
    EXPECT_NE(ReadFile(lists / "before").find("/outside/secret"), std::string::npos);
    EXPECT_FALSE(Exists("/escape"));
    EXPECT_FALSE(Exists("/outside-abs"));
  }
}

// Entries below a directory that an earlier entry replaced (by a link, a whiteout, a file) go
// where the path leads now, not into the directory that was there.
TEST(ApplierUnpack, ReplacedParentsAreResolvedAgain) {
  filestest::TempDir tmp{"pellum-pull"};
  auto [root, err] = UnpackFixture("replaced-parents", tmp);
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::ErrnoOf(err), ENOTDIR) << err.Text();
  EXPECT_NE(err.Text().find("f/x"), std::string::npos) << err.Text();
  struct stat st;
  ASSERT_EQ(lstat((root + "/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(root + "/e/b"), "b");
  EXPECT_FALSE(Exists(root + "/e/a"));
  EXPECT_EQ(ReadFile(root + "/w/b"), "b");
  EXPECT_FALSE(Exists(root + "/w/a"));
  EXPECT_EQ(ReadFile(root + "/f"), "file");
}

TEST(ApplierUnpack, AbsoluteSymlinkResolvesInsideRoot) {
  filestest::TempDir tmp{"pellum-pull"};
  auto [root, err] = UnpackFixture("symlink-abs-dir", tmp);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(root + "/outside-abs/new"), "inside");
}

}  // namespace
}  // namespace applier
