// Resolution against a registry of the test's own that misbehaves where a real one will not:
// endless challenges, incomplete HEAD answers, ignored ranges, truncated or lying content,
// oversized manifests; also schema-1 manifests and the worker pool's limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "pkg/errors/errorf.h"
#include "pkg/image/imgregistry/internal/imagemgr.h"
#include "pkg/image/imgregistry/imgregistry.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/image/registryclient/http.h"
#include "pkg/kvlog/kvlog.h"
#include "test/task/threads.h"
#include "test/registry/fixture.h"

namespace imgregistry {
namespace {

using ::testing::HasSubstr;
using registrytest::AddImage;
using registrytest::FakeRegistry;
using registrytest::FakeServer;
using registrytest::kDockerManifest;

// Collects log lines for as long as it lives. The sink captures this object, so the destructor has
// to unhook it before the members go. The mutex is needed because the code under test logs from
// worker threads as well as from the test's own.
class LogCapture {
 public:
  LogCapture() {
    kvlog::SetLevel(kvlog::Level::Debug);
    kvlog::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  ~LogCapture() { kvlog::SetOutput(nullptr); }
  // Returns a copy, which the caller can search without holding the lock while more lines arrive.
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  // Works on one snapshot of the text. The search resumes one character after each hit, so
  // overlapping matches count separately.
  int Count(const std::string& needle) {
    std::string all = All();
    int n = 0;
    for (auto p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Encodes with the URL-safe alphabet and without padding, as JWS headers need it. The two bytes of
// "\n}" become "Cn0=" in standard Base64 and "Cn0" here.
std::string Base64URL(const std::string& s) {
  // Four characters for each started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock appends: two bytes of input need 4 * 1 + 1 = 5.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // The returned length leaves out the NUL, so this cuts it off; otherwise the padding loop would
  // see a NUL at the end and stop at once.
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The result of one resolve as the tests look at it. The fields type and msg are filled only after
// a failure; after a success they keep ErrorTypeUnknown and an empty text, so err is the field
// that tells success from an unclassified failure.
struct Outcome {
  protocol::ResolvedImageData data;
  errors::Error err;
  protocol::ErrorType type = protocol::ErrorTypeUnknown;
  std::string msg;
};

// Runs a whole resolve with a client made for this call alone and translates a failure with
// ProtocolError, so that tests can compare the class and the text a caller would be given.
Outcome Resolve(const std::string& ref) {
  auto c = NewClient("", "", true, false, "", std::nullopt, ref);
  Outcome o;
  auto [data, err] = c->ResolveImage(registryclient::Context{});
  o.data = std::move(data);
  o.err = err;
  if (o.err) std::tie(o.type, o.msg) = ProtocolError(o.err);
  return o;
}

// Reaches below the client for the fetcher of ref, so that a test can send single requests without
// a whole resolve. The client goes into keep, which lets the caller hold it for as long as the
// fetcher is in use.
std::shared_ptr<content::FetcherEx> FetcherFor(const std::string& ref, std::unique_ptr<Client>* keep) {
  *keep = NewClient("", "", true, false, "", std::nullopt, ref);
  auto* impl = dynamic_cast<ClientImpl*>(keep->get());
  auto [f, err] = impl->resolver.Fetcher(registryclient::Context{}, ref);
  EXPECT_FALSE(err) << err.Text();
  return f;
}

// The token endpoint grants a token each time, yet every other request is answered with 401, so
// only a limit on the sends can end the exchange. Three kinds of request are tried, each with its
// own count of five: the manifest HEAD of a resolve, the manifest GET and the blob HEAD.
TEST(Faults, EndlessChallengesStopAfterFiveSends) {
  FakeRegistry reg;
  std::string realm = "http://" + reg.Host() + "/token";
  reg.fault = [&](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    if (r.target.rfind("/token", 0) == 0) return FakeServer::Reply{FakeServer::Answer("200 OK", {}, "{\"token\":\"abc\"}")};
    return FakeServer::Reply{FakeServer::Answer(
        "401 Unauthorized", {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\",service=\"fault\",scope=\"x\""}}, "{}")};
  };
  LogCapture logs;
  std::string ref = reg.Ref("loop/img:v1");

  auto r = Resolve(ref);
  EXPECT_EQ(reg.Count("HEAD", "/v2/loop/img/manifests/v1"), 5);
  EXPECT_EQ(r.msg, "unexpected status from HEAD request to http://" + reg.Host() + "/v2/loop/img/manifests/v1: 401 Unauthorized");

  std::unique_ptr<Client> keep;
  auto f = FetcherFor(ref, &keep);
  auto [body, merr] = f->ManifestData(registryclient::Context{}, {kDockerManifest});
  EXPECT_EQ(reg.Count("GET", "/v2/loop/img/manifests/v1"), 5);
  EXPECT_EQ(merr.Text(), "unexpected status code http://" + reg.Host() + "/v2/loop/img/manifests/v1: 401 Unauthorized");
  // Five sends are one first try and four retries. The capture was already running during the
  // resolve, so the total of 4 also shows that the retried HEAD requests do not log this message.
  EXPECT_EQ(logs.Count("Retry fetch request with response to challenge."), 4);

  // No such blob has to exist, because the fault answers every request itself. The size of -1
  // stands for unknown.
  oci::Descriptor blob{"", "sha256:" + std::string(64, 'a'), -1, {}, {}, {}, std::nullopt, ""};
  auto [head, herr] = f->Head(registryclient::Context{}, blob);
  EXPECT_EQ(reg.Count("HEAD", "/blobs/"), 5);
  EXPECT_EQ(herr.Text(), "Unexpected http code 401 for HEAD request. URL http://" + reg.Host() + "/v2/loop/img/blobs/" + blob.Digest);
}

// A token whose stated lifetime is out of any sensible range is still cached and reused.
TEST(Faults, TokenWithHugeLifetimeIsFetchedOnce) {
  FakeRegistry reg;
  std::string cd = AddImage(reg, "v1", {registrytest::MakeTar({{"a", "x"}})});
  std::string realm = "http://" + reg.Host() + "/token";
  reg.fault = [&](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    if (r.target.rfind("/token", 0) == 0)
      return FakeServer::Reply{FakeServer::Answer("200 OK", {}, "{\"token\":\"tok\",\"expires_in\":9223372047}")};
    // Each request that lacks the token is challenged. A resolve sends several requests, so a
    // token that was not kept would show up as a second GET of the token endpoint.
    if (r.Header("authorization") != "Bearer tok")
      return FakeServer::Reply{FakeServer::Answer("401 Unauthorized", {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\""}}, "")};
    return std::nullopt;
  };
  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.msg;
  EXPECT_EQ(r.data.ID, cd);
  EXPECT_EQ(reg.Count("GET", "/token"), 1);
}

// An index without an entry for this platform: the manifest is asked for by the reference itself,
// with the two image-manifest media types in this order.
TEST(Faults, UnmatchedIndexAsksForTheReferencesManifest) {
  FakeRegistry reg;
  std::string manifest;
  std::string cd = AddImage(reg, "single", {registrytest::MakeTar({{"a", "x"}})}, &manifest);
  const std::string indexType = "application/vnd.oci.image.index.v1+json";
  // The only entry is for linux/arm64, so nothing in the index matches. It still names the digest
  // of a manifest that exists, which lets the last check of this test notice a client that follows
  // the entry regardless.
  std::string index = "{\"schemaVersion\":2,\"mediaType\":\"" + indexType + "\",\"manifests\":[{\"mediaType\":\"" +
                      kDockerManifest + "\",\"digest\":\"" + registrytest::Digest(manifest) + "\",\"size\":" +
                      std::to_string(manifest.size()) + ",\"platform\":{\"architecture\":\"arm64\",\"os\":\"linux\"}}]}";
  reg.AddManifest("v1", index, indexType);
  // The fault compares the Accept header with this text as a whole, so a different order or
  // separator would not match and the request would be answered with the index.
  const std::string accept = std::string(kDockerManifest) + ", application/vnd.oci.image.manifest.v1+json";
  std::atomic<int> byReference{0};
  reg.fault = [&](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    // Both the method and the exact Accept header have to fit; whatever else is asked for goes to
    // the registry's normal handling.
    if (r.method != "GET" || r.target.find("/manifests/v1") == std::string::npos || r.Header("accept") != accept)
      return std::nullopt;
    ++byReference;
    return FakeServer::Reply{FakeServer::Answer("200 OK", {{"Content-Type", kDockerManifest}}, manifest)};
  };
  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.msg;
  EXPECT_EQ(r.data.ID, cd);
  EXPECT_EQ(byReference.load(), 1);
  // Together with byReference being 1, this shows that the tag was read by GET just once, for the
  // manifest, and that the index itself was not fetched by tag.
  EXPECT_EQ(reg.Count("GET", "/manifests/v1"), 1);
  EXPECT_EQ(reg.Count("GET", "/manifests/" + registrytest::Digest(manifest)), 0);
}

// The HEAD answer gives a media type but neither a length nor a digest, so both have to be worked
// out from the manifest's own bytes. The descriptor is checked at the resolver first; the full
// resolve afterwards shows that the later steps can work with it.
TEST(Faults, HeadWithoutLengthOrDigestFallsBackToTheManifestItself) {
  FakeRegistry reg;
  std::string manifest;
  std::string cd = AddImage(reg, "v1", {registrytest::MakeTar({{"a", "x"}})}, &manifest);
  reg.fault = [](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    if (r.method == "HEAD" && r.target.find("/manifests/") != std::string::npos)
      return FakeServer::Reply{FakeServer::Answer("200 OK", {{"Content-Type", kDockerManifest}}, "", false), true};
    return std::nullopt;
  };
  auto c = NewClient("", "", true, false, "", std::nullopt, reg.Ref("img:v1"));
  auto [name, desc, err] =
      dynamic_cast<ClientImpl*>(c.get())->resolver.Resolve(registryclient::Context{}, reg.Ref("img:v1"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(desc.Digest, registrytest::Digest(manifest));
  EXPECT_EQ(desc.Size, static_cast<std::int64_t>(manifest.size()));
  EXPECT_EQ(desc.MediaType, kDockerManifest);
  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data.ID, cd);
}

// HTTP lets a server answer a range request with 200 and the whole body. Bytes from the blob's
// start, taken for its gzip trailer, would give a meaningless size. The layer therefore gets an
// estimate from its blob size, a warning is logged and the resolve as a whole still succeeds.
TEST(Faults, IgnoredRangeLeavesTheLayerWithAnEstimate) {
  FakeRegistry reg;
  AddImage(reg, "v1", {registrytest::MakeTar({{"a", std::string(3000, 'q')}})});
  reg.fault = [&](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    // Requests without a Range header pass through, so the configuration is still served as usual.
    if (r.target.find("/blobs/") == std::string::npos || r.Header("range").empty()) return std::nullopt;
    // Locking here relies on the registry calling fault without holding mu, as a std::mutex must
    // not be locked twice by the same thread.
    std::lock_guard<std::mutex> l(reg.mu);
    // The 7 is the length of "/blobs/", so what remains of the target is the digest, the key into
    // blobs.
    return FakeServer::Reply{FakeServer::Answer("200 OK", {}, reg.blobs[r.target.substr(r.target.find("/blobs/") + 7)])};
  };
  LogCapture logs;
  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  const auto& l = r.data.Layers->at(0);
  // The cast cuts the fraction off and does not round: a blob of 102 bytes gives 142 from 142.8.
  EXPECT_EQ(l.Diff.Size, static_cast<std::int64_t>(static_cast<double>(l.Blob.Size) * 1.4));
  EXPECT_THAT(logs.All(), HasSubstr("registry ignored the range request"));
  EXPECT_THAT(logs.All(), HasSubstr("level=warning msg=\"Error resolving layer"));
}

// The answer promises the full length and ends halfway. This has to be told apart from wrong
// content: missing bytes are a network failure, while a complete body with the wrong digest is an
// unsupported image, as UntrustedContentIsClassZero checks.
TEST(Faults, TruncatedConfigIsANetworkFailure) {
  FakeRegistry reg;
  std::string cd = AddImage(reg, "v1", {registrytest::MakeTar({{"a", "x"}})});
  reg.fault = [&](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    if (r.target.find("/blobs/" + cd) == std::string::npos) return std::nullopt;
    std::lock_guard<std::mutex> l(reg.mu);
    std::string body = reg.blobs[cd];
    std::string raw = FakeServer::Answer("200 OK", {{"Content-Length", std::to_string(body.size())}}, "", false);
    return FakeServer::Reply{raw + body.substr(0, body.size() / 2), true};
  };
  auto r = Resolve(reg.Ref("img:v1"));
  EXPECT_EQ(r.type, protocol::ErrorTypeNetwork) << r.msg;
  EXPECT_THAT(r.msg, HasSubstr("unexpected EOF"));
}

// A blob stream ends where the answer does, with an empty read and no error, and stays ended; an
// answer cut short is a failure, never a shorter blob.
TEST(Faults, BlobStreamEndsWithTheAnswerAndACutAnswerFails) {
  FakeRegistry reg;
  std::string cd = AddImage(reg, "v1", {registrytest::MakeTar({{"a", "x"}})});
  std::string whole;
  {
    std::lock_guard<std::mutex> l(reg.mu);
    whole = reg.blobs[cd];
  }
  // The handler captures this by reference, so one handler serves both rounds of the loop: the
  // first passes the request on, the second cuts the answer.
  bool cut = false;
  reg.fault = [&](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    if (!cut || r.target.find("/blobs/" + cd) == std::string::npos) return std::nullopt;
    std::string raw = FakeServer::Answer("200 OK", {{"Content-Length", std::to_string(whole.size())}}, "", false);
    return FakeServer::Reply{raw + whole.substr(0, whole.size() / 2), true};
  };
  std::unique_ptr<Client> keep;
  auto f = FetcherFor(reg.Ref("img:v1"), &keep);
  oci::Descriptor desc{"application/vnd.docker.container.image.v1+json", cd, -1, {}, {}, {}, std::nullopt, ""};
  for (bool c : {false, true}) {
    cut = c;
    auto [rd, err] = f->Fetch(registryclient::Context{}, desc);
    ASSERT_FALSE(err) << err.Text();
    std::string got;
    // Far smaller than the blob, so the content has to be put together from many reads and a byte
    // lost or doubled between two of them would show.
    std::uint8_t buf[7];
    errors::Error rerr;
    for (;;) {
      auto [n, e] = rd->Read(buf, sizeof buf);
      // The bytes are kept before the error is looked at, since one read may return both. The cut
      // round expects exactly the half that was sent, followed by the error.
      got.append(reinterpret_cast<const char*>(buf), n);
      if (e) rerr = e;
      if (e || n == 0) break;
    }
    if (!c) {
      EXPECT_FALSE(rerr) << rerr.Text();
      EXPECT_EQ(got, whole);
      EXPECT_EQ(rd->Read(buf, sizeof buf), errors::Result(std::size_t{0}, errors::Error()));
    } else {
      EXPECT_TRUE(errors::Is(rerr, registryclient::ErrUnexpectedEOF)) << rerr.Text();
      EXPECT_EQ(got, whole.substr(0, whole.size() / 2));
    }
  }
}

// Four contradictions between what is served and what is known about it: changed bytes, a length
// over the cap, a malformed digest and a digest other than the requested one. All have to end as
// ErrorTypeUnsupportedImage. The steps share one registry, so each handler has to be replaced or
// cleared before the next step, or it would answer that step's requests too.
TEST(Faults, UntrustedContentIsClassZero) {
  FakeRegistry reg;
  std::string manifest;
  std::string cd = AddImage(reg, "v1", {registrytest::MakeTar({{"a", "x"}})}, &manifest);
  {
    // A configuration whose bytes are not those its digest names.
    std::lock_guard<std::mutex> l(reg.mu);
    // Three characters replace three, so the length still agrees with the manifest and only the
    // hash can reveal the change.
    reg.blobs[cd].replace(reg.blobs[cd].find("run"), 3, "RUN");
  }
  auto lying = Resolve(reg.Ref("img:v1"));
  EXPECT_EQ(lying.type, protocol::ErrorTypeUnsupportedImage) << lying.msg;
  EXPECT_THAT(lying.msg, HasSubstr("digest mismatch"));

  // A manifest announced larger than the cap is never fetched.
  std::string big = manifest;
  reg.AddManifest("huge", big, kDockerManifest);
  reg.fault = [](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    // The stored manifest is small; only this HEAD answer claims 104857600 bytes, which is 100
    // MiB. The refusal therefore has to come from the announced length, before a body is read.
    if (r.method == "HEAD" && r.target.find("/manifests/huge") != std::string::npos)
      return FakeServer::Reply{FakeServer::Answer("200 OK", {{"Content-Type", kDockerManifest},
                                                             {"Docker-Content-Digest", "sha256:" + std::string(64, 'b')},
                                                             {"Content-Length", "104857600"}},
                                                  "", false)};
    return std::nullopt;
  };
  auto huge = Resolve(reg.Ref("img:huge"));
  EXPECT_EQ(huge.type, protocol::ErrorTypeUnsupportedImage) << huge.msg;
  EXPECT_THAT(huge.msg, HasSubstr("content too large"));
  // A fetch of the announced manifest would ask for this digest, so a count of zero shows that the
  // length was checked first.
  EXPECT_EQ(reg.Count("GET", "sha256:" + std::string(64, 'b')), 0);

  // A digest that breaks the grammar (it would later name a file).
  std::string evil = manifest;
  // Starting at the layers makes the next search find a layer's digest and not that of the
  // configuration.
  std::string good = evil.substr(evil.find("\"layers\":[{") );
  // 71 characters are one whole digest: 7 for "sha256:" and 64 hexadecimal digits.
  std::string layerDigest = good.substr(good.find("sha256:"), 71);
  evil.replace(evil.find(layerDigest), layerDigest.size(), "sha256:../../../etc/passwd");
  reg.fault = nullptr;
  reg.AddManifest("evil", evil, kDockerManifest);
  auto e = Resolve(reg.Ref("img:evil"));
  EXPECT_EQ(e.type, protocol::ErrorTypeUnsupportedImage) << e.msg;
  EXPECT_THAT(e.msg, HasSubstr("invalid digest"));

  // The registry names another digest than the one asked for.
  reg.fault = [](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    if (r.method == "HEAD")
      return FakeServer::Reply{FakeServer::Answer("200 OK", {{"Content-Type", kDockerManifest},
                                                             {"Docker-Content-Digest", "sha256:" + std::string(64, 'c')},
                                                             {"Content-Length", "10"}},
                                                  "", false)};
    return std::nullopt;
  };
  // The reference itself carries the digest here, so the client knows what to expect and has to
  // refuse an answer that names another one.
  auto other = Resolve(reg.Ref("img@" + registrytest::Digest(manifest)));
  EXPECT_EQ(other.type, protocol::ErrorTypeUnsupportedImage) << other.msg;
}

// Manifests, indexes and configurations are read as requests are: members that resolution
// ignores never refuse them, however odd or large; a lone surrogate in a kept text reads as U+FFFD.
TEST(Faults, OddIgnoredMembersInRegistryContentResolve) {
  FakeRegistry reg;
  // An unpaired surrogate, a number too large for a double and arrays nested 600 deep. The text
  // has neither outer braces nor outer commas, so that it can be set between the members of any
  // object below.
  const std::string odd = R"("x":"\ud800","y":1e999999,"z":)" + std::string(600, '[') + std::string(600, ']');
  std::string tar = registrytest::MakeTar({{"a", "x"}});
  std::string gz = registrytest::Gzip(tar);
  std::string ld = reg.AddBlob(gz);
  std::string config = "{" + odd + R"(,"config":{"Cmd":["run\udc00"],)" + odd + R"(},"rootfs":{"type":"layers","diff_ids":[")" +
                       registrytest::Digest(tar) + R"("],)" + odd + "}}";
  std::string cd = reg.AddBlob(config);
  // Fills an ignored member until it reaches 3 << 20 = 3145728 bytes. That puts the manifest above
  // 3 MiB, a size that still has to be accepted.
  std::string zeros = "[0";
  while (zeros.size() < (3 << 20)) zeros += ",0";
  zeros += "]";
  std::string manifest = R"({"schemaVersion":2,"mediaType":")" + std::string(kDockerManifest) + R"(",)" + odd +
                         R"(,"config":{"mediaType":"application/vnd.docker.container.image.v1+json","digest":")" + cd +
                         R"(","size":)" + std::to_string(config.size()) + "," + odd +
                         R"(},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","digest":")" + ld +
                         R"(","size":)" + std::to_string(gz.size()) + "," + odd + R"(}],"big":)" + zeros + "}";
  reg.AddManifest("single", manifest, kDockerManifest);
  const std::string indexType = "application/vnd.oci.image.index.v1+json";
  // The entry's platform has to match in spite of the odd members beside it, or the resolve would
  // not follow the entry to the manifest.
  std::string index = R"({"schemaVersion":2,"mediaType":")" + indexType + R"(",)" + odd + R"(,"manifests":[{"mediaType":")" +
                      kDockerManifest + R"(","digest":")" + registrytest::Digest(manifest) + R"(","size":)" +
                      std::to_string(manifest.size()) + R"(,"platform":{"architecture":"amd64","os":"linux",)" + odd + "}," +
                      odd + "}]}";
  reg.AddManifest("v1", index, indexType);

  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.msg;
  EXPECT_EQ(r.data.ID, cd);
  // The three escaped bytes are U+FFFD in UTF-8; "run" before them has to survive unchanged.
  EXPECT_THAT(r.data.Config.Cmd, ::testing::ElementsAre("run\xEF\xBF\xBD"));
  ASSERT_EQ(r.data.Layers->size(), 1u);
  EXPECT_EQ((*r.data.Layers)[0].Blob.Digest, ld);
  EXPECT_EQ((*r.data.Layers)[0].Diff.Digest, registrytest::Digest(tar));
}

