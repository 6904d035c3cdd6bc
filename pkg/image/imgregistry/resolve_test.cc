// Image resolution against real registries (Debian's docker-registry, plain, TLS, basic and token
// authentication) and against a fault server of our own for what a real registry will not do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "pkg/image/imgregistry/imgregistry.h"
#include "pkg/image/imgregistry/internal/imagemgr.h"
#include "pkg/image/registryclient/http.h"
#include "pkg/kvlog/kvlog.h"
#include "test/files/files.h"
#include "test/registry/fixture.h"

namespace imgregistry {
namespace {

using registrytest::FakeServer;
using ::testing::HasSubstr;

constexpr const char* kGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr const char* kZstdLayer = "application/vnd.oci.image.layer.v1.tar+zstd";

// Captures kvlog lines for the object's lifetime. The registered callback holds a raw this pointer
// and every instance sets the same output, so keep one alive at a time, on the stack of the test
// that reads it. The mutex lets log lines arrive from client worker threads while the test reads.
class LogCapture {
 public:
  LogCapture() {
    kvlog::SetLevel(kvlog::Level::Debug);
    kvlog::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  // Unregisters in the destructor body, which runs before mu_ and lines_ are destroyed, so the
  // callback is detached while they still exist.
  ~LogCapture() { kvlog::SetOutput(nullptr); }
  // Joins the lines so far under the lock, ending each with a newline, so one substring check
  // covers the whole log.
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    std::string s;
    for (const auto& x : lines_) s += x + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Outcome of one resolution. type and msg are filled only when err is set; on success they keep
// their initial values, so a test must check err to tell success from an unknown error.
struct ResolveResult {
  protocol::ResolvedImageData data;
  errors::Error err;
  protocol::ErrorType type = protocol::ErrorTypeUnknown;
  std::string msg;
};

// Runs one resolution with a new client built from tc. A failure is passed through ProtocolError,
// so tests compare the class and message that it derives rather than the raw error chain. data is
// stored even when an error comes with it.
ResolveResult Resolve(const std::string& image, protocol::TransportConfig tc = {}) {
  auto c = NewClient(tc.Auth.UserName, tc.Auth.Password, tc.PlainHTTP, tc.InsecureSkipVerify, tc.RootCAs, tc.ProxyConfig, image);
  ResolveResult r;
  auto [data, err] = c->ResolveImage(registryclient::Context{});
  r.data = std::move(data);
  r.err = err;
  if (r.err) std::tie(r.type, r.msg) = ProtocolError(r.err);
  return r;
}

// Settings for the registries here that listen without TLS; with the default settings the client
// would ask over https.
protocol::TransportConfig Plain() {
  protocol::TransportConfig tc;
  tc.PlainHTTP = true;
  return tc;
}

// blob holds the compressed bytes, while diffID is the digest of the uncompressed tar. The
// manifest names the digest of blob, the configuration names diffID, and the two differ.
struct RawLayer {
  std::string mediaType, blob, diffID;
};

// The digest is taken from the tar before compression, as a diff ID must be.
RawLayer GzipLayer(const std::map<std::string, std::string>& files) {
  std::string tar = registrytest::MakeTar(files);
  return {kGzipLayer, registrytest::Gzip(tar), registrytest::Digest(tar)};
}

// Builds a configuration by plain concatenation, so arguments must need no JSON escaping. cmd
// serves as a marker that shows which platform's image was picked, and unknownMember makes each
// resolution also prove that unknown members are tolerated.
std::string ConfigJSON(const std::vector<std::string>& diffIDs, const std::string& arch, const std::string& cmd = "/bin/true") {
  std::string ids;
  // Opens the first item with a quote and later ones with a comma and a quote: IDs a and b give
  // "a","b".
  for (const auto& d : diffIDs) ids += (ids.empty() ? "\"" : ",\"") + d + "\"";
  return "{\"architecture\":\"" + arch + "\",\"os\":\"linux\",\"config\":{\"Cmd\":[\"" + cmd +
         "\"]},\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[" + ids + "]},\"unknownMember\":1}";
}

// What an index entry needs to know about a pushed manifest: its digest and its length in bytes.
struct Pushed {
  std::string digest;
  std::int64_t size;
};

// Pushes blobs, configuration and an OCI manifest; returns the manifest's descriptor parts.
Pushed PushRaw(registrytest::Pusher& p, const std::string& repo, const std::string& tag,
               const std::vector<RawLayer>& layers, const std::string& config) {
  std::string layerJSON;
  for (const auto& l : layers) {
    std::string d = p.PushBlob(repo, l.blob);
    // The size is that of the compressed blob, and the entries keep the order of layers, which has
    // to match the order of the diff IDs in the configuration.
    layerJSON += std::string(layerJSON.empty() ? "" : ",") + "{\"mediaType\":\"" + l.mediaType + "\",\"digest\":\"" + d +
                 "\",\"size\":" + std::to_string(l.blob.size()) + "}";
  }
  std::string cd = p.PushBlob(repo, config);
  std::string manifest = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{"
                         "\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
                         cd + "\",\"size\":" + std::to_string(config.size()) + "},\"layers\":[" + layerJSON + "]}";
  // The manifest goes last because a registry may reject one that names blobs it does not hold
  // yet.
  std::string md = p.PushManifest(repo, tag, "application/vnd.oci.image.manifest.v1+json", manifest);
  return {md, static_cast<std::int64_t>(manifest.size())};
}

// Describes a pushed manifest for one linux architecture. The architecture is the caller's claim
// and is not read from the configuration, so it must be kept equal to the one given to ConfigJSON.
std::string IndexEntry(const Pushed& m, const std::string& arch) {
  return "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" + m.digest + "\",\"size\":" +
         std::to_string(m.size) + ",\"platform\":{\"architecture\":\"" + arch + "\",\"os\":\"linux\"}}";
}

// One plain registry for the suite, with every image the tests resolve.
class PlainRegistry : public ::testing::Test {
 protected:
  // Fills the registry once, and the tests only read from it. A failed ASSERT leaves this function
  // early, with the later images not pushed.
  static void SetUpTestSuite() {
    dir_ = new filestest::TempDir("resolve-test");
    auto [reg, err] = registrytest::Registry::Start();
    ASSERT_TRUE(reg) << err;
    reg_ = reg.release();
    host_ = reg_->Host();
    // Built by umoci, pushed by skopeo in both manifest formats.
    std::string layout = *dir_ / "layout";
    registrytest::ImageSpec spec;
    // The first layer is tiny, while 5000 equal bytes compress to far less than their length. The
    // pair therefore covers both a gzip trailer size below the blob size and one well above it.
    spec.layers = {{{"etc/a", "first layer"}}, {{"etc/b", std::string(5000, 'b')}}};
    // The ampersand checks that an argument survives JSON encoding and decoding, as some writers
    // escape that character.
    spec.cmd = {"/bin/echo", "a&b"};
    ASSERT_EQ(registrytest::BuildImage(layout, "two", spec), "");
    ASSERT_EQ(registrytest::PushImage(layout, "two", host_ + "/umoci/img:v2s2", "v2s2"), "");
    ASSERT_EQ(registrytest::PushImage(layout, "two", host_ + "/umoci/img:oci", "oci"), "");

    registrytest::Pusher p{host_, "", ""};
    RawLayer gz = GzipLayer({{"x", "gzip layer"}});
    std::string zt = registrytest::MakeTar({{"y", "zstd layer"}});
    RawLayer zs{kZstdLayer, registrytest::Zstd(zt), registrytest::Digest(zt)};
    // A gzip layer precedes the zstd one, so a single resolution shows a size read from a trailer
    // beside an estimated one.
    PushRaw(p, "raw/zstd", "v1", {gz, zs}, ConfigJSON({gz.diffID, zs.diffID}, "amd64"));
    // Three diff IDs for two layers.
    PushRaw(p, "raw/mismatch", "v1", {gz, gz}, ConfigJSON({gz.diffID, gz.diffID, gz.diffID}, "amd64"));
    // Configuration that does not parse.
    PushRaw(p, "raw/badconfig", "v1", {gz}, "{\"rootfs\": 7");

    // Multi-platform indexes.
    Pushed i386 = PushRaw(p, "raw/multi", "386", {gz}, ConfigJSON({gz.diffID}, "386", "/bin/i386"));
    Pushed amd64 = PushRaw(p, "raw/multi", "amd64", {gz}, ConfigJSON({gz.diffID}, "amd64", "/bin/amd64"));
    Pushed arm64 = PushRaw(p, "raw/multi", "arm64", {gz}, ConfigJSON({gz.diffID}, "arm64", "/bin/arm64"));
    // amd64 is listed last, after a foreign platform and after 386, so a resolver that stops at
    // the first usable entry picks the wrong image and the Cmd marker shows it.
    std::string idx = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[" +
                      IndexEntry(arm64, "arm64") + "," + IndexEntry(i386, "386") + "," + IndexEntry(amd64, "amd64") + "]}";
    p.PushManifest("raw/multi", "index", "application/vnd.oci.image.index.v1+json", idx);
    // Despite the variable's name this index also lists arm64, and lists it first, so 386 has to
    // be chosen by platform and not by position.
    std::string only386 = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[" +
                          IndexEntry(arm64, "arm64") + "," + IndexEntry(i386, "386") + "]}";
    p.PushManifest("raw/multi", "no-amd64", "application/vnd.oci.image.index.v1+json", only386);
    std::string armOnly = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[" +
                          IndexEntry(arm64, "arm64") + "]}";
    p.PushManifest("raw/multi", "arm-only", "application/vnd.oci.image.index.v1+json", armOnly);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when setup stopped before either
    // object was made.
    delete reg_;
    delete dir_;
  }

  // Held by pointer so that the registry and the directory end in TearDownTestSuite, not during
  // static destruction at process exit.
  static inline filestest::TempDir* dir_ = nullptr;
  static inline registrytest::Registry* reg_ = nullptr;
  static inline std::string host_;
};

TEST_F(PlainRegistry, ResolvesUmociImageInBothManifestFormats) {
  for (const char* tag : {"v2s2", "oci"}) {
    SCOPED_TRACE(tag);
    auto r = Resolve(host_ + "/umoci/img:" + std::string(tag), Plain());
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(r.data.Layers);
    ASSERT_EQ(r.data.Layers->size(), 2u);
    EXPECT_THAT(r.data.Config.Cmd, ::testing::ElementsAre("/bin/echo", "a&b"));
    EXPECT_THAT(r.data.ID, ::testing::StartsWith("sha256:"));
    for (const auto& l : *r.data.Layers) {
      EXPECT_EQ(l.Diff.MediaType, "application/vnd.docker.image.rootfs.diff.tar");
      // Matches the gzip media types of both manifest formats, which spell the ending differently.
      EXPECT_THAT(l.Blob.MediaType, HasSubstr("gzip"));
      EXPECT_GT(l.Blob.Size, 0);
      // Tiny layers compress badly: the trailer's size is below the blob size and gets adjusted.
      EXPECT_GE(l.Diff.Size, l.Blob.Size);
    }
    // The second layer holds a 5000-byte file: the trailer gives the tar's true size.
    EXPECT_GT((*r.data.Layers)[1].Diff.Size, 5000);
    // A tar consists of 512-byte blocks: the 5000-byte file takes 10 of them, 5120 bytes, plus a
    // header block. A multiple of 512 therefore points to the real size rather than an estimate.
    EXPECT_EQ((*r.data.Layers)[1].Diff.Size % 512, 0);
  }
}

// An unsupported compression must not fail the resolution: the layer is still listed, a message is
// logged, and its size is estimated from the blob.
TEST_F(PlainRegistry, ZstdLayerIsReportedWithAdjustedSizeAndTheResolveSucceeds) {
  LogCapture logs;
  auto r = Resolve(host_ + "/raw/zstd:v1", Plain());
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.data.Layers->size(), 2u);
  const auto& z = (*r.data.Layers)[1];
  EXPECT_EQ(z.Blob.MediaType, kZstdLayer);
  EXPECT_EQ(z.Diff.MediaType, "application/vnd.docker.image.rootfs.diff.tar");
  // The estimate is 1.4 times the blob size, cut to a whole number: a blob of 101 bytes gives 141.
  // The test repeats the same double arithmetic and cast, because integer arithmetic could differ
  // by one.
  EXPECT_EQ(z.Diff.Size, static_cast<std::int64_t>(static_cast<double>(z.Blob.Size) * 1.4));
  EXPECT_THAT(logs.All(), HasSubstr("Unsupported mediatype application/vnd.oci.image.layer.v1.tar+zstd: "
                                    "Unsupported or corrupted container image data format"));
  // The gzip layer got its size from the trailer; the tar is 10240 bytes long.
  EXPECT_EQ((*r.data.Layers)[0].Diff.Size, 10240);
}

TEST_F(PlainRegistry, IndexFollowsAmd64EvenAfter386) {
  auto r = Resolve(host_ + "/raw/multi:index", Plain());
  ASSERT_FALSE(r.err) << r.err.Text();
  // Cmd differs between the platforms' configurations, so it identifies the manifest that was
  // followed.
  EXPECT_THAT(r.data.Config.Cmd, ::testing::ElementsAre("/bin/amd64"));
}

TEST_F(PlainRegistry, IndexWithoutAmd64Picks386) {
  auto r = Resolve(host_ + "/raw/multi:no-amd64", Plain());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_THAT(r.data.Config.Cmd, ::testing::ElementsAre("/bin/i386"));
}

TEST_F(PlainRegistry, IndexWithoutMatchFallsBackToTheReferencesManifest) {
  // No entry matches: the manifest is asked for by the reference with the two manifest media
  // types; this registry has no single manifest under that tag, so the image is not found.
  auto r = Resolve(host_ + "/raw/multi:arm-only", Plain());
  ASSERT_TRUE(r.err);
  // The tag in the message shows that the fallback asked by the reference and not by the digest of
  // the arm64 entry.
  EXPECT_THAT(r.msg, HasSubstr("/v2/raw/multi/manifests/arm-only not found: not found")) << r.msg;
}

// The registry accepts both images because it does not compare a configuration with its manifest,
// so the failures arise in the resolver.
TEST_F(PlainRegistry, InconsistentImagesAreClassZero) {
  auto mismatch = Resolve(host_ + "/raw/mismatch:v1", Plain());
  EXPECT_EQ(mismatch.type, protocol::ErrorTypeUnsupportedImage);
  EXPECT_EQ(mismatch.msg,
            "Mismatched number of image diffs and blobs.: Unsupported or corrupted container image data format");
  auto bad = Resolve(host_ + "/raw/badconfig:v1", Plain());
  EXPECT_EQ(bad.type, protocol::ErrorTypeUnsupportedImage);
  // Only the beginning is compared, since the JSON parser's own text follows it.
  EXPECT_THAT(bad.msg, ::testing::StartsWith("Image config data could not be unmarshalled. Err "));
}

TEST_F(PlainRegistry, ReferenceAndRegistryFailuresGetTheirClasses) {
  // An absent tag and an absent repository give the same class and message. The other three
  // references are malformed: one has neither tag nor digest, one has no host, and one has a path
  // with a dot-dot component.
  struct Case {
    std::string ref;
    protocol::ErrorType type;
    std::string msg;
  } cases[] = {
      {host_ + "/umoci/img:missing", protocol::ErrorTypeImageNotFound, "Image not found"},
      {host_ + "/no/such/repo:v1", protocol::ErrorTypeImageNotFound, "Image not found"},
      {host_ + "/umoci/img", protocol::ErrorTypeBadReference, "\"" + host_ + "/umoci/img\": object required"},
      {"/umoci/img:v1", protocol::ErrorTypeBadReference, "\"/umoci/img:v1\": hostname required"},
      {host_ + "/umoci/../img:v1", protocol::ErrorTypeBadReference, "\"" + host_ + "/umoci/../img:v1\": invalid reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = Resolve(c.ref, Plain());
    // EXPECT rather than ASSERT, so one failing reference does not hide the results of the others.
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.msg, c.msg);
  }
}

// The tag before the digest does not exist in the repository, so success shows that the digest
// alone selects the manifest, and the equal ID shows that it is the same image.
TEST_F(PlainRegistry, DigestReferenceResolvesAndAskedForByDigest) {
  auto byTag = Resolve(host_ + "/umoci/img:oci", Plain());
  ASSERT_FALSE(byTag.err);
  auto c = NewClient("", "", true, false, "", std::nullopt, host_ + "/umoci/img:oci");
  // The interface offers no descriptor, so the test reaches into the implementation for its
  // resolver to learn the digest behind the tag.
  auto* impl = dynamic_cast<ClientImpl*>(c.get());
  auto [name, desc, err] = impl->resolver.Resolve(registryclient::Context{}, host_ + "/umoci/img:oci");
  ASSERT_FALSE(err);
  auto byDigest = Resolve(host_ + "/umoci/img:whatever@" + desc.Digest, Plain());
  ASSERT_FALSE(byDigest.err) << byDigest.err.Text();
  EXPECT_EQ(byDigest.data.ID, byTag.data.ID);
}

TEST(Transport, ClosedPortIsANetworkFailure) {
  int port = registrytest::FreePort();
  auto r = Resolve("127.0.0.1:" + std::to_string(port) + "/a/b:c", Plain());
  EXPECT_EQ(r.type, protocol::ErrorTypeNetwork);
  // The message names the request that failed, which shows that resolution begins with a HEAD for
  // the manifest.
  EXPECT_THAT(r.msg, HasSubstr("Head \"http://127.0.0.1:" + std::to_string(port) + "/v2/a/b/manifests/c\": "));
}

// TLS: a registry with a certificate of a CA made for the test.
class TLSRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new filestest::TempDir("resolve-tls");
    auto [certs, cerr] = registrytest::MakeCertificates(dir_->path());
    ASSERT_EQ(cerr, "");
    // Kept for the tests, which need the CA to trust, and the server certificate and key for
    // further servers.
    certs_ = certs;
    registrytest::RegistryOptions o;
    o.tlsCert = certs.serverCert;
    o.tlsKey = certs.serverKey;
    auto [reg, err] = registrytest::Registry::Start(o);
    ASSERT_TRUE(reg) << err;
    reg_ = reg.release();
    std::string layout = *dir_ / "layout";
    registrytest::ImageSpec spec;
    spec.layers = {{{"f", "tls"}}};
    ASSERT_EQ(registrytest::BuildImage(layout, "t", spec), "");
    ASSERT_EQ(registrytest::PushImage(layout, "t", reg_->Host() + "/tls/img:v1", "v2s2"), "");
  }
  static void TearDownTestSuite() {
    delete reg_;
    delete dir_;
  }
  static inline filestest::TempDir* dir_ = nullptr;
  static inline registrytest::Registry* reg_ = nullptr;
  static inline registrytest::Certificates certs_;
};

// The default settings neither add the test CA nor skip verification, so the handshake must fail,
// and with the certificate class rather than the network one.
TEST_F(TLSRegistry, UnknownAuthorityIsACertificateFailure) {
  auto r = Resolve(reg_->Host() + "/tls/img:v1");
  EXPECT_EQ(r.type, protocol::ErrorTypeCertificate) << r.msg;
  EXPECT_THAT(r.msg, ::testing::StartsWith("Head \"https://" + reg_->Host() + "/v2/tls/img/manifests/v1\": "));
}

TEST_F(TLSRegistry, RootCAsAreTrusted) {
  LogCapture logs;
  protocol::TransportConfig tc;
  tc.RootCAs = certs_.caPEM;
  auto r = Resolve(reg_->Host() + "/tls/img:v1", tc);
  EXPECT_FALSE(r.err) << r.err.Text();
  // The counterpart of UnparsableRootCAsWarnAndStillVerify: a CA that parses must not cause the
  // warning.
  EXPECT_THAT(logs.All(), ::testing::Not(HasSubstr("No certificates")));
}

TEST_F(TLSRegistry, InsecureSkipVerifyAcceptsAnyCertificate) {
  protocol::TransportConfig tc;
  tc.InsecureSkipVerify = true;
  auto r = Resolve(reg_->Host() + "/tls/img:v1", tc);
  EXPECT_FALSE(r.err) << r.err.Text();
}

TEST_F(TLSRegistry, UnparsableRootCAsWarnAndStillVerify) {
  LogCapture logs;
  protocol::TransportConfig tc;
  tc.RootCAs = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  auto r = Resolve(reg_->Host() + "/tls/img:v1", tc);
  // Additional CAs that cannot be used do not switch verification off: the result is the same
  // class as with an unknown authority.
  EXPECT_EQ(r.type, protocol::ErrorTypeCertificate);
  EXPECT_THAT(logs.All(), HasSubstr("level=warning msg=\"No certificates we parsed successfully from given additional CAs.\""));
}

// The TLS policy: version 1.2 or later with AES-GCM, ECDHE on P-256/P-384 (the registry above
// shows that such a server is reached). openssl s_server offers one other configuration at a time,
// and each must fail the handshake.
TEST_F(TLSRegistry, UnapprovedTLSParametersAreRefused) {
  // Arguments added to the common s_server command. The first two keep an accepted protocol
  // version but offer only ChaCha20, the third offers only the X25519 group, and the fourth stops
  // at TLS 1.1. SECLEVEL=0 is there because recent OpenSSL would otherwise refuse that old version
  // on the server's side.
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}},
      {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}},
      {{"-groups", "X25519"}},
      {{"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each case gets its own port, so it does not depend on how soon the previous server's port is
    // released.
    int port = registrytest::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", certs_.serverCert, "-key", certs_.serverKey, "-www"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // execvp wants an array of char pointers closed by a null pointer. The pointers refer to the
      // strings in argv, which stay in place until the child's image is replaced.
      std::vector<char*> a;
      for (auto& x : argv) a.push_back(x.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
      // from the test process, which would otherwise run and be flushed twice.
      _exit(127);
    }
    // Wait for the listener.
    bool up = false;
    // Tries every 50 ms for up to 120 seconds, so a slow machine does not fail the test while a
    // fast start costs little.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !up && std::chrono::steady_clock::now() < end;) {
      // A new socket for each try, because one whose connect failed cannot portably be used again.
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (!up) usleep(50000);
    }
    ASSERT_TRUE(up) << "openssl s_server did not start";
    protocol::TransportConfig tc;
    // The CA is trusted here, so the certificate cannot be the reason for the refusal; only the
    // offered parameters can.
    tc.RootCAs = certs_.caPEM;
    auto r = Resolve("127.0.0.1:" + std::to_string(port) + "/x/y:z", tc);
    // The server is killed and reaped before the result is checked, so a failed expectation leaves
    // no process or zombie behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.type, protocol::ErrorTypeNetwork) << r.msg;
    // The wording depends on where the handshake breaks off, so any of the three words is
    // accepted.
    EXPECT_THAT(r.msg, ::testing::AnyOf(HasSubstr("SSL"), HasSubstr("TLS"), HasSubstr("handshake"))) << r.msg;
  }
}

// Basic authentication with htpasswd (bcrypt).
TEST(BasicAuthRegistry, CredentialsDecide) {
  filestest::TempDir dir("resolve-basic");
  // -B selects bcrypt, the only hash that the registry's htpasswd support accepts; -b takes the
  // password from the command line and -n prints the entry instead of writing a file.
  auto [rc, line] = registrytest::Run({"htpasswd", "-Bbn", "alice", "s3cret-pw"});
  ASSERT_EQ(rc, 0) << line;
  filestest::WriteFile(dir / "htpasswd", line);
  registrytest::RegistryOptions o;
  o.htpasswd = dir / "htpasswd";
  auto [reg, err] = registrytest::Registry::Start(o);
  ASSERT_TRUE(reg) << err;
  registrytest::Pusher p{reg->Host(), "alice", "s3cret-pw"};
  RawLayer gz = GzipLayer({{"b", "basic"}});
  PushRaw(p, "basic/img", "v1", {gz}, ConfigJSON({gz.diffID}, "amd64"));

  protocol::TransportConfig tc = Plain();
  tc.Auth = {"alice", "s3cret-pw"};
  auto ok = Resolve(reg->Host() + "/basic/img:v1", tc);
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.data.Layers->size(), 1u);

