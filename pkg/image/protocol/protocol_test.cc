/*
 * Checks that JSON bodies decode into the protocol records, that records print and encode to exact
 * text, and that an error chain maps to an error type and message. Each test builds its own
 * records, and the table-driven ones name the current case with SCOPED_TRACE. The expected strings
 * are compared byte for byte, so member order, escaping and the difference between null and an
 * empty list are part of what is fixed here. The one object at namespace scope is an error
 * sentinel, which the last test wraps in different ways.
 */
#include "pkg/image/protocol/protocol.h"

#include <gtest/gtest.h>

#include "pkg/errors/errorf.h"

namespace {

using namespace protocol;

// The keys are deliberately written in mixed case, and the body ends with a member that
// ImagePullSpec does not name, so key matching and skipping are tested in one pass.
TEST(Protocol, PullSpecDecodesCaseInsensitivelyWithLayers) {
  ImagePullSpec spec;
  auto err = Decode(R"({"image":"reg:5000/app:1","TARGETPATH":"/t","plainhttp":true,
    "Auth":{"username":"u","PASSWORD":"p"},"ProxyConfig":{"httpproxy":"http://p:3128","CGI":true},
    "Layers":[{"Diff":{"digest":"sha256:aa","size":-1},
               "Blob":{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:bb","size":12,
                        "annotations":{"k":"v"},"data":"aGk=","platform":{"architecture":"amd64","os":"linux"}}}],
    "Unknown":[1,2,3]})",
                    &spec);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(spec.Image, "reg:5000/app:1");
  EXPECT_EQ(spec.TargetPath, "/t");
  EXPECT_TRUE(spec.PlainHTTP);
  EXPECT_EQ(spec.Auth.UserName, "u");
  EXPECT_EQ(spec.Auth.Password, "p");
  // ASSERT rather than EXPECT: the next lines dereference ProxyConfig, so the test has to stop
  // here if it is unset.
  ASSERT_TRUE(spec.ProxyConfig);
  EXPECT_EQ(spec.ProxyConfig->HTTPProxy, "http://p:3128");
  EXPECT_TRUE(spec.ProxyConfig->CGI);
  ASSERT_EQ(spec.Layers.size(), 1u);
  // Size is signed, and -1 has to come through unchanged rather than be refused or clamped.
  EXPECT_EQ(spec.Layers[0].Diff.Size, -1);
  EXPECT_EQ(spec.Layers[0].Blob.Size, 12);
  EXPECT_EQ(spec.Layers[0].Blob.Annotations.at("k"), "v");
  // "aGk=" is base64 for "hi", so Data holds the decoded bytes and not the JSON text.
  EXPECT_EQ(spec.Layers[0].Blob.Data, (std::vector<std::uint8_t>{'h', 'i'}));
  ASSERT_TRUE(spec.Layers[0].Blob.Platform);
  EXPECT_EQ(spec.Layers[0].Blob.Platform->OS, "linux");
}

TEST(Protocol, ProxyConfigNullOrAbsentMeansNone) {
  // An explicit null and a missing member must give the same unset ProxyConfig, not a present but
  // empty one.
  for (const char* body : {R"({"Image":"x","ProxyConfig":null})", R"({"Image":"x"})"}) {
    ImageResolveSpec spec;
    ASSERT_FALSE(Decode(body, &spec));
    EXPECT_FALSE(spec.ProxyConfig);
  }
}

// Members that no record names never refuse a body, however odd or large they are; a lone
// surrogate escape in a kept text reads as U+FFFD.
TEST(Protocol, BodiesWithOddIgnoredMembersDecode) {
  // Builds n arrays nested in each other: deep(2) is "[[]]". With 600 levels a decoder that limits
  // nesting in skipped members would fail.
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // In the last case the expected literal is split before "b", because a C++ hex escape takes
  // every hex digit that follows it and would otherwise swallow the b.
  struct Case {
    std::string body;
    std::string image;
  } cases[] = {
      {R"({"Image":"a","Note":"\ud800"})", "a"},
      {R"({"Image":"a","Layers":[{"Diff":{"digest":"sha256:aa","x":"\udc00"},"Blob":{"digest":"sha256:bb"}}]})", "a"},
      {R"({"Image":"a","Note":1e999999})", "a"},
      {R"({"Image":"a","Layers":[{"Diff":{"size":1,"x":-1e999999},"Blob":{}}]})", "a"},
      {R"({"Image":"a","Note":)" + deep(600) + "}", "a"},
      {R"({"Image":"a","Layers":[{"Diff":{"annotations":{},"x":)" + deep(600) + R"(},"Blob":{}}]})", "a"},
      {R"({"Image":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 100 characters because the bodies built with deep(600) hold over 1200
    // brackets.
    SCOPED_TRACE(c.body.substr(0, 100));
    ImagePullSpec spec;
    auto err = Decode(c.body, &spec);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(spec.Image, c.image);
  }
  NetConfigSpec net;
  // The odd values sit inside one skipped object here, so skipping has to cope with them below the
  // first level too.
  auto err = Decode(R"({"DNSServers":["8.8.8.8"],"Extra":{"a":[1e999999,"\ud800",)" + deep(600) + "]}}", &net);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(net.DNSServers, std::vector<std::string>{"8.8.8.8"});
  std::vector<DiskMountInfo> disks;
  err = Decode(R"([{"Device":"/dev/vdb","Opaque":)" + deep(600) + "}]", &disks);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].Device, "/dev/vdb");
}