// Eight layers meet at most six workers, so some have to wait for a free one. Each tar holds a
// file of another name and length, which gives each its own digest and makes a result in the wrong
// place visible.
TEST(LayerPool, AtMostSixWorkersAndInputOrder) {
  FakeRegistry reg;
  std::vector<std::string> tars;
  for (int i = 0; i < 8; ++i) tars.push_back(registrytest::MakeTar({{"f" + std::to_string(i), std::string(100 * (i + 1), 'x')}}));
  AddImage(reg, "v1", tars);
  // Holds each blob request open long enough for others to overlap with it. Without the delay the
  // requests could finish one by one, and maxInflight would say little about the pool.
  reg.blobDelayMs = 150;
  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.data.Layers->size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ((*r.data.Layers)[i].Diff.Digest, registrytest::Digest(tars[i])) << i;
  EXPECT_LE(reg.maxInflight.load(), 6);
  // Two at once is enough to prove that layers are read in parallel. How many more overlap depends
  // on thread scheduling, so no exact number is demanded.
  EXPECT_GE(reg.maxInflight.load(), 2);
  // Known blob sizes and media types: no HEAD and, per layer, one ranged read of its gzip
  // trailer; the configuration is the ninth blob read.
  EXPECT_EQ(reg.Count("HEAD", "/blobs/"), 0);
  EXPECT_EQ(reg.Count("GET", "/blobs/"), 9);
  int ranged = 0;
  // A Range header tells the trailer reads from the plain GET of the configuration, which leaves 9
  // - 1 = 8.
  for (const auto& req : reg.server.Requests()) ranged += !req.Header("range").empty();
  EXPECT_EQ(ranged, 8);
}

