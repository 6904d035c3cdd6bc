// protoc as the independent peer, over the same .proto files and the Kubernetes stubs: we read what
// it encodes and write it back byte for byte (map entries, whose order is free, compared as sets),
// and it reads what we write.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocols/tessik/tessik.pb.h"
#include "test/proto/oracle.h"

namespace tessik {
namespace {

using prototest::ProtocDecode;
using prototest::ProtocEncode;
using prototest::ToHex;

constexpr const char* kSchema = "protocols/tessik/tessik.proto";

// Text for one pod field, put in front of further fields in the four messages that have a field of
// that name. Its labels, annotations and limits hold one entry each, so there is no map order to
// vary and the byte comparison stays valid; a second entry could break it.
const char* kPod = R"(pod {
  metadata {
    name: "web-0" namespace: "shop" uid: "7f3c2a1e-0c1d-4b8e-9a51-2f1d3c4b5a69"
    labels { key: "app" value: "web" }
    annotations { key: "orlen-system-ephemeral-disk-uuid" value: "5b1f0d3c-9e2a-4c7b-8d6e-1a2b3c4d5e6f" }
    creationTimestamp { seconds: 1700000000 }
  }
  spec {
    containers { name: "app" image: "registry.local/web:1.2" ports { containerPort: 8080 protocol: "TCP" }
      resources { limits { key: "cpu" value { string: "500m" } } } }
    restartPolicy: "Always"
  }
  status { phase: "Running" containerStatuses { name: "app" ready: true restartCount: 2 } }
}
)";

// The zero nanos are spelled out because a field with presence is encoded when set to zero and
// left out when not mentioned, which gives different bytes.
const char* kTime = "{ seconds: 1700000500 nanos: 0 }";

// A PodStats with every member the statistics schema always writes, so that its encoding is one.
std::string fullStats() {
  // A std::string, because a literal and a const char* cannot be joined with +.
  std::string t = kTime;
  return R"(stats {
  podRef { name: "web-0" namespace: "shop" uid: "u-1" }
  startTime )" + t + R"(
  containers {
    name: "app" startTime )" + t + R"(
    cpu { time )" + t + R"( usageNanoCores: 12000000 usageCoreNanoSeconds: 987654321000 }
    memory { time )" + t + R"( availableBytes: 1 usageBytes: 2 workingSetBytes: 3 rssBytes: 4 pageFaults: 5 majorPageFaults: 0 }
    accelerators { make: "nv" model: "m" id: "0" memoryTotal: 16 memoryUsed: 8 dutyCycle: 50 }
    rootfs { time )" + t + R"( availableBytes: 10 capacityBytes: 20 usedBytes: 10 inodesFree: 5 inodes: 10 inodesUsed: 5 }
    logs { time )" + t + R"( usedBytes: 7 }
    userDefinedMetrics {
      userDefinedMetricDescriptor { name: "q" type: "gauge" units: "n" labels { key: "a" value: "1" } labels { key: "b" value: "2" } }
      time )" + t + R"( value: 0.5
    }
    swap { time )" + t + R"( swapAvailableBytes: 0 swapUsageBytes: 0 }
  }
  cpu { time )" + t + R"( usageNanoCores: 0 }
  memory { time )" + t + R"( workingSetBytes: 100 }
  network {
    time )" + t + R"(
    interfaceStats { name: "eth0" rxBytes: 1 rxErrors: 0 txBytes: 2 txErrors: 0 }
    interfaces { name: "eth0" rxBytes: 1 }
    interfaces { name: "lo" }
  }
  volume {
    fsStats { time )" + t + R"( usedBytes: 1 }
    name: "data" pvcRef { name: "claim" namespace: "shop" } volumeHealthStats { abnormal: false }
  }
  ephemeralStorage { time )" + t + R"( }
  process_stats { process_count: 12 }
  swap { time )" + t + R"( }
}
)";
}

// protoc's encoding of text read by our reader and written again, byte for byte.
template <class M>
M readsAndWritesBack(const std::string& type, const std::string& text) {
  // The checks in this function are EXPECT because gtest's ASSERT macros need a function returning
  // void. After a failure it runs on and still returns m, so callers assert before they index or
  // dereference.
  auto [bytes, err] = ProtocEncode(kSchema, "tessik." + type, text);
  EXPECT_EQ(err, "") << type;
  M m;
  EXPECT_FALSE(m.Unmarshal(bytes)) << type;
  // Unknown fields are kept and written back, so a field our reader does not know could still pass
  // the byte comparison. This check rules that out for the outermost message.
  EXPECT_TRUE(m.XXX_unrecognized.empty()) << type;
  auto [again, err2] = m.Marshal();
  EXPECT_FALSE(err2);
  EXPECT_EQ(ToHex(again), ToHex(bytes)) << type;
  return m;
}

