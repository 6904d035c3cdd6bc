/*
 * Checks the random-access reader, the completion of layer descriptors, the compression signatures
 * and the registry URLs without a network. In-memory streams and providers stand in for the
 * registry and count seeks, reads, closes and opens, so the tests can assert which contacts took
 * place as well as what came back. Blob makes predictable bytes, and GzipLike puts a gzip
 * signature and a chosen length trailer on them. The layer cases then trace how a descriptor's
 * type and size follow from those bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "pkg/image/imgregistry/content/content.h"
#include "pkg/image/imgregistry/content/layers.h"
#include "pkg/image/registryclient/errors.h"
#include "test/pull/mem_reader.h"

namespace imgregistry::content {
namespace {

// A blob in memory that records its seeks and reads.
class MemStream final : public registryclient::ReadSeekCloser {
 public:
  explicit MemStream(std::string data) : data_(std::move(data)) {}
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    ++reads;
    // The end of the data is zero bytes without an error, the convention the short-read test
    // depends on.
    if (pos_ >= data_.size()) return {0, {}};
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  errors::Error Seek(std::int64_t off) override {
    // Recorded before the failure check, so a refused seek is listed too.
    seeks.push_back(off);
    if (failSeek) return errors::New("seek refused");
    pos_ = static_cast<std::size_t>(off);
    return {};
  }
  errors::Error Close() override {
    if (closes) ++*closes;
    return {};
  }
  std::vector<std::int64_t> seeks;
  int reads = 0;
  int* closes = nullptr;  // outlives the stream, which the reader frees on Close
  bool failSeek = false;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The pattern starts 0x03, 0x0a, 0x11, which matches no compression signature, so a plain blob is
// taken as uncompressed. It repeats every 256 bytes, so a read misplaced by a multiple of 256
// would look right.
std::string Blob(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(BufferedReaderAt, SeeksOnlyOnJumps) {
  std::string data = Blob(100000);
  auto owned = std::make_unique<MemStream>(data);
  // The reader takes ownership below; this raw pointer is valid only until the reader frees the
  // stream.
  MemStream* s = owned.get();
  bufferedReaderAt r(std::move(owned), static_cast<std::int64_t>(data.size()));
  std::uint8_t buf[40000];
  auto [n, err] = r.ReadAt(buf, 10, 0);
  EXPECT_EQ(n, 10u);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(buf, buf + 10), data.substr(0, 10));
  EXPECT_EQ(s->reads, 1);  // one 32 KiB fill serves the following small reads
  // Starts at offset 10, where the first read ended, so no seek is needed.
  EXPECT_EQ(r.ReadAt(buf, 100, 10), errors::Result(std::size_t{100}, errors::Error()));
  EXPECT_EQ(std::string(buf, buf + 100), data.substr(10, 100));
  // Crosses the buffer's end.
  EXPECT_EQ(r.ReadAt(buf, sizeof buf, 110), errors::Result(sizeof buf, errors::Error()));
  EXPECT_EQ(std::string(buf, buf + sizeof buf), data.substr(110, sizeof buf));
  EXPECT_TRUE(s->seeks.empty());
  // The stream stands at 40110 after the last read, so offset 99996 is a jump and causes the
  // single recorded seek.
  EXPECT_EQ(r.ReadAt(buf, 4, static_cast<std::int64_t>(data.size()) - 4),
            errors::Result(std::size_t{4}, errors::Error()));
  EXPECT_EQ(std::string(buf, buf + 4), data.substr(data.size() - 4));
  EXPECT_THAT(s->seeks, ::testing::ElementsAre(static_cast<std::int64_t>(data.size()) - 4));
  EXPECT_EQ(r.currOff, static_cast<std::int64_t>(data.size()));
}

TEST(BufferedReaderAt, ShortReadAtTheEndAdvancesWithoutError) {
  std::string data = Blob(50);
  auto owned = std::make_unique<MemStream>(data);
  bufferedReaderAt r(std::move(owned), 50);
  std::uint8_t buf[100];
  auto [n, err] = r.ReadAt(buf, sizeof buf, 20);
  // Bytes 20 to 49 are all that is left, so 30 of the 100 requested arrive.
  EXPECT_EQ(n, 30u);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 30), data.substr(20));
  EXPECT_EQ(r.currOff, 50);
  // At the end: nothing, still no error.
  EXPECT_EQ(r.ReadAt(buf, sizeof buf, 50), errors::Result(std::size_t{0}, errors::Error()));
  EXPECT_EQ(r.currOff, 50);
}

TEST(BufferedReaderAt, RefusesNegativeOffsetsOverflowsAndFailedSeeks) {
  auto owned = std::make_unique<MemStream>(Blob(50));
  MemStream* s = owned.get();
  // Declared before the reader so that it outlives it: the reader's destructor calls Close as
  // well.
  int closes = 0;
  s->closes = &closes;
  bufferedReaderAt r(std::move(owned), 50);
  std::uint8_t buf[8];
  EXPECT_TRUE(r.ReadAt(buf, 4, -1).second);
  // The end of this range, max - 4 + 8, would pass the int64 limit; it must be refused before the
  // stream is touched, as the empty seek list confirms.
  EXPECT_TRUE(r.ReadAt(buf, 8, std::numeric_limits<std::int64_t>::max() - 4).second);
  EXPECT_TRUE(s->seeks.empty());
  s->failSeek = true;
  auto [n, err] = r.ReadAt(buf, 4, 10);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Text(), "Failed to seek to offset 10: seek refused");
  EXPECT_FALSE(r.Close());
  // A second Close succeeds without reaching the stream again, so the count stays at one.
  EXPECT_FALSE(r.Close());
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(r.ReadAt(buf, 4, 0).second);
}

class MemProvider final : public registryclient::Provider {
 public:
  std::string data;
  std::int64_t size = -1;  // what the reader reports
  bool fail = false;
  // Lets a test prove that a layer was settled without opening its blob.
  int opened = 0;
  errors::Result<std::unique_ptr<registryclient::ReaderAt>> ReaderAt(const registryclient::Context&,
                                                                     const oci::Descriptor&) override {
    ++opened;
    if (fail) return {nullptr, errors::New("cannot open")};
    return {std::make_unique<pulltest::MemReaderAt>(data, size), errors::Error{}};
  }
};

// Needs n of at least 7, or the trailer would overwrite the signature. The trailer is stored
// lowest byte first: 5000 is 0x1388 and ends the blob with 88 13 00 00.
std::string GzipLike(std::size_t n, std::uint32_t trailer) {
  std::string s = Blob(n);
  s[0] = '\x1f';
  s[1] = '\x8b';
  s[2] = '\x08';
  for (int i = 0; i < 4; ++i) s[n - 4 + i] = static_cast<char>((trailer >> (8 * i)) & 0xff);
  return s;
}

// Each case starts with an unknown diff size of -1. A trailer of 5000 exceeds the 1000-byte blob
// and is kept; a trailer of 10 is below it and is replaced by 1000 * 1.4 = 1400. The unsupported
// type returns an error and still gets the 1400 estimate, because the adjustment runs after the
// error is set.
TEST(LayerResolver, CompletesDescriptorsFromTheBlob) {
  struct Case {
    std::string name;
    std::string data;
    std::int64_t readerSize;
    std::string blobType;
    std::int64_t blobSize;
    std::string wantBlobType;
    std::int64_t wantDiffSize;
    bool wantError;
  } cases[] = {
      {"plain 1000 bytes", Blob(1000), 1000, "", -1, kMediaTypeDockerLayer, 1000, false},
      {"gzip signature, trailer larger", GzipLike(1000, 5000), 1000, "", -1, kMediaTypeDockerLayerGzip, 5000, false},
      {"gzip signature, trailer smaller", GzipLike(1000, 10), 1000, "", -1, kMediaTypeDockerLayerGzip, 1400, false},
      {"wrapped above 4 GiB", GzipLike(1000, 7), 1000, "application/vnd.oci.image.layer.v1.tar+gzip", 1000,
       "application/vnd.oci.image.layer.v1.tar+gzip", 1400, false},
      // Any compression signature counts as gzip here; the "trailer" is read all the same.
      {"zstd signature", std::string("\x28\xb5\x2f\xfd", 4) + Blob(96) + std::string("\x2c\x01\0\0", 4), 104, "", -1,
       kMediaTypeDockerLayerGzip, 300, false},
      {"size unknown", Blob(1000), -1, "", -1, kMediaTypeDockerLayer, -1, false},
      // A declared size whose estimate leaves the int64 range keeps the largest size.
      {"estimate beyond int64", Blob(1000), 1000, "application/vnd.oci.image.layer.v1.tar+gzip", 8000000000000000000,
       "application/vnd.oci.image.layer.v1.tar+gzip", std::numeric_limits<std::int64_t>::max(), false},
      {"shorter than ten bytes", Blob(5), 5, "", -1, kMediaTypeDockerLayer, 5, false},
      {"unsupported type", Blob(1000), 1000, "application/vnd.oci.image.layer.v1.tar+zstd", 1000,
       "application/vnd.oci.image.layer.v1.tar+zstd", 1400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemProvider p;
    p.data = c.data;
    // Set apart from the data length so that a reader of unknown size, -1, can be tried.
    p.size = c.readerSize;
    LayerResolver lr;
    lr.blobDesc = {c.blobType, "sha256:" + std::string(64, 'a'), c.blobSize, {}, {}, {}, std::nullopt, ""};
    lr.diffDesc = {kMediaTypeDockerLayer, "sha256:" + std::string(64, 'b'), -1, {}, {}, {}, std::nullopt, ""};
    errors::Error err = lr.Resolve(registryclient::Context{}, p);
    EXPECT_EQ(static_cast<bool>(err), c.wantError) << err.Text();
    EXPECT_EQ(lr.blobDesc.MediaType, c.wantBlobType);
    EXPECT_EQ(lr.diffDesc.Size, c.wantDiffSize);
    EXPECT_EQ(lr.diffDesc.MediaType, kMediaTypeDockerLayer);
  }
}

TEST(LayerResolver, GivenDiffSizeIsKeptWithoutContact) {
  MemProvider p;
  LayerResolver lr;
  lr.blobDesc = {"", "sha256:" + std::string(64, 'a'), -1, {}, {}, {}, std::nullopt, ""};
  // Zero is a known size; only -1 asks for resolution.
  lr.diffDesc = {kMediaTypeDockerLayer, "sha256:" + std::string(64, 'b'), 0, {}, {}, {}, std::nullopt, ""};
  EXPECT_FALSE(lr.Resolve(registryclient::Context{}, p));
  EXPECT_EQ(p.opened, 0);
  EXPECT_EQ(lr.diffDesc.Size, 0);
}

TEST(LayerResolver, UnopenableBlobLeavesTheLayerUnchanged) {
  MemProvider p;
  p.fail = true;
  LayerResolver lr;
  lr.blobDesc = {"", "sha256:" + std::string(64, 'a'), -1, {}, {}, {}, std::nullopt, ""};
  lr.diffDesc = {kMediaTypeDockerLayer, "sha256:" + std::string(64, 'b'), -1, {}, {}, {}, std::nullopt, ""};
  // The open fails before either descriptor is written, so both keep their starting values.
  EXPECT_TRUE(lr.Resolve(registryclient::Context{}, p));
  EXPECT_EQ(lr.diffDesc.Size, -1);
  EXPECT_EQ(lr.blobDesc.MediaType, "");
}

TEST(Compression, Signatures) {
  // The strings are built with explicit lengths because a plain literal would end at its first
  // zero byte.
  auto is = [](std::string s) { return IsCompressed(reinterpret_cast<const unsigned char*>(s.data()), s.size()); };
  EXPECT_TRUE(is(std::string("\x1f\x8b\x08\x00", 4)));
  EXPECT_FALSE(is(std::string("\x1f\x8b\x07\x00", 4)));
  EXPECT_TRUE(is(std::string("\x28\xb5\x2f\xfd", 4)));
  EXPECT_TRUE(is(std::string("\x5f\x2a\x4d\x18\0\0\0\0", 8)));   // skippable frame 0x184D2A5F
  EXPECT_FALSE(is(std::string("\x5f\x2a\x4d\x18\0\0\0", 7)));     // needs eight bytes
  // Read lowest byte first this is 0x184D2A60, one past the last skippable-frame magic.
  EXPECT_FALSE(is(std::string("\x60\x2a\x4d\x18\0\0\0\0", 8)));
}

TEST(FetcherEx, URLs) {
  auto make = [](const std::string& ref) {
    auto [r, err] = registryclient::ParseReference(ref);
    EXPECT_FALSE(err) << err.Text();
    // The null fetcher, client and authorizer are never used, since the URL methods read only the
    // reference, host and scheme.
    return FetcherEx(nullptr, r, RegistryHost{nullptr, nullptr, registryclient::RegistryAPIHost(r.Hostname()), "https"});
  };
  std::string d = "sha256:" + std::string(64, 'd');
  struct Case {
    std::string ref, prefix, manifest;
  } cases[] = {
      {"host:5000/a/b:tag", "a/b", "https://host:5000/v2/a/b/manifests/tag"},
      {"host/a:tag@" + d, "a", "https://host/v2/a/manifests/" + d},
      {"host/a@" + d, "a", "https://host/v2/a/manifests/" + d},
      {"host/a:tag@", "a", "https://host/v2/a/manifests/tag@"},
      {"docker.io/library/x:1", "library/x", "https://registry-1.docker.io/v2/library/x/manifests/1"},
  };
  for (const auto& c : cases) {
    FetcherEx f = make(c.ref);
    EXPECT_EQ(f.getImagePrefix(), c.prefix) << c.ref;
    EXPECT_EQ(f.getV2ManifestURL(), c.manifest) << c.ref;
  }
  oci::Descriptor blob{"", d, 1, {}, {}, {}, std::nullopt, ""};
  EXPECT_EQ(make("host/a/b:t").getV2BlobURL(blob), "https://host/v2/a/b/blobs/" + d);
}

// No worker starts for an empty list, so the null pointers in the empty ResolverEx are never
// followed.
TEST(ResolveLayers, EmptyListStartsNothing) {
  std::vector<LayerResolver> none;
  auto [layers, err] = ResolveLayers(registryclient::Context{}, "h/r:t", none, ResolverEx{});
  EXPECT_TRUE(layers.empty());
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace imgregistry::content