// When the pool's workers cannot all be started, the resolve fails in the class of a system
// error; the workers that did start are ended and joined.
TEST(LayerPool, NoThreadsFailsTheResolve) {
  FakeRegistry reg;
  std::vector<std::string> tars;
  for (int i = 0; i < 8; ++i) tars.push_back(registrytest::MakeTar({{"f" + std::to_string(i), "x"}}));
  AddImage(reg, "v1", tars);
  // With 0 not even the first worker starts. With 3 some workers are already running when the next
  // start fails, so there is something to end and join. A single failed start in both rounds shows
  // that no further start is tried after the first failure.
  for (int allowed : {0, 3}) {
    SCOPED_TRACE(allowed);
    tasktest::ThreadsRunOut noThreads(allowed);
    auto r = Resolve(reg.Ref("img:v1"));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(noThreads.failed(), 1);
    EXPECT_EQ(r.type, protocol::ErrorTypeSystem) << r.msg;
    EXPECT_THAT(r.msg, HasSubstr("Failed to start layer resolution workers: failed to start a thread"));
  }
  // The object that limits threads is gone by now, so this resolve can start its workers again. It
  // shows that the two failures left nothing behind that hinders a later one.
  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data.Layers->size(), 8u);
}

// Blobs redirected to another host (as registries do for their storage) are fetched there without
// the registry's authorization.
TEST(Redirects, CredentialsStayWithTheRegistry) {
  std::map<std::string, std::string> stored;
  std::mutex storedMu;
  // The handler uses stored and storedMu by reference. Both are declared before the server, so
  // they are destroyed after it and outlive its last request.
  FakeServer store([&](const FakeServer::Request& r) {
    std::lock_guard<std::mutex> l(storedMu);
    auto it = stored.find(r.target);
    if (it == stored.end()) return FakeServer::Reply{FakeServer::Answer("404 Not Found", {}, "")};
    return FakeServer::Reply{FakeServer::Answer("200 OK", {}, it->second)};
  });
  FakeRegistry reg;
  std::string cd = AddImage(reg, "v1", {registrytest::MakeTar({{"a", "x"}})});
  {
    std::lock_guard<std::mutex> l(reg.mu);
    stored["/storage/config"] = reg.blobs[cd];
  }
  std::string realm = "http://" + reg.Host() + "/token";
  // The order of the cases matters. The token endpoint has to answer without a token, or none
  // could ever be obtained. The check for the token comes before the redirect, so the registry is
  // known to have received the authorization for the very request it redirects.
  reg.fault = [&](const FakeServer::Request& r) -> std::optional<FakeServer::Reply> {
    if (r.target.rfind("/token", 0) == 0) return FakeServer::Reply{FakeServer::Answer("200 OK", {}, "{\"token\":\"tok\"}")};
    if (r.Header("authorization") != "Bearer tok")
      return FakeServer::Reply{FakeServer::Answer("401 Unauthorized", {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\""}}, "")};
    if (r.target.find("/blobs/" + cd) != std::string::npos)
      return FakeServer::Reply{FakeServer::Answer("307 Temporary Redirect", {{"Location", "http://" + store.Host() + "/storage/config"}}, "")};
    return std::nullopt;
  };
  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.msg;
  EXPECT_EQ(r.data.ID, cd);
  auto reqs = store.Requests();
  // Has to hold before element 0 is read. It also shows that the configuration really came from
  // the second server, without which the missing header would prove nothing.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "");
}