  // Capture starts after the successful resolution, so the log checked below comes from the
  // rejected attempt.
  LogCapture logs;
  tc.Auth = {"alice", "wrong-pw"};
  auto wrong = Resolve(reg->Host() + "/basic/img:v1", tc);
  EXPECT_EQ(wrong.type, protocol::ErrorTypeAuthorization) << wrong.msg;
  EXPECT_THAT(wrong.msg, ::testing::EndsWith("authorization failed"));
  // The password must appear neither in the message given to the caller nor in debug logs, so both
  // are searched as one text.
  EXPECT_THAT(wrong.msg + logs.All(), ::testing::Not(HasSubstr("wrong-pw")));

  // Sending no credentials ends in the same class as sending wrong ones.
  auto anonymous = Resolve(reg->Host() + "/basic/img:v1", Plain());
  EXPECT_EQ(anonymous.type, protocol::ErrorTypeAuthorization) << anonymous.msg;
}

// Token authentication with a realm of the test's own.
TEST(TokenAuthRegistry, TokensAreFetchedWithCredentialsAndShared) {
  filestest::TempDir dir("resolve-token");
  auto [ts, terr] = registrytest::TokenServer::Start(dir.path(), "bob", "t0ken-pw");
  ASSERT_TRUE(ts) << terr;
  registrytest::RegistryOptions o;
  o.token = ts->RegistryConfig();
  auto [reg, err] = registrytest::Registry::Start(o);
  ASSERT_TRUE(reg) << err;
  std::string layout = dir / "layout";
  registrytest::ImageSpec spec;
  spec.layers = {{{"1", "a"}}, {{"2", "b"}}, {{"3", "c"}}};
  ASSERT_EQ(registrytest::BuildImage(layout, "t", spec), "");
  ASSERT_EQ(registrytest::PushImage(layout, "t", reg->Host() + "/tok/img:v1", "oci",
                                    {"--dest-tls-verify=false", "--dest-creds", "bob:t0ken-pw"}),
            "");
  // Read after the push, because skopeo fetches tokens of its own; only the difference belongs to
  // the resolution.
  int before = ts->TokenRequests();
  protocol::TransportConfig tc = Plain();
  tc.Auth = {"bob", "t0ken-pw"};
  auto ok = Resolve(reg->Host() + "/tok/img:v1", tc);
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.data.Layers->size(), 3u);
  // One token for the repository's pull scope serves the resolver and all six workers.
  EXPECT_EQ(ts->TokenRequests() - before, 1);