// A kept number beyond every integer type is still refused, with the literal in the text.
TEST(Protocol, HugeNumbersInKeptMembersFail) {
  std::vector<DiskMountInfo> disks;
  // Unlike the ignored "Note" members above, Perm is decoded into a field, so its value has to
  // fit.
  auto err = Decode(R"([{"Device":"/dev/vdb","Perm":1e999999}])", &disks);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("1e999999"), std::string::npos) << err.Text();
}

TEST(Protocol, DiskMountListDecoding) {
  // The expected n is 0 for each failing body, so a refused element must not stay behind in the
  // list. "null" counts as an empty list, while an empty body is an error. 493 is decimal for
  // octal 0755.
  struct Case {
    const char* body;
    bool ok;
    std::size_t n;
  } cases[] = {
      {"null", true, 0},
      {"[]", true, 0},
      {R"([{"Device":"/dev/vdb","MountPath":"/m","Perm":493,"MountFlags":1,"FSType":"ext4","MkfsOptions":["-F"]}])", true, 1},
      {R"([{"Perm":-1}])", false, 0},
      {R"([{"Perm":1.5}])", false, 0},
      {R"([{"MountFlags":"1"}])", false, 0},
      {R"({"Device":"x"})", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<DiskMountInfo> list;
    auto err = Decode(c.body, &list);
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(list.size(), c.n);
  }
}

// The low nine bits pass straight through to the mode. Bits 23, 22 and 20 become S_ISUID, S_ISGID
// and S_ISVTX, while bits 31 and 21 show up in the text but are dropped from the mode. Letters for
// the high bits take the place of the leading dash.
TEST(Protocol, PermTranslatesAndPrints) {
  struct Case {
    std::uint32_t bits;
    mode_t mode;
    const char* text;
  } cases[] = {
      {493, 0755, "-rwxr-xr-x"},
      {0, 0, "----------"},
      {(1u << 23) | 0755, S_ISUID | 0755, "urwxr-xr-x"},
      {(1u << 22) | (1u << 20) | 0700, S_ISGID | S_ISVTX | 0700, "gtrwx------"},
      {(1u << 31) | (1u << 21) | 0644, 0644, "dcrw-r--r--"},
  };
  for (const auto& c : cases) {
    FileMode m{c.bits};
    EXPECT_EQ(m.ToMode(), c.mode);
    EXPECT_EQ(m.String(), c.text);
  }
  DiskMountInfo d{"/dev/vdb", "/mnt/a", FileMode{493}, 0, "ext4", {"-F"}};
  // The "&" is plain text in the format string. Perm appears as its symbolic text and not as 493,
  // and the same holds for elements of a list below.
  EXPECT_EQ(strfmt::Format("&%+v", d), "&{Device:/dev/vdb MountPath:/mnt/a Perm:-rwxr-xr-x MountFlags:0 FSType:ext4 MkfsOptions:[-F]}");
  std::vector<DiskMountInfo> list{d};
  EXPECT_EQ(strfmt::Format("%+v", list), "[{Device:/dev/vdb MountPath:/mnt/a Perm:-rwxr-xr-x MountFlags:0 FSType:ext4 MkfsOptions:[-F]}]");
}

TEST(Protocol, NetConfigPrintsAndEncodes) {
  NetConfigSpec spec;
  ASSERT_FALSE(Decode(R"({"dnsservers":["10.0.0.2"],"IfaceMapping":[{"IPCidr":"10.0.0.5/24","DefaultGateway":"10.0.0.1","Mode":1}]})", &spec));
  EXPECT_EQ(strfmt::Format("%+v", spec),
            "{DNSServers:[10.0.0.2] DNSSearchDomains:[] IfaceMapping:[{IPCidr:10.0.0.5/24 DefaultGateway:10.0.0.1 Mode:1}]}");
  // A result without addresses encodes as an empty array, not as null.
  EXPECT_EQ(Encode(NetConfigResult{}), R"({"IPCidr":[]})");
  EXPECT_EQ(Encode(NetConfigResult{{"10.0.0.5/24"}}), R"({"IPCidr":["10.0.0.5/24"]})");
}

TEST(Protocol, ErrorRecordBytesAndText) {
  EXPECT_EQ(EncodeError(ErrorTypeBadRequest, "Unsupported Filesystem Type"), R"({"type":7,"msg":"Unsupported Filesystem Type"})");
  EXPECT_EQ(EncodeError(ErrorTypeUnknown, "a<b & c>"), R"({"type":9,"msg":"a\u003cb \u0026 c\u003e"})");
  Error e{ErrorTypeNetwork, "dial failed"};
  EXPECT_EQ(e.Text(), "ErrorType(2) dial failed");
  EXPECT_EQ(AsError(e).Text(), "ErrorType(2) dial failed");
}

TEST(Protocol, ResolvedImageDataEncoding) {
  ResolvedImageData empty;
  // Layers that were never set encode as null, and ID is written even when empty, whereas the
  // unset members of Config are left out.
  EXPECT_EQ(Encode(empty), R"({"Layers":null,"ID":"","Config":{}})");

  ResolvedImageData d;
  oci::Descriptor diff;
  diff.Digest = "sha256:aa";
  diff.Size = -1;
  oci::Descriptor blob;
  blob.MediaType = "application/vnd.docker.image.rootfs.diff.tar.gzip";
  blob.Digest = "sha256:bb";
  blob.Size = 3;
  d.Layers = std::vector<Layer>{{diff, blob}};
  d.ID = "sha256:cc";
  d.Config.Env = {"PATH=/bin"};
  d.Config.Cmd = {"sh"};
  d.Config.ExposedPorts["80/tcp"] = {};
  d.Config.Labels["a"] = "b";
  std::string want =
      R"({"Layers":[{"Diff":{"digest":"sha256:aa","size":-1},"Blob":{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","digest":"sha256:bb","size":3}}],)"
      R"("ID":"sha256:cc","Config":{"ExposedPorts":{"80/tcp":{}},"Env":["PATH=/bin"],"Cmd":["sh"],"Labels":{"a":"b"}}})";
  EXPECT_EQ(Encode(d), want);
  // The round trip is judged by encoding again, so a member lost in decoding shows up as a
  // difference from want.
  ResolvedImageData back;
  ASSERT_FALSE(Decode(want, &back));
  EXPECT_EQ(Encode(back), want);
  // A list that is set but empty gives [], distinct from the null of an unset one. The 12
  // characters compared are exactly {"Layers":[].
  d.Layers = std::vector<Layer>{};
  EXPECT_EQ(Encode(d).substr(0, 12), R"({"Layers":[])");
}