// The fake registry doubles as an HTTP proxy: it sees absolute-form request targets.
TEST(Proxy, SettingsChooseTheProxyAndTheEnvironmentIsIgnored) {
  FakeRegistry proxy;
  std::string cd = AddImage(proxy, "v1", {registrytest::MakeTar({{"a", "x"}})});
  // The .invalid domain is reserved and does not resolve, so a resolve for this host can succeed
  // only by way of the proxy.
  std::string host = "reg-" + std::to_string(getpid()) + ".invalid:5000";
  // Does the same as Resolve above, but takes proxy settings and a reference on the host that
  // cannot be reached directly.
  auto resolve = [&](const protocol::ProxyConfig& pc) {
    auto c = NewClient("", "", true, false, "", pc, host + "/img:v1");
    Outcome o;
    auto [data, err] = c->ResolveImage(registryclient::Context{});
    o.data = std::move(data);
    o.err = err;
    if (o.err) std::tie(o.type, o.msg) = ProtocolError(o.err);
    return o;
  };
  // Both spellings of the variable point away from the fake proxy. A client that heeded either
  // would send its requests there, and they would be missing from the proxy's log.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  auto via = resolve({"http://" + proxy.Host(), "", "", false});
  // Removed before the first ASSERT, which would leave the test on failure and keep the variables
  // set for the tests that follow in this process.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_FALSE(via.err) << via.msg;
  EXPECT_EQ(via.data.ID, cd);
  auto reqs = proxy.server.Requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) EXPECT_THAT(r.target, ::testing::StartsWith("http://" + host + "/v2/img/"));

  std::size_t before = proxy.server.Requests().size();
  // The exclusion of .invalid covers the host, so the client connects directly, which fails for
  // want of an address. That counts as a network failure.
  auto direct = resolve({"http://" + proxy.Host(), "", ".invalid", false});
  EXPECT_EQ(direct.type, protocol::ErrorTypeNetwork) << direct.msg;
  // The same proxy and no exclusion, but with the last setting on the HTTP proxy is refused with
  // an error and not silently bypassed.
  auto cgi = resolve({"http://" + proxy.Host(), "", "", true});
  EXPECT_EQ(cgi.type, protocol::ErrorTypeNetwork) << cgi.msg;
  EXPECT_THAT(cgi.msg, HasSubstr("refusing to use the HTTP proxy setting"));
  // Neither of the last two attempts may have contacted the proxy, not even before it failed.
  EXPECT_EQ(proxy.server.Requests().size(), before);
}