// The texts favour cases where set and unset must stay apart: empty strings, zeros, false, and
// elements with nothing in them. Maps nested in the Kubernetes messages have a single entry each,
// which keeps the bytes comparable.
TEST(Oracle, MessagesWithoutMapsByteForByte) {
  auto setup = readsAndWritesBack<SetupPodNetworkRequest>("SetupPodNetworkRequest", std::string(kPod) + R"(
    network_configs {
      name: "eth0" m_a_c_address: "02:42:ac:11:00:02"
      i_p_addresses { address: "10.244.3.17" mask: "255.255.255.0" } i_p_addresses { address: "" }
      m_t_u: 0 routes { dest: "0.0.0.0/0" gateway: "10.244.3.1" scope: 4294967295 gateway_m_a_c: "" }
      use_d_h_c_p: false unconfigured: true do_net_check: false
    }
    network_configs { }
  )");
  ASSERT_NE(setup.GetPod(), nullptr);
  EXPECT_EQ(setup.GetPod()->Name(), "web-0");
  ASSERT_EQ(setup.NetworkConfigs.size(), 2u);
  EXPECT_EQ(setup.NetworkConfigs[0].MTU, 0u);
  EXPECT_EQ(setup.NetworkConfigs[0].UseDHCP, false);
  // The largest uint32, 2^32 - 1; a reader going through a signed 32-bit value would give -1.
  EXPECT_EQ(setup.NetworkConfigs[0].Routes[0].Scope, 4294967295u);
  EXPECT_TRUE(setup.NetworkConfigs[0].IPAddresses[1].Address.has_value());

  readsAndWritesBack<SetupPodNetworkResponse>("SetupPodNetworkResponse",
                                              R"(i_p_addresses { address: "10.0.0.2" mask: "24" } i_p_addresses { })");
  // The smallest int64. Negative values take ten varint bytes, the longest form there is.
  auto stop = readsAndWritesBack<StopPodRequest>("StopPodRequest", "deletion_gp_secs: -9223372036854775808");
  EXPECT_EQ(stop.GetDeletionGpSecs(), INT64_MIN);
  readsAndWritesBack<QueryPodHealthResponse>("QueryPodHealthResponse", R"(
    podstatus { phase: "Pending" conditions { type: "Ready" status: "False" } }
    events { metadata { name: "e1" } reason: "Pulled" message: "pulled" } events { }
    updated_p_v_cs { metadata { name: "claim" namespace: "shop" } })");
  // The literal is raw, so escapes such as \377\000 reach protoc as text and are decoded there.
  // They put a zero byte and a byte that is not valid UTF-8 into the bytes fields.
  auto sync = readsAndWritesBack<SyncPodRequest>("SyncPodRequest", std::string(kPod) + R"(
    config_maps { metadata { name: "cm" } data { key: "k" value: "v" } }
    secrets { metadata { name: "s" } data { key: "token" value: "\000\001" } type: "Opaque" }
    token_requests { metadata { name: "t" } spec { audiences: "api" expirationSeconds: 3600 } }
    image_config { image_disk_mounts { image_disk_uuid: "u" mount_path: "/m" fstype: "ext4" options: "ro" options: "" name: "" } }
    p_vs { p_v { metadata { name: "pv" } } p_v_c { metadata { name: "pvc" } } device_path: "/dev/vdb" }
    services { metadata { name: "svc" } }
    files_to_sync { path: "/etc/hosts" content: "" } files_to_sync { path: "/x" content: "\377\000" } files_to_sync { })");
  ASSERT_EQ(sync.FilesToSync.size(), 3u);
  // The first file has content set to nothing, the third has no content at all; the two must not
  // merge into one state.
  EXPECT_TRUE(sync.FilesToSync[0].Content.has_value() && sync.FilesToSync[0].Content->empty());
  EXPECT_FALSE(sync.FilesToSync[2].Content.has_value());
  readsAndWritesBack<GetPodStateResponse>("GetPodStateResponse", std::string(kPod) + R"(image_config { })");
  for (const char* empty : {"RunPodResponse", "StopPodResponse", "QueryPodHealthRequest", "SyncPodResponse",
                            "GetPodStateRequest", "GetPodStatsRequest"}) {
    // None of the six messages has fields, so each encoding is empty and one C++ type can read
    // them all; the name varies on protoc's side.
    readsAndWritesBack<RunPodResponse>(empty, "");
  }
}