const errors::Error kUnsupported = errors::New("Unsupported Filesystem Type");

TEST(Protocol, ModuleMappingUsesCauseForSentinels) {
  auto own = errors::Annotate(kUnsupported, "Given fsType xfs");
  // The annotation is dropped from the message: for a sentinel match only the text of the cause is
  // reported.
  auto [t1, m1] = MapModuleError(own, {kUnsupported});
  EXPECT_EQ(t1, ErrorTypeBadRequest);
  EXPECT_EQ(m1, "Unsupported Filesystem Type");

  // A formatted wrap stops the cause search: its own text is the message.
  auto wrapped = errors::Annotate(errors::Errorf("dhcp: name server 1.2: %w", kUnsupported), "outer");
  // The sentinel is still found through %w, so the type stays ErrorTypeBadRequest, and only the
  // "outer" annotation is missing from the message.
  auto [t2, m2] = MapModuleError(wrapped, {kUnsupported});
  EXPECT_EQ(t2, ErrorTypeBadRequest);
  EXPECT_EQ(m2, "dhcp: name server 1.2: Unsupported Filesystem Type");

  auto other = errors::Annotate(errors::New("Timedout"), "Failed to find disk /dev/x");
  // No listed sentinel is in this chain, so the type falls back to ErrorTypeSystem and the full
  // text, annotation included, is kept.
  auto [t3, m3] = MapModuleError(other, {kUnsupported});
  EXPECT_EQ(t3, ErrorTypeSystem);
  EXPECT_EQ(m3, "Failed to find disk /dev/x: Timedout");
}

}  // namespace