  tc.Auth = {"bob", "nope"};
  auto wrong = Resolve(reg->Host() + "/tok/img:v1", tc);
  // Here it is the token server that turns the credentials down, and the class is the same as for
  // a registry that does so itself.
  EXPECT_EQ(wrong.type, protocol::ErrorTypeAuthorization) << wrong.msg;
}

// The registry is reached over TLS but names a realm on plain HTTP. No image is pushed, since
// resolution has to stop at authentication before the image matters.
TEST(TokenAuthRegistry, CredentialsNeverGoToAPlainHTTPRealmOfATLSRegistry) {
  filestest::TempDir dir("resolve-token-tls");
  auto [ts, terr] = registrytest::TokenServer::Start(dir.path(), "bob", "t0ken-pw");
  ASSERT_TRUE(ts) << terr;
  auto [certs, cerr] = registrytest::MakeCertificates(dir.path());
  ASSERT_EQ(cerr, "");
  registrytest::RegistryOptions o;
  o.token = ts->RegistryConfig();
  o.tlsCert = certs.serverCert;
  o.tlsKey = certs.serverKey;
  auto [reg, err] = registrytest::Registry::Start(o);
  ASSERT_TRUE(reg) << err;
  protocol::TransportConfig tc;
  tc.RootCAs = certs.caPEM;
  tc.Auth = {"bob", "t0ken-pw"};
  int before = ts->TokenRequests();
  auto r = Resolve(reg->Host() + "/tok/img:v1", tc);
  EXPECT_EQ(r.type, protocol::ErrorTypeAuthorization) << r.msg;
  EXPECT_THAT(r.msg, HasSubstr("refusing to send credentials to token realm " + ts->Realm() + " over plain HTTP"));
  // An unchanged count shows that the token server received no token request at all, not merely
  // one without credentials.
  EXPECT_EQ(ts->TokenRequests(), before);
}

}  // namespace
}  // namespace imgregistry