// Schema-1: a signed manifest whose digest is that of its payload.
TEST(Schema1, ChoosesLayersAndHashesTheSynthesizedImage) {
  FakeRegistry reg;
  std::string tar4 = registrytest::MakeTar({{"base", std::string(2000, 'b')}});
  std::string blob4 = registrytest::Gzip(tar4);
  std::string d4 = reg.AddBlob(blob4);
  // Schema-1 lists run from the newest layer down to the base, while the result runs from the base
  // up. So d4, last here, becomes layer 0. The other four digests are made up and have no blob in
  // the registry.
  std::vector<std::string> sums = {"sha256:" + std::string(64, '0'), "sha256:" + std::string(64, '1'),
                                   "sha256:" + std::string(64, '2'), "sha256:" + std::string(64, '3'), d4};
  // Each history entry is a JSON document carried inside a JSON string, so its quotes and
  // backslashes are escaped. Control characters are not handled; the entries below have none.
  auto esc = [](std::string s) {
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      o += c;
    }
    return o;
  };
  // Two of the five entries are to be chosen. Entry 0 is marked throwaway, entry 2 has a size of 0
  // without a throwaway member, and entry 3 is for arm64. Entry 1 has a size of 0 too but says
  // outright that it is not throwaway, and its "x86_64" and "Linux" have to be taken for this
  // platform. Entry 4 gives no size at all, so its blob has to be asked.
  std::vector<std::string> history = {
      R"({"id":"c","created":"2021-03-04T05:06:07.123456789+01:00","author":"me","config":{"Cmd":["sh","-c","a && b"],"Env":["A=1"],"Labels":{"z":"1","a":"2"},"ExposedPorts":{"80/tcp":{}}},"throwaway":true})",
      R"({"created":"2021-03-04T05:06:06Z","comment":"layer two","Size":0,"throwaway":false,"architecture":"x86_64","os":"Linux"})",
      R"({"created":"2021-03-04T05:06:05.5Z","Size":0})",
      R"({"created":"2021-03-04T05:06:04Z","architecture":"arm64","os":"linux","Size":10})",
      R"({"created":"2021-03-04T05:06:03.000000001-07:30","author":"base","os":"linux"})",
  };
  std::string payload = "{\n   \"schemaVersion\": 1,\n   \"name\": \"img\",\n   \"tag\": \"v1\",\n   \"fsLayers\": [";
  for (std::size_t i = 0; i < sums.size(); ++i) payload += std::string(i ? "," : "") + "\n      {\"blobSum\": \"" + sums[i] + "\"}";
  payload += "\n   ],\n   \"history\": [";
  for (std::size_t i = 0; i < history.size(); ++i)
    payload += std::string(i ? "," : "") + "\n      {\"v1Compatibility\": \"" + esc(history[i]) + "\"}";
  payload += "\n   ]\n}";
  // The signed form is the payload without this ending, then a signatures member and a new closing
  // brace. The protected header records how to undo that: take the first formatLength bytes, which
  // are head, and append the decoded formatTail, which is this text. The result is the payload
  // again, byte for byte.
  std::string tail = "\n}";
  std::string head = payload.substr(0, payload.size() - tail.size());
  std::string prot = Base64URL("{\"formatLength\":" + std::to_string(head.size()) + ",\"formatTail\":\"" + Base64URL(tail) + "\"}");
  std::string signed_ = head + ",\n   \"signatures\": [{\"header\": {\"alg\": \"ES256\"}, \"signature\": \"AAAA\", \"protected\": \"" +
                        prot + "\"}]\n}";
  reg.AddManifest("v1", signed_, "application/vnd.docker.distribution.manifest.v1+prettyjws", registrytest::Digest(payload));

  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.data.Layers->size(), 2u);
  const auto& base = (*r.data.Layers)[0];
  const auto& two = (*r.data.Layers)[1];
  EXPECT_EQ(base.Blob.Digest, d4);
  EXPECT_EQ(base.Blob.Size, static_cast<std::int64_t>(blob4.size()));  // learned by HEAD
  EXPECT_EQ(base.Blob.MediaType, "application/vnd.docker.image.rootfs.diff.tar.gzip");
  // The uncompressed length, whereas Blob.Size above is that of the gzip data.
  EXPECT_EQ(base.Diff.Size, static_cast<std::int64_t>(tar4.size()));
  // A schema-1 manifest gives no separate digest for the uncompressed layer, so the blob's own
  // digest appears in both places even though the blob is compressed.
  EXPECT_EQ(base.Diff.Digest, d4);
  // A given size is kept and the blob is not contacted.
  EXPECT_EQ(two.Blob.Digest, sums[1]);
  EXPECT_EQ(two.Blob.Size, -1);
  EXPECT_EQ(two.Blob.MediaType, "");
  EXPECT_EQ(two.Diff.Size, 0);
  EXPECT_EQ(reg.Count("HEAD", sums[1]) + reg.Count("GET", sums[1]), 0);
  // The configuration comes from entry 0, the newest, although that entry is throwaway and
  // contributes no layer.
  EXPECT_THAT(r.data.Config.Cmd, ::testing::ElementsAre("sh", "-c", "a && b"));

  std::string image = "{\n"
                      "   \"architecture\": \"\",\n"
                      "   \"os\": \"\",\n"
                      "   \"config\": {\n"
                      "      \"ExposedPorts\": {\n"
                      "         \"80/tcp\": {}\n"
                      "      },\n"
                      "      \"Env\": [\n"
                      "         \"A=1\"\n"
                      "      ],\n"
                      "      \"Cmd\": [\n"
                      "         \"sh\",\n"
                      "         \"-c\",\n"
                      "         \"a \\u0026\\u0026 b\"\n"
                      "      ],\n"
                      "      \"Labels\": {\n"
                      "         \"a\": \"2\",\n"
                      "         \"z\": \"1\"\n"
                      "      }\n"
                      "   },\n"
                      "   \"rootfs\": {\n"
                      "      \"type\": \"layers\",\n"
                      "      \"diff_ids\": [\n"
                      "         \"" + d4 + "\",\n"
                      "         \"" + sums[1] + "\"\n"
                      "      ]\n"
                      "   },\n"
                      "   \"history\": [\n"
                      "      {\n"
                      "         \"created\": \"2021-03-04T05:06:03.000000001-07:30\",\n"
                      "         \"author\": \"base\"\n"
                      "      },\n"
                      "      {\n"
                      "         \"created\": \"2021-03-04T05:06:06Z\",\n"
                      "         \"comment\": \"layer two\"\n"
                      "      }\n"
                      "   ]\n"
                      "}";
  // A single differing byte changes the whole ID, so a failure here tells that the text differs
  // but not where.
  EXPECT_EQ(r.data.ID, registrytest::Digest(image));
}