TEST(Oracle, StatisticsAnswerCarriesAFullPodStats) {
  auto r = readsAndWritesBack<GetPodStatsResponse>("GetPodStatsResponse", fullStats());
  ASSERT_NE(r.GetStats(), nullptr);
  // The round trip above compared bytes; here protoc also has to find the values in our encoding.
  // 0.5 is exact in binary, so its printed form is certain.
  auto [bytes, err] = r.Marshal();
  ASSERT_FALSE(err);
  auto [text, err2] = ProtocDecode(kSchema, "tessik.GetPodStatsResponse", bytes);
  ASSERT_EQ(err2, "");
  EXPECT_NE(text.find("process_count: 12"), std::string::npos) << text;
  EXPECT_NE(text.find("value: 0.5"), std::string::npos) << text;
}

// The top-level fields of an encoding, each as its bytes, sorted: equal for encodings that differ
// only in the order of map entries.
std::vector<std::string> fieldSet(std::span<const std::uint8_t> d) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < d.size()) {
    // The length covers a whole record, tag included, so the next one starts at i + len.
    auto [len, err] = skipTessik(d.subspan(i));
    EXPECT_FALSE(err);
    // A length of zero would keep the loop in place for ever, and a negative one would turn into a
    // huge size in the cast.
    if (err || len <= 0) break;
    fields.push_back(ToHex(d.subspan(i, static_cast<std::size_t>(len))));
    i += static_cast<std::size_t>(len);
  }
  // Sorting removes the order but keeps duplicates, so a record written twice still counts as a
  // difference. Each record is compared whole, so the order inside a nested message matters.
  std::sort(fields.begin(), fields.end());
  return fields;
}

