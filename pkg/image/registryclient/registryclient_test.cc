/*
 * Checks reference parsing, digests, proxy selection, authentication challenges, platform matching
 * and manifest selection, mostly as tables of inputs with the expected result. The manifests for
 * SelectManifest come from blobs held in memory, so these cases send no requests. An error
 * converts to true when it is set, which is why success reads as EXPECT_FALSE; where the kind of a
 * failure matters, errors::Is looks for it through the wrapping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pkg/image/registryclient/auth.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/image/registryclient/http.h"
#include "pkg/image/registryclient/manifest.h"
#include "pkg/image/registryclient/reference.h"
#include "pkg/image/registryclient/resolver.h"
#include "test/pull/mem_reader.h"

namespace registryclient {
namespace {

// Each part must come back as it was written: "docker.io/busybox:1" gains no extra path component,
// "h/repo" gains no tag, and a port stays with the hostname.
TEST(Reference, ParsesWithoutNormalising) {
  struct Case {
    std::string in, locator, object, hostname, repository, digest;
  } cases[] = {
      {"host/repo:tag", "host/repo", "tag", "host", "repo", ""},
      {"host:5000/a/b/c:v1.2", "host:5000/a/b/c", "v1.2", "host:5000", "a/b/c", ""},
      {"h/r@sha256:" + std::string(64, 'a'), "h/r", "@sha256:" + std::string(64, 'a'), "h", "r", "sha256:" + std::string(64, 'a')},
      {"h/r:t@sha256:" + std::string(64, 'a'), "h/r", "t@sha256:" + std::string(64, 'a'), "h", "r", "sha256:" + std::string(64, 'a')},
      {"h/r:t@", "h/r", "t@", "h", "r", ""},
      {"docker.io/busybox:1", "docker.io/busybox", "1", "docker.io", "busybox", ""},
      {"h/repo", "h/repo", "", "h", "repo", ""},
      {"[::1]:5000/r:t", "[::1]:5000/r", "t", "[::1]:5000", "r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [r, err] = ParseReference(c.in);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Locator, c.locator);
    EXPECT_EQ(r.Object, c.object);
    EXPECT_EQ(r.Hostname(), c.hostname);
    EXPECT_EQ(r.Repository(), c.repository);
    EXPECT_EQ(r.Digest(), c.digest);
  }
}

TEST(Reference, RefusesMalformedReferences) {
  struct Case {
    std::string in;
    // Tells a reference that lacks its host ("/repo:tag") from one that is malformed in another
    // way.
    errors::Error kind;
  } cases[] = {
      {"", ErrInvalidReference},
      {"/repo:tag", ErrHostnameRequired},
      {"https://host/repo:tag", ErrInvalidReference},
      {"host/re po:tag", ErrInvalidReference},
      {"host/../x:tag", ErrInvalidReference},
      {"host//x:tag", ErrInvalidReference},
      {"host/x:t/ag", ErrInvalidReference},
      {"host/x@sha256:abc", ErrInvalidReference},
      {"ho_st/x:t", ErrInvalidReference},
      {"host:port/x:t", ErrInvalidReference},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [r, err] = ParseReference(c.in);
    EXPECT_TRUE(errors::Is(err, c.kind)) << err.Text();
  }
}

// The accepted list shows that the algorithm decides the encoding: sha256 takes 64 lower-case hex
// digits, while names with a "+" may carry mixed case, "_" and "-". The refused list changes one
// thing at a time, such as 63 digits in place of 64, an upper-case "F", or a missing colon.
TEST(Digest, FollowsTheGrammar) {
  std::string hex64(64, 'f');
  for (std::string ok : std::vector<std::string>{"sha256:" + hex64, "sha512:" + std::string(128, '0'), "multihash+base58:QmRZxt2b1FVZPNqd8hsiykDL3TdBDeTSPX9Kv46HmX4Gx8",
                         "sha256+b64u:LCa0a2j_xo_5m0U8HTBBNBNCLXBkg7-g-YpeiGJm564"}) {
    EXPECT_FALSE(ValidateDigest(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{std::string(""), "sha256:" + std::string(63, 'f'), "sha256:" + std::string(64, 'F'), "sha256:../../etc/passwd",
                          ":" + hex64, "sha256" + hex64, "SHA256:" + hex64, "sha256:" + hex64 + "/x", "a__b:c"}) {
    EXPECT_TRUE(errors::Is(ValidateDigest(bad), ErrInvalidDigest)) << bad;
  }
  EXPECT_FALSE(VerifyDigest(SHA256Digest("abc"), "abc"));
  EXPECT_TRUE(errors::Is(VerifyDigest(SHA256Digest("abc"), "abd"), ErrDigestMismatch));
}

// Covers which setting each scheme uses and which NoProxy entries send a host direct. An empty
// result means a direct connection.
TEST(Proxy, SelectionFromTheSettingsOnly) {
  protocol::ProxyConfig p{"http://hp:3128", "hsp:8443", "skip.example, .corp.example, 10.0.0.0/8, [fd00::1]:443, exact:5000", false};
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://reg.example/v2/", "http://hp:3128"},
      {"https://reg.example/v2/", "http://hsp:8443"},
      {"https://skip.example/v2/", ""},
      {"https://a.skip.example/v2/", ""},
      {"https://noskip.example/v2/", "http://hsp:8443"},
      {"https://corp.example/v2/", ""},
      {"https://x.corp.example/v2/", ""},
      {"https://10.1.2.3/v2/", ""},
      {"https://11.1.2.3/v2/", "http://hsp:8443"},
      {"https://[fd00::1]/v2/", ""},
      {"https://exact:5000/v2/", ""},
      {"https://exact:5001/v2/", "http://hsp:8443"},
      {"https://localhost:5000/v2/", ""},
      {"https://127.0.0.1:5000/v2/", ""},
  };
  for (const auto& c : cases) {
    auto [got, err] = ProxyFor(p, c.url);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, c.want) << c.url;
  }
  EXPECT_EQ(ProxyFor(std::nullopt, "https://reg.example/").first, "");
  protocol::ProxyConfig star{"hp:1", "hp:1", "*", false};
  EXPECT_EQ(ProxyFor(star, "https://reg.example/").first, "");
  // Only the HTTP proxy is set. The https request below goes direct: it neither falls back to that
  // proxy nor meets the CGI refusal, which is for plain HTTP.
  protocol::ProxyConfig cgi{"hp:1", "", "", true};
  EXPECT_TRUE(ProxyFor(cgi, "http://reg.example/").second);
  EXPECT_EQ(ProxyFor(cgi, "https://reg.example/").first, "");
}

// An entry that names no host matches nothing: it must not send names ending in "." direct.
TEST(Proxy, EntriesWithoutAHostAreSkipped) {
  // Each entry is only a port, only brackets or only separators, so the host cut out of it is
  // empty. If such an entry were kept, its suffix would be a lone ".", and the URL with the
  // trailing dot would match it.
  for (const char* entry : {":", ":443", "[]", "[]:443", ", :443 ,"}) {
    protocol::ProxyConfig p{"", "hsp:8443", entry, false};
    for (const char* url : {"https://reg.example./v2/", "https://reg.example/v2/"})
      EXPECT_EQ(ProxyFor(p, url).first, "http://hsp:8443") << "NoProxy \"" << entry << "\" for " << url;
  }
  // Skipping an entry must not end the scan: the one after ":443" still matches, trailing dot
  // included.
  protocol::ProxyConfig p{"", "hsp:8443", ":443, reg.example.", false};
  EXPECT_EQ(ProxyFor(p, "https://reg.example./v2/").first, "");
}

// A comma separates parameters as well as challenges, so the second header holds two challenges
// and the two headers give three. Scheme names come back in lower case, and a realm is read with
// or without quotes.
TEST(Challenges, ParsesSchemesAndParameters) {
  auto cs = ParseChallenges({R"(Bearer realm="https://auth.example/token",service="reg",scope="repository:a/b:pull")",
                             R"(Basic realm="x", Bearer realm=https://other/t)"});
  // Stops the test here on a wrong count, since the lines below index up to cs[2].
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].scheme, "bearer");
  EXPECT_EQ(cs[0].params["realm"], "https://auth.example/token");
  EXPECT_EQ(cs[0].params["service"], "reg");
  EXPECT_EQ(cs[0].params["scope"], "repository:a/b:pull");
  EXPECT_EQ(cs[1].scheme, "basic");
  EXPECT_EQ(cs[1].params["realm"], "x");
  EXPECT_EQ(cs[2].scheme, "bearer");
  EXPECT_EQ(cs[2].params["realm"], "https://other/t");
}

// A 386 image is accepted for an amd64 platform but ranks behind an amd64 one. Other spellings of
// the architecture, a capital in the system name and an empty system name are accepted too.
TEST(PlatformMatcher, LinuxAmd64AcceptsAmd64Then386) {
  PlatformMatcher m(oci::Platform{"amd64", "linux", "", {}, ""});
  auto P = [](std::string arch, std::string os) { return oci::Platform{arch, os, "", {}, ""}; };
  EXPECT_TRUE(m.Match(P("amd64", "linux")));
  EXPECT_TRUE(m.Match(P("x86_64", "Linux")));
  EXPECT_TRUE(m.Match(P("x86-64", "")));
  EXPECT_TRUE(m.Match(P("i386", "linux")));
  EXPECT_FALSE(m.Match(P("arm64", "linux")));
  EXPECT_FALSE(m.Match(P("amd64", "windows")));
  // Asked in both directions, because a comparison that returned true for both would pass the
  // first check alone and is no valid ordering for a sort.
  EXPECT_TRUE(m.Less(P("amd64", "linux"), P("386", "linux")));
  EXPECT_FALSE(m.Less(P("386", "linux"), P("amd64", "linux")));
}

// A registry may state any size; one that is no byte count is refused before anything computes
// with it (a gzip layer's trailer is read at size minus 4).
TEST(SelectManifest, RefusesNegativeSizes) {
  // Both digests are well formed, so the sizes are the only reason left for a refusal.
  const std::string layer = "sha256:" + std::string(64, 'a'), config = "sha256:" + std::string(64, 'c');
  auto manifest = [&](const std::string& configSize, const std::string& layerSize) {
    return R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
           config + R"(","size":)" + configSize +
           R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" + layer +
           R"(","size":)" + layerSize + "}]}";
  };
  PlatformMatcher matcher(oci::Platform{"amd64", "linux", "", {}, ""});
  // Zero is the smallest size that passes. The first refused value is the least 64-bit integer,
  // from which subtracting 4 would overflow.
  struct Case {
    std::string configSize, layerSize;
    bool ok;
  } cases[] = {
      {"2", "100", true},
      {"2", "0", true},
      {"2", "-9223372036854775808", false},
      {"2", "-1", false},
      {"-5", "100", false},
  };
  for (const auto& c : cases) {
    std::string body = manifest(c.configSize, c.layerSize);
    pulltest::MemBlobs blobs;
    blobs.blobs[SHA256Digest(body)] = body;
    // The top descriptor states the true size and digest of the body, so a failure has to come
    // from the descriptors inside it.
    oci::Descriptor top{kMediaTypeOCIManifest, SHA256Digest(body), static_cast<std::int64_t>(body.size()), {}, {}, {}, std::nullopt, ""};
    auto [m, err] = SelectManifest(Context{}, blobs, top, matcher);
    EXPECT_EQ(!err, c.ok) << body << ": " << err.Text();
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(err, ErrInvalidManifest)) << err.Text();
    }
  }
  // An index entry is a descriptor like any other.
  std::string body = manifest("2", "100");
  // The entry points at the valid manifest built above and that blob is present, so only the size
  // of -3 can make the selection fail.
  std::string index = R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                      SHA256Digest(body) + R"(","size":-3}]})";
  pulltest::MemBlobs blobs;
  blobs.blobs[SHA256Digest(body)] = body;
  blobs.blobs[SHA256Digest(index)] = index;
  oci::Descriptor top{kMediaTypeOCIIndex, SHA256Digest(index), static_cast<std::int64_t>(index.size()), {}, {}, {}, std::nullopt, ""};
  auto [m, err] = SelectManifest(Context{}, blobs, top, matcher);
  EXPECT_TRUE(errors::Is(err, ErrInvalidManifest)) << err.Text();
}

// The body is the payload with a "signatures" member inserted before its last two bytes. Here the
// payload has 41 bytes, so formatLength is 39, and formatTail restores the "\n}" that was cut off.
TEST(ManifestDigest, SignedSchema1IsDigestedWithoutItsSignatures) {
  std::string payload = "{\n   \"schemaVersion\": 1,\n   \"name\": \"x\"\n}";
  std::string head = payload.substr(0, payload.size() - 2);
  // base64url of {"formatLength":N,"formatTail":"Cn0"} ("\n}" is Cn0).
  std::string hdr = "{\"formatLength\":" + std::to_string(head.size()) + ",\"formatTail\":\"Cn0\"}";
  // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL: 5
  // bytes of input need 4 * 2 + 1 = 9. The resize to its return value drops the NUL again.
  std::string b64(4 * ((hdr.size() + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(hdr.data()),
                             static_cast<int>(hdr.size())));
  while (b64.back() == '=') b64.pop_back();
  std::string body = head + ",\n   \"signatures\": [{\"protected\": \"" + b64 + "\"}]\n}";
  EXPECT_EQ(ManifestDigest(body), SHA256Digest(payload));
  EXPECT_FALSE(VerifyManifestDigest(SHA256Digest(payload), body));
  // The digest of the whole signed body is accepted as well as that of the payload; a digest that
  // fits neither is a mismatch.
  EXPECT_FALSE(VerifyManifestDigest(SHA256Digest(body), body));
  EXPECT_TRUE(errors::Is(VerifyManifestDigest(SHA256Digest("other"), body), ErrDigestMismatch));
}

}  // namespace
}  // namespace registryclient