// A chosen layer without a size whose blob the registry lacks is reported as the manifest gave
// it; one whose blob is there is completed.
TEST(Schema1, LayerWhoseBlobCannotBeOpenedIsReportedUnchanged) {
  FakeRegistry reg;
  std::string tar = registrytest::MakeTar({{"f", std::string(100, 'f')}});
  // Stored as a bare tar, so the media type has to come out as the uncompressed one and the blob's
  // size equals the layer's.
  std::string present = reg.AddBlob(tar);
  std::string missing = "sha256:" + std::string(64, '9');
  reg.AddManifest("v1",
                  R"({"schemaVersion":1,"fsLayers":[{"blobSum":")" + missing + R"("},{"blobSum":")" + present +
                      R"("}],"history":[{"v1Compatibility":"{\"created\":\"2021-01-01T00:00:00Z\"}"},)"
                      R"({"v1Compatibility":"{\"created\":\"2020-01-01T00:00:00Z\"}"}]})",
                  "application/vnd.docker.distribution.manifest.v1+json");
  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  // One blob that cannot be opened neither fails the resolve nor drops its layer, so both are
  // still there and in their places.
  ASSERT_EQ(r.data.Layers->size(), 2u);
  const auto& base = (*r.data.Layers)[0];
  EXPECT_EQ(base.Blob.Digest, present);
  EXPECT_EQ(base.Blob.MediaType, "application/vnd.docker.image.rootfs.diff.tar");
  EXPECT_EQ(base.Blob.Size, static_cast<std::int64_t>(tar.size()));
  EXPECT_EQ(base.Diff.Size, static_cast<std::int64_t>(tar.size()));
  const auto& top = (*r.data.Layers)[1];
  EXPECT_EQ(top.Blob.Digest, missing);
  EXPECT_EQ(top.Blob.MediaType, "");
  // The size stays at -1 for unknown. An estimate like the one for an ignored range starts from
  // the blob's size, and here there is none.
  EXPECT_EQ(top.Blob.Size, -1);
  EXPECT_EQ(top.Diff.Digest, missing);
  // Present even though the blob was never read: this descriptor is about the uncompressed layer,
  // whose type does not depend on how the blob is stored.
  EXPECT_EQ(top.Diff.MediaType, "application/vnd.docker.image.rootfs.diff.tar");
  EXPECT_EQ(top.Diff.Size, -1);
}