TEST(Oracle, MapsComparedAsSets) {
  const std::string exec = R"(User: "root"
    ExposedPorts { key: "80/tcp" value: true } ExposedPorts { key: "443/tcp" value: false } ExposedPorts { key: "" value: true }
    Env: "PATH=/bin" Env: "" Entrypoint: "/init" Cmd: "serve" Cmd: "--verbose"
    Volumes { key: "/data" value: true } Volumes { key: "/cache" value: false }
    WorkingDir: "/srv"
    Labels { key: "org.opencontainers.image.title" value: "web" } Labels { key: "empty" value: "" } Labels { key: "z" value: "26" }
    StopSignal: "SIGTERM")";
  auto [execBytes, err] = ProtocEncode(kSchema, "tessik.ImageExecParams", exec);
  ASSERT_EQ(err, "");
  ImageExecParams p;
  ASSERT_FALSE(p.Unmarshal(execBytes));
  // The entry with the empty key counts like any other, which makes three.
  EXPECT_EQ(p.ExposedPorts.size(), 3u);
  EXPECT_EQ(p.ExposedPorts.at("443/tcp"), false);
  EXPECT_EQ(p.Volumes.at("/cache"), false);
  EXPECT_EQ(p.Labels.at("empty"), "");
  auto [ours, err2] = p.Marshal();
  ASSERT_FALSE(err2);
  EXPECT_EQ(fieldSet(ours), fieldSet(execBytes));

  // An images entry without its record: protoc reads an empty record there.
  ImageConfig config;
  config.Images["none"] = nullptr;
  config.Images["full"] = std::make_unique<ImageInfo>();
  config.Images["full"]->MetadataPath = "/var/lib/images/full.json";
  // p is moved from here, so the checks on it have to come before.
  config.Images["full"]->ExecParams = std::make_unique<ImageExecParams>(std::move(p));
  config.ImageDiskMounts.emplace_back().ImageDiskUuid = "5b1f0d3c";
  auto [configBytes, err3] = config.Marshal();
  ASSERT_FALSE(err3);
  auto [text, err4] = ProtocDecode(kSchema, "tessik.ImageConfig", configBytes);
  ASSERT_EQ(err4, "");
  EXPECT_NE(text.find("images {\n  key: \"none\"\n  value {\n  }\n}\n"), std::string::npos) << text;
  auto [again, err5] = ProtocEncode(kSchema, "tessik.ImageConfig", text);
  ASSERT_EQ(err5, "");
  ImageConfig back;
  ASSERT_FALSE(back.Unmarshal(again));
  // protoc printed the null entry with an empty value and encoded it again from that text, so what
  // went out as null comes back as a record of size 0.
  ASSERT_NE(back.Images.at("none"), nullptr);
  EXPECT_EQ(back.Images.at("none")->Size(), 0u);
  // Compares the whole nested record as text, maps included, so String() has to list map entries
  // in an order that does not depend on how they arrived.
  EXPECT_EQ(back.Images.at("full")->String(), config.Images.at("full")->String());

  // A RunPodRequest with every field: allocatable entries as a set, the rest in order.
  std::string run = std::string(kPod) + R"(ephemeral_disk_uuid: ""
    config_maps { metadata { name: "cm" } } secrets { metadata { name: "s" } }
    image_config { image_disk_mounts { name: "root" } }
    network_configs { name: "eth0" use_d_h_c_p: true }
    p_vs { device_path: "/dev/vdc" }
    allocatable { key: "cpu" value { string: "2" } } allocatable { key: "memory" value { string: "4Gi" } }
    allocatable { key: "pods" value { } }
    token_requests { spec { audiences: "vault" } }
    dns_config { nameservers: "10.96.0.10" searches: "shop.svc.cluster.local" options { name: "ndots" value: "5" } }
    services { metadata { name: "web" } }
    files_to_sync { path: "/etc/resolv.conf" content: "nameserver 10.96.0.10\n" })";
  auto [runBytes, err6] = ProtocEncode(kSchema, "tessik.RunPodRequest", run);
  ASSERT_EQ(err6, "");
  RunPodRequest r;
  ASSERT_FALSE(r.Unmarshal(runBytes));
  EXPECT_EQ(r.Allocatable.size(), 3u);
  // The pods entry has a value with nothing in it; the entry must survive with an empty quantity.
  EXPECT_EQ(r.Allocatable.at("pods")->Size(), 0u);
  EXPECT_TRUE(r.XXX_unrecognized.empty());
  auto [runOurs, err7] = r.Marshal();
  ASSERT_FALSE(err7);
  EXPECT_EQ(fieldSet(runOurs), fieldSet(runBytes));
  auto [runText, err8] = ProtocDecode(kSchema, "tessik.RunPodRequest", runOurs);
  ASSERT_EQ(err8, "");
  EXPECT_NE(runText.find("key: \"memory\""), std::string::npos);
}

TEST(Oracle, ProtocReadsZeroValuesThatWeWrite) {
  NetworkConfig n;
  n.Name = "";
  n.MTU = 0;
  n.UseDHCP = false;
  n.Unconfigured = false;
  n.DoNetCheck = false;
  // Field 9 with the value 7: 0x48 is 9 * 8 with wire type 0. NetworkConfig ends at field 8, so
  // protoc prints it by number, as 9: 7.
  n.XXX_unrecognized = {0x48, 0x07};
  auto [bytes, err] = n.Marshal();
  ASSERT_FALSE(err);
  auto [text, err2] = ProtocDecode(kSchema, "tessik.NetworkConfig", bytes);
  ASSERT_EQ(err2, "");
  // An exact match, so it also shows that fields never set, such as m_a_c_address, are not written
  // and that the unknown bytes follow the known fields.
  EXPECT_EQ(text, "name: \"\"\nm_t_u: 0\nuse_d_h_c_p: false\nunconfigured: false\ndo_net_check: false\n9: 7\n");

  StopPodRequest s;
  // The sign has to be carried through all 64 bits; cut to 32 bits, the value would read as
  // 4294967295.
  s.DeletionGpSecs = -1;
  auto [stop, err3] = ProtocDecode(kSchema, "tessik.StopPodRequest", s.Marshal().first);
  ASSERT_EQ(err3, "");
  EXPECT_EQ(stop, "deletion_gp_secs: -1\n");

  FileContent f;
  f.Path = "p";
  // Set, but empty. If the writer took empty for unset, the content line would be missing from
  // protoc's text.
  f.Content = protoruntime::Bytes{};
  auto [file, err4] = ProtocDecode(kSchema, "tessik.FileContent", f.Marshal().first);
  ASSERT_EQ(err4, "");
  EXPECT_EQ(file, "path: \"p\"\ncontent: \"\"\n");
}

}  // namespace
}  // namespace tessik