// Each manifest breaks one rule, and the whole message is compared, so a change of wording or of
// the order in which the checks run shows up here.
TEST(Schema1, BrokenManifestsAreClassZero) {
  FakeRegistry reg;
  const std::string mt = "application/vnd.docker.distribution.manifest.v1+json";
  // The lengths differ here as well, one layer against no history, yet the empty history is what
  // gets reported. The length check therefore needs the next manifest, with one history entry and
  // no layer.
  reg.AddManifest("uneven", R"({"fsLayers":[{"blobSum":"sha256:)" + std::string(64, 'a') + R"("}],"history":[]})", mt);
  reg.AddManifest("lengths", R"({"fsLayers":[],"history":[{"v1Compatibility":"{}"}]})", mt);
  // The lengths agree and the entry is valid JSON; only its time is not in the RFC 3339 form.
  reg.AddManifest("entry", R"({"fsLayers":[{"blobSum":"sha256:)" + std::string(64, 'a') +
                               R"("}],"history":[{"v1Compatibility":"{\"created\":\"yesterday\"}"}]})", mt);
  struct Case {
    std::string tag, msg;
  } cases[] = {
      {"uneven", "Invalid V1 image manifest format. Manifest history empty: Unsupported or corrupted container image data format"},
      {"lengths", "Length of history not equal to number of layers: Unsupported or corrupted container image data format"},
      {"entry", "Image manifest V1Compatibility could not be unmarshalled. Err parsing time \"yesterday\" as RFC 3339: invalid time: "
                "Unsupported or corrupted container image data format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto r = Resolve(reg.Ref("img:" + c.tag));
    EXPECT_EQ(r.type, protocol::ErrorTypeUnsupportedImage);
    EXPECT_EQ(r.msg, c.msg);
  }
}

// A registry that names no manifest media type: the body tells, and "schemaVersion": 1 without
// signatures is an unsigned schema-1 manifest.
TEST(Schema1, DetectedFromTheBodyWhenTheRegistryNamesNoMediaType) {
  FakeRegistry reg;
  std::string gz = registrytest::Gzip(registrytest::MakeTar({{"a", "x"}}));
  std::string d = reg.AddBlob(gz);
  std::string body = R"({"schemaVersion":1,"name":"img","tag":"v1","fsLayers":[{"blobSum":")" + d +
                     R"("}],"history":[{"v1Compatibility":"{\"created\":\"2021-03-04T05:06:03Z\",\"os\":\"linux\"}"}]})";
  // A type that says nothing about manifests, which leaves the decision to the body.
  reg.AddManifest("v1", body, "text/plain");
  auto r = Resolve(reg.Ref("img:v1"));
  ASSERT_FALSE(r.err) << r.msg;
  ASSERT_EQ(r.data.Layers->size(), 1u);
  EXPECT_EQ((*r.data.Layers)[0].Blob.Digest, d);
}

}  // namespace
}  // namespace imgregistry

namespace imgregistry {
namespace {

// The class has to be found through the wrapping, whether Annotate or %w added it, while the
// message stays the full outer text. Two pairs need care: a full disk has a class apart from other
// system errors, and a plain ErrNotFound stays unknown where ErrImageNotFound has a class of its
// own.
TEST(ProtocolErrorTable, ClassesFollowTheCause) {
  // The two errors made here differ only in the flag, and that alone moves them from the network
  // class to the certificate class.
  auto url = [](bool cert) {
    return errors::Error(std::make_shared<registryclient::URLError>("Get", "https://h/v2/", errors::New("boom"), cert));
  };
  struct Case {
    errors::Error err;
    protocol::ErrorType type;
  } cases[] = {
      {errors::Annotate(url(true), "outer"), protocol::ErrorTypeCertificate},
      {errors::Errorf("x: %w", url(false)), protocol::ErrorTypeNetwork},
      {errors::Annotate(errors::Errno(ENOSPC), "write layer"), protocol::ErrorTypeNoSpace},
      {errors::Errorf("open: %w", errors::Errno(EACCES)), protocol::ErrorTypeSystem},
      {errors::Errorf("token: %w", registryclient::ErrAuthorizationFailed), protocol::ErrorTypeAuthorization},
      {errors::Errorf("%q: %w", std::string("x"), registryclient::ErrObjectRequired), protocol::ErrorTypeBadReference},
      {errors::Annotate(ErrUnsupportedImageFormat, "bad"), protocol::ErrorTypeUnsupportedImage},
      {errors::Errorf("c: %w", registryclient::ErrDigestMismatch), protocol::ErrorTypeUnsupportedImage},
      {ErrImageNotFound, protocol::ErrorTypeImageNotFound},
      {errors::Annotate(registryclient::ErrNotFound, "content at u not found"), protocol::ErrorTypeUnknown},
      {errors::New("anything"), protocol::ErrorTypeUnknown},
  };
  for (const auto& c : cases) {
    auto [type, msg] = ProtocolError(c.err);
    EXPECT_EQ(type, c.type) << c.err.Text();
    EXPECT_EQ(msg, c.err.Text());
  }
}

// Docker Hub is reached under another host name than the one in its references; other hosts come
// back as written, with the port if there is one.
TEST(RegistryHostName, FromReferences) {
  EXPECT_EQ(GetHostNameFromImageRef("docker.io/library/busybox:1").first, "registry-1.docker.io");
  EXPECT_EQ(GetHostNameFromImageRef("reg.example:5000/a/b:c").first, "reg.example:5000");
  EXPECT_EQ(GetHostNameFromImageRef("reg.example/a").first, "reg.example");
  // A text that does not parse gives an empty host along with the error, and that error has to
  // fall in the class for bad references.
  auto [host, err] = GetHostNameFromImageRef("not a reference");
  EXPECT_EQ(host, "");
  EXPECT_EQ(ProtocolError(err).first, protocol::ErrorTypeBadReference);
}

}  // namespace
}  // namespace imgregistry
