// The pod-agent messages against fixed bytes: every message written, read back and printed; the
// proto2 presence rules, map entries, retained fields and the reader's errors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "pkg/protoruntime/generic.h"
#include "pkg/protoruntime/registry.h"
#include "protocols/schemas/schemas.h"
#include "protocols/tessik/tessik.pb.h"
#include "protocols/wendle/wendle.pb.h"
#include "test/proto/oracle.h"

namespace tessik {
namespace {

using prototest::Encode;
using prototest::Hex;
using prototest::ToHex;

// The registry can build a type by name only once its schema is registered, so registration comes
// first here; repeated calls cost nothing. The name is given without the package, "Route" for
// "tessik.Route". An unknown name is reported with EXPECT, which does not end the test, so the
// null pointer is still returned.
std::unique_ptr<protoruntime::Message> fresh(const std::string& name) {
  schemas::Register();
  auto m = protoruntime::NewMessage("tessik." + name);
  EXPECT_NE(m, nullptr) << name;
  return m;
}

// A Kubernetes object read from its encoding.
template <class T>
T object(std::string_view hex) {
  T o;
  // Unmarshal returns an error value that tests true on failure, so EXPECT_FALSE means the read
  // succeeded. Bad hex in a table row shows up here, with the hex text, and not later as a
  // puzzling mismatch.
  EXPECT_FALSE(o.Unmarshal(Hex(hex))) << hex;
  return o;
}

// For members held by pointer, such as a request's Pod or a Quantity in the Allocatable map; lists
// of objects take the plain value from object().
template <class T>
std::unique_ptr<T> owned(std::string_view hex) {
  return std::make_unique<T>(object<T>(hex));
}

// One row of the table: how to build the record, the hex it must encode to and the text it must
// print. Both strings are compared literally, so the hex keeps the upper-case, space-separated
// form that Encode gives, and a record without fields has two empty strings.
struct Golden {
  const char* name;
  // A factory and not a finished record, so a row builds its record only when the loop reaches it,
  // under that row's trace.
  std::function<std::unique_ptr<protoruntime::Message>()> make;
  std::string bytes;
  std::string text;
};

// Turns a function that fills an M into a factory for the base type, which lets rows of different
// message types share one array. M has to be named by the caller, because the rows pass generic
// lambdas from which it cannot be deduced.
template <class M>
std::function<std::unique_ptr<protoruntime::Message>()> build(std::function<void(M&)> fill) {
  // The filler is captured by value: the parameter is gone by the time the loop calls the factory.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<protoruntime::Message>(std::move(m));
  };
}

// Every message, written; then its bytes read into a fresh record, written and printed again. Each
// map holds at most one entry, so that the bytes are fixed.
TEST(Codec, EveryMessageWrittenReadAndPrinted) {
  // Reading the bytes: a tag is the field number times 8 plus the wire type. In the first row 12
  // is field 2 with a length, 03 that length, 20 is field 4 as a varint, and DC 0B is 0x5C + 0x0B
  // * 128 = 1500, the MTU.
  const Golden cases[] = {
      {"SetupPodNetworkRequest", build<SetupPodNetworkRequest>([](auto& m) {
         // Kubernetes objects print by field number, without names. The pod's field 1 holds the
         // three bytes 0A 01 70, which come out as the string "\n\001p" and not as a nested
         // record.
         m.Pod = owned<k8s::Pod>("0A 03 0A 01 70");
         m.NetworkConfigs.emplace_back().Name = "eth0";
         m.NetworkConfigs.emplace_back().MTU = 1500;
       }),
       "0A 05 0A 03 0A 01 70 12 06 0A 04 65 74 68 30 12 03 20 DC 0B",
       R"(pod:<1:"\n\001p" > network_configs:<name:"eth0" > network_configs:<m_t_u:1500 > )"},
      {"RunPodRequest", build<RunPodRequest>([](auto& m) {
         // A pointer to an empty record counts as present and is written with length 0, as 0A 00.
         // Left null, the field would be missing from both the bytes and the text.
         m.Pod = std::make_unique<k8s::Pod>();
         m.EphemeralDiskUuid = "";
         m.ConfigMaps.push_back(object<k8s::ConfigMap>("20 01"));
         m.Secrets.push_back(object<k8s::Secret>("1A 01 78"));
         m.ImageConfig = std::make_unique<ImageConfig>();
         m.NetworkConfigs.emplace_back().Unconfigured = true;
         m.PVs.emplace_back().DevicePath = "/d";
         // The entry is a small record of its own: key 0A 03 63 70 75 and value 12 03 0A 01 32,
         // five bytes each, hence the length 0A (10) after the tag 42.
         m.Allocatable["cpu"] = owned<k8s::Quantity>("0A 01 32");
         m.TokenRequests.emplace_back();
         m.DnsConfig = owned<k8s::PodDNSConfig>("0A 01 31");
         m.Services.emplace_back();
         m.FilesToSync.emplace_back().Path = "f";
       }),
       "0A 00 12 00 1A 02 20 01 22 03 1A 01 78 2A 00 32 02 38 01 3A 04 1A 02 2F 64 "
       "42 0A 0A 03 63 70 75 12 03 0A 01 32 4A 00 52 03 0A 01 31 5A 00 62 03 0A 01 66",
       R"(pod:<> ephemeral_disk_uuid:"" config_maps:<4:1 > secrets:<3:"x" > image_config:<> )"
       R"(network_configs:<unconfigured:true > p_vs:<device_path:"/d" > allocatable:<key:"cpu" value:<1:"2" > > )"
       R"(token_requests:<> dns_config:<1:"1" > services:<> files_to_sync:<path:"f" > )"},
      // An allocatable entry whose Quantity is absent holds its key alone.
      {"RunPodRequest", build<RunPodRequest>([](auto& m) { m.Allocatable["cpu"] = nullptr; }),
       "42 05 0A 03 63 70 75", R"(allocatable:<key:"cpu" > )"},
      {"RunPodRequest", build<RunPodRequest>([](auto& m) { m.Secrets.push_back(object<k8s::Secret>("1A 01 78")); }),
       "22 03 1A 01 78", R"(secrets:<3:"x" > )"},
      {"PersistentVolumeToMount", build<PersistentVolumeToMount>([](auto& m) {
         m.PV = owned<k8s::PersistentVolume>("0A 00");
         m.PVC = std::make_unique<k8s::PersistentVolumeClaim>();
         m.DevicePath = "/dev/vdb";
       }),
       "0A 02 0A 00 12 00 1A 08 2F 64 65 76 2F 76 64 62", R"(p_v:<1:"" > p_v_c:<> device_path:"/dev/vdb" )"},
      {"ImageConfig", build<ImageConfig>([](auto& m) { m.Images["img"] = nullptr; }), "0A 05 0A 03 69 6D 67",
       R"(images:<key:"img" > )"},
      {"ImageConfig", build<ImageConfig>([](auto& m) {
         // The map holds owning pointers, so the value must be created before its members are set.
         // The row after RunPodRequest's full one and the ImageConfig row above show the other
         // case: a null value leaves only the key in the entry.
         m.Images["i"] = std::make_unique<ImageInfo>();
         m.Images["i"]->MetadataPath = "m";
         m.ImageDiskMounts.emplace_back().Name = "n";
       }),
       "0A 08 0A 01 69 12 03 0A 01 6D 12 03 2A 01 6E",
       R"(images:<key:"i" value:<metadata_path:"m" > > image_disk_mounts:<name:"n" > )"},
      {"ImageInfo", build<ImageInfo>([](auto& m) {
         m.MetadataPath = "";
         m.ExecParams = std::make_unique<ImageExecParams>();
         m.ExecParams->User = "u";
       }),
       "0A 00 12 03 0A 01 75", R"(metadata_path:"" exec_params:<User:"u" > )"},
      {"ImageExecParams", build<ImageExecParams>([](auto& m) { m.ExposedPorts["80/tcp"] = false; }),
       "12 0A 0A 06 38 30 2F 74 63 70 10 00", R"(ExposedPorts:<key:"80/tcp" value:false > )"},
      {"ImageExecParams", build<ImageExecParams>([](auto& m) { m.Labels["a"] = ""; }), "42 05 0A 01 61 12 00",
       R"(Labels:<key:"a" value:"" > )"},
      {"ImageExecParams", build<ImageExecParams>([](auto& m) {
         // Each of the three maps gets a single entry, which keeps the bytes independent of map
         // order. The empty Env element still takes its place in the list, as 1A 00. Map values
         // that are false or "" are written as well, as the two shorter rows above show.
         m.User = "root";
         m.ExposedPorts["80/tcp"] = true;
         m.Env = {"", "A=1"};
         m.Entrypoint = {"/e"};
         m.Cmd = {"c"};
         m.Volumes["/v"] = true;
         m.WorkingDir = "/w";
         m.Labels["k"] = "v";
         m.StopSignal = "TERM";
       }),
       "0A 04 72 6F 6F 74 12 0A 0A 06 38 30 2F 74 63 70 10 01 1A 00 1A 03 41 3D 31 22 02 2F 65 2A 01 63 "
       "32 06 0A 02 2F 76 10 01 3A 02 2F 77 42 06 0A 01 6B 12 01 76 4A 04 54 45 52 4D",
       R"(User:"root" ExposedPorts:<key:"80/tcp" value:true > Env:"" Env:"A=1" Entrypoint:"/e" Cmd:"c" )"
       R"(Volumes:<key:"/v" value:true > WorkingDir:"/w" Labels:<key:"k" value:"v" > StopSignal:"TERM" )"},
      {"ImageDiskMountInfo", build<ImageDiskMountInfo>([](auto& m) {
         m.ImageDiskUuid = "u";
         m.MountPath = "/m";
         m.Fstype = "ext4";
         m.Options = {"ro", ""};
         // An empty string that was set is written as 2A 00, and so is the empty option above it
         // as 22 00; length 0 is not the same as absent.
         m.Name = "";
       }),
       "0A 01 75 12 02 2F 6D 1A 04 65 78 74 34 22 02 72 6F 22 00 2A 00",
       R"(image_disk_uuid:"u" mount_path:"/m" fstype:"ext4" options:"ro" options:"" name:"" )"},
      {"SetupPodNetworkResponse", build<SetupPodNetworkResponse>([](auto& m) {
         // The reference is finished with before the next emplace_back, which may move the
         // elements of the list.
         auto& a = m.IPAddresses.emplace_back();
         a.Address = "10.0.0.2";
         a.Mask = "24";
         m.IPAddresses.emplace_back();
       }),
       "0A 0E 0A 08 31 30 2E 30 2E 30 2E 32 12 02 32 34 0A 00",
       R"(i_p_addresses:<address:"10.0.0.2" mask:"24" > i_p_addresses:<> )"},
      {"RunPodResponse", build<RunPodResponse>([](auto&) {}), "", ""},
      {"StopPodRequest", build<StopPodRequest>([](auto&) {}), "", ""},
      {"StopPodRequest", build<StopPodRequest>([](auto& m) { m.DeletionGpSecs = -1; }),
       "08 FF FF FF FF FF FF FF FF FF 01", "deletion_gp_secs:-1 "},
      {"StopPodRequest", build<StopPodRequest>([](auto& m) { m.DeletionGpSecs = 0; }), "08 00", "deletion_gp_secs:0 "},
      {"StopPodRequest", build<StopPodRequest>([](auto& m) { m.DeletionGpSecs = 30; }), "08 1E", "deletion_gp_secs:30 "},
      {"StopPodRequest", build<StopPodRequest>([](auto& m) { m.DeletionGpSecs = -30; }),
       "08 E2 FF FF FF FF FF FF FF FF 01", "deletion_gp_secs:-30 "},
      // Retained fields come back after the named ones.
      {"StopPodRequest", build<StopPodRequest>([](auto& m) {
         // The tag 98 06 is 0x18 + 6 * 128 = 792, which is 99 * 8 + 0: field 99 as a varint, here
         // 5. The message does not name it, so it prints as 99:5.
         m.DeletionGpSecs = 30;
         m.XXX_unrecognized = Hex("98 06 05");
       }),
       "08 1E 98 06 05", "deletion_gp_secs:30 99:5 "},
      {"StopPodResponse", build<StopPodResponse>([](auto&) {}), "", ""},
      {"QueryPodHealthRequest", build<QueryPodHealthRequest>([](auto&) {}), "", ""},
      {"QueryPodHealthResponse", build<QueryPodHealthResponse>([](auto& m) {
         m.Events.push_back(object<k8s::Event>("1A 01 61"));
         m.Events.push_back(object<k8s::Event>("22 01 62"));
       }),
       "12 03 1A 01 61 12 03 22 01 62", R"(events:<3:"a" > events:<4:"b" > )"},
      {"QueryPodHealthResponse", build<QueryPodHealthResponse>([](auto& m) {
         m.Podstatus = owned<k8s::PodStatus>("0A 07 52 75 6E 6E 69 6E 67");
         m.UpdatedPVCs.emplace_back();
       }),
       "0A 09 0A 07 52 75 6E 6E 69 6E 67 1A 00", R"(podstatus:<1:"Running" > updated_p_v_cs:<> )"},
      {"SyncPodResponse", build<SyncPodResponse>([](auto&) {}), "", ""},
      {"SyncPodRequest", build<SyncPodRequest>([](auto& m) {
         // The field numbers here are not those of RunPodRequest: config maps are field 2 (tag 12)
         // and not 3, token requests 4 and not 9, volumes 6 and not 7. Bytes of one request
         // therefore cannot stand in for the other.
         m.Pod = std::make_unique<k8s::Pod>();
         m.ConfigMaps.emplace_back();
         m.Secrets.push_back(object<k8s::Secret>("1A 01 78"));
         m.TokenRequests.emplace_back();
         m.ImageConfig = std::make_unique<ImageConfig>();
         m.PVs.emplace_back();
         m.Services.emplace_back();
         m.FilesToSync.emplace_back();
       }),
       "0A 00 12 00 1A 03 1A 01 78 22 00 2A 00 32 00 3A 00 42 00",
       R"(pod:<> config_maps:<> secrets:<3:"x" > token_requests:<> image_config:<> p_vs:<> services:<> files_to_sync:<> )"},
      {"FileContent", build<FileContent>([](auto& m) {
         m.Path = "/etc/x";
         // Assigning an empty byte string makes the content present, giving 12 00 and content:"".
         // The next row leaves it unset, and both the bytes and the text then lack it.
         m.Content = protoruntime::Bytes{};
       }),
       "0A 06 2F 65 74 63 2F 78 12 00", R"(path:"/etc/x" content:"" )"},
      {"FileContent", build<FileContent>([](auto& m) { m.Path = "/etc/x"; }), "0A 06 2F 65 74 63 2F 78",
       R"(path:"/etc/x" )"},
      {"FileContent", build<FileContent>([](auto& m) { m.Content = Hex("00 FF"); }), "12 02 00 FF",
       R"(content:"\000\377" )"},
      {"IPAddress", build<IPAddress>([](auto& m) { m.Address = ""; }), "0A 00", R"(address:"" )"},
      {"IPAddress", build<IPAddress>([](auto&) {}), "", ""},
      {"Route", build<Route>([](auto& m) {
         m.Dest = "10.0.0.0/8";
         m.Scope = 253;
       }),
       "0A 0A 31 30 2E 30 2E 30 2E 30 2F 38 20 FD 01", R"(dest:"10.0.0.0/8" scope:253 )"},
      {"Route", build<Route>([](auto& m) {
         m.Dest = "";
         m.Gateway = "g";
         m.Source = "s";
         // The largest uint32 needs five varint bytes: four times FF carry 28 bits of ones and the
         // final 0F the remaining four.
         m.Scope = 4294967295u;
         m.GatewayMAC = "m";
       }),
       "0A 00 12 01 67 1A 01 73 20 FF FF FF FF 0F 2A 01 6D",
       R"(dest:"" gateway:"g" source:"s" scope:4294967295 gateway_m_a_c:"m" )"},
      {"NetworkConfig", build<NetworkConfig>([](auto&) {}), "", ""},
      {"NetworkConfig", build<NetworkConfig>([](auto& m) { m.UseDHCP = false; }), "30 00", "use_d_h_c_p:false "},
      {"NetworkConfig", build<NetworkConfig>([](auto& m) { m.MTU = 0; }), "20 00", "m_t_u:0 "},
      {"NetworkConfig", build<NetworkConfig>([](auto& m) {
         m.Name = "eth0";
         m.MACAddress = "aa";
         m.IPAddresses.emplace_back().Address = "a";
         m.IPAddresses.emplace_back().Address = "b";
         m.MTU = 1500;
         m.Routes.emplace_back().Gateway = "g";
         m.UseDHCP = true;
         // False is a set value here and goes out as 38 00; only an unset member is left out.
         m.Unconfigured = false;
         m.DoNetCheck = true;
         // Field 9 is one past the last named field, DoNetCheck with number 8, so it stands for a
         // field the message does not know and ends the encoding.
         m.XXX_unrecognized = Hex("48 01");
       }),
       "0A 04 65 74 68 30 12 02 61 61 1A 03 0A 01 61 1A 03 0A 01 62 20 DC 0B 2A 03 12 01 67 30 01 38 00 40 01 48 01",
       R"(name:"eth0" m_a_c_address:"aa" i_p_addresses:<address:"a" > i_p_addresses:<address:"b" > m_t_u:1500 )"
       R"(routes:<gateway:"g" > use_d_h_c_p:true unconfigured:false do_net_check:true 9:1 )"},
      {"GetPodStateRequest", build<GetPodStateRequest>([](auto&) {}), "", ""},
      {"GetPodStateResponse", build<GetPodStateResponse>([](auto& m) {
         m.Pod = std::make_unique<k8s::Pod>();
         m.ImageConfig = std::make_unique<ImageConfig>();
         // An empty key is still written, so the entry is 0A 00 with length 2, and the image
         // config around it has length 4.
         m.ImageConfig->Images[""] = nullptr;
       }),
       "0A 00 12 04 0A 02 0A 00", R"(pod:<> image_config:<images:<key:"" > > )"},
      {"GetPodStatsRequest", build<GetPodStatsRequest>([](auto&) {}), "", ""},
      {"GetPodStatsResponse", build<GetPodStatsResponse>([](auto&) {}), "", ""},
  };
  // Names go into a set because several messages have more than one row; only distinct names count
  // towards the check at the end.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.bytes);
    covered.insert(c.name);
    auto m = c.make();
    // Ties the row's label to the type it builds. The second half of the loop creates its record
    // from the label alone, so a wrong label would otherwise test the reader of another message.
    ASSERT_EQ(m->TypeName(), std::string("tessik.") + c.name);
    EXPECT_EQ(Encode(*m), c.bytes);
    EXPECT_EQ(m->String(), c.text);

    // The bytes now go through a record created by the registry, so reading, writing and printing
    // are also checked for an instance that no filler touched.
    auto back = fresh(c.name);
    ASSERT_FALSE(back->Unmarshal(Hex(c.bytes)));
    EXPECT_EQ(Encode(*back), c.bytes);
    EXPECT_EQ(back->String(), c.text);
  }
  EXPECT_EQ(covered.size(), 23u);  // the table reaches every message of the schema
}

// The expected bytes are put together by hand around the statistics' own encoding, so the test
// holds whatever that encoding contains, as long as it stays short.
TEST(Codec, StatsCarryThePodStatsEncoding) {
  GetPodStatsResponse r;
  EXPECT_EQ(r.GetStats(), nullptr);
  r.Stats = std::make_unique<podstats::PodStats>();
  auto [stats, err] = r.Stats->Marshal();
  ASSERT_FALSE(err);
  protoruntime::Bytes expected = {0x0A};
  // The length is appended as one byte, which is a valid varint only below 128. A longer encoding
  // would need a second length byte, so the test stops here instead of comparing against malformed
  // bytes.
  ASSERT_LT(stats.size(), 128u);
  expected.push_back(static_cast<std::uint8_t>(stats.size()));
  expected.insert(expected.end(), stats.begin(), stats.end());
  EXPECT_EQ(Encode(r), ToHex(expected));

  GetPodStatsResponse back;
  ASSERT_FALSE(back.Unmarshal(expected));
  ASSERT_NE(back.GetStats(), nullptr);
  EXPECT_EQ(ToHex(back.Stats->Marshal().first), ToHex(stats));
  // The statistics record prints by field number (its own text form is not the compact one).
  EXPECT_EQ(back.String().rfind("stats:<", 0), 0u);
  // A reader error inside the statistics comes back unchanged.
  EXPECT_EQ(GetPodStatsResponse().Unmarshal(Hex("0A 01 00")).Text(), "proto: PodStats: illegal tag 0 (wire type 0)");
  // The length announces one byte and none follows. The comparison is with the shared error value
  // itself, not only with its text.
  EXPECT_EQ(GetPodStatsResponse().Unmarshal(Hex("0A 01")), errors::ErrUnexpectedEOF);
}

// Input and output are separate because writing normalizes: named fields come out in number order,
// retained ones after them, repeated single fields once, and map entries with their key first.
struct RoundTrip {
  const char* message;
  std::string input;
  std::string output;
  std::string text;
};

TEST(Codec, ReadsAndWritesBack) {
  // Some rows worked out: 85 80 80 80 10 is 5 + 16 * 2^28 = 2^32 + 5, whose low 32 bits are 5. In
  // 42 03 08 01 61 the entry's tag 08 claims a varint, yet field 1 is read as a key of length 1,
  // "a". An entry without a key gets the empty one, so 42 00 is written back as 42 02 0A 00.
  const RoundTrip cases[] = {
      {"StopPodRequest", "98 06 05 08 1E", "08 1E 98 06 05", "deletion_gp_secs:30 99:5 "},
      {"StopPodRequest", "08 01 08 02", "08 02", "deletion_gp_secs:2 "},
      // uint32 keeps the low 32 bits of a wider varint; a truth value is any non-zero varint.
      {"Route", "20 85 80 80 80 10", "20 05", "scope:5 "},
      {"NetworkConfig", "30 02", "30 01", "use_d_h_c_p:true "},
      // A RunPodRequest's token requests (field 9) are unnamed in a SyncPodRequest.
      {"SyncPodRequest", "4A 00 0A 00", "0A 00 4A 00", R"(pod:<> 9:"" )"},
      // Map entries: fields told by number, in any order, wire type unchecked; others dropped.
      {"RunPodRequest", "42 0A 12 03 0A 01 32 0A 03 63 70 75", "42 0A 0A 03 63 70 75 12 03 0A 01 32",
       R"(allocatable:<key:"cpu" value:<1:"2" > > )"},
      {"RunPodRequest", "42 05 12 03 0A 01 32", "42 07 0A 00 12 03 0A 01 32", R"(allocatable:<key:"" value:<1:"2" > > )"},
      {"RunPodRequest", "42 00", "42 02 0A 00", R"(allocatable:<key:"" > )"},
      {"RunPodRequest", "42 03 08 01 61", "42 03 0A 01 61", R"(allocatable:<key:"a" > )"},
      {"RunPodRequest", "42 05 0A 01 61 18 05", "42 03 0A 01 61", R"(allocatable:<key:"a" > )"},
      {"RunPodRequest", "42 07 0A 01 61 1B 08 01 1C", "42 03 0A 01 61", R"(allocatable:<key:"a" > )"},
      {"RunPodRequest", "42 05 0A 03 63 70 75 42 0A 0A 03 63 70 75 12 03 0A 01 32",
       "42 0A 0A 03 63 70 75 12 03 0A 01 32", R"(allocatable:<key:"cpu" value:<1:"2" > > )"},
      {"ImageExecParams", "12 05 0A 01 70 10 02", "12 05 0A 01 70 10 01", R"(ExposedPorts:<key:"p" value:true > )"},
      {"ImageExecParams", "32 02 10 01", "32 04 0A 00 10 01", R"(Volumes:<key:"" value:true > )"},
      {"ImageExecParams", "42 02 0A 00", "42 04 0A 00 12 00", R"(Labels:<key:"" value:"" > )"},
      {"ImageConfig", "0A 00", "0A 02 0A 00", R"(images:<key:"" > )"},
      // Two values in one images entry: the later replaces the earlier, no merging.
      {"ImageConfig", "0A 0C 0A 01 6B 12 03 0A 01 61 12 02 12 00", "0A 07 0A 01 6B 12 02 12 00",
       R"(images:<key:"k" value:<exec_params:<> > > )"},
      // Two exec_params merge: texts from the second, lists joined.
      {"ImageInfo", "12 05 0A 01 61 1A 00 12 06 0A 01 62 1A 01 63", "12 08 0A 01 62 1A 00 1A 01 63",
       R"(exec_params:<User:"b" Env:"" Env:"c" > )"},
      // Two pods merge into one; two network configs stay two, in wire order.
      {"SetupPodNetworkRequest", "0A 03 22 01 61 12 02 0A 00 0A 03 2A 01 6E 12 00",
       "0A 06 22 01 61 2A 01 6E 12 02 0A 00 12 00", R"(pod:<4:"a" 5:"n" > network_configs:<name:"" > network_configs:<> )"},
      {"FileContent", "12 01 61 12 00", "12 00", R"(content:"" )"},
      // A list's elements on both sides of a retained group (where its reader stops counting them
      // ahead) and after an unnamed field: all kept, in wire order.
      {"NetworkConfig", "1A 03 0A 01 61 7B 08 01 7C 1A 00 48 01 1A 03 0A 01 62",
       "1A 03 0A 01 61 1A 00 1A 03 0A 01 62 7B 08 01 7C 48 01",
       R"(i_p_addresses:<address:"a" > i_p_addresses:<> i_p_addresses:<address:"b" > 15 {1:1 } 9:1 )"},
      // Unnamed fields of any wire type, groups whole, in arrival order.
      {"GetPodStatsRequest", "1B 08 01 1C 15 01 02 03 04 0A 01 61", "1B 08 01 1C 15 01 02 03 04 0A 01 61",
       R"(3 {1:1 } 2:0x4030201 1:"a" )"},
      {"IPAddress", "18 07 0A 01 61 22 00 12 01 62 18 08", "0A 01 61 12 01 62 18 07 22 00 18 08",
       R"(address:"a" mask:"b" 3:7 4:"" 3:8 )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " from " + c.input);
    auto m = fresh(c.message);
    ASSERT_FALSE(m->Unmarshal(Hex(c.input)));
    // The output is compared before the text so that a wrong order on the wire is seen as such;
    // the text shows which member each value landed in.
    EXPECT_EQ(Encode(*m), c.output);
    EXPECT_EQ(m->String(), c.text);
  }
}

TEST(Codec, DiscardUnknownReachesNestedRecords) {
  RunPodRequest r;
  // Three unnamed fields at different depths: 98 06 05 (field 99) in the request, 78 01 (field 15)
  // inside the image config, and 48 01 (field 9) inside the network config.
  ASSERT_FALSE(r.Unmarshal(Hex("98 06 05 2A 08 0A 04 0A 00 12 00 78 01 32 02 48 01")));
  // Each record keeps its own unnamed fields. Only the request's move to the very end; the nested
  // ones stay within the lengths of their records.
  EXPECT_EQ(Encode(r), "2A 08 0A 04 0A 00 12 00 78 01 32 02 48 01 98 06 05");
  r.XXX_DiscardUnknown();
  // The lengths shrink with the content, 08 to 06 and 02 to 00. The network config is now empty
  // but remains an element of the list.
  EXPECT_EQ(Encode(r), "2A 06 0A 04 0A 00 12 00 32 00");
}

TEST(Codec, ReadMergesIntoWhatTheRecordHolds) {
  NetworkConfig n;
  n.Name = "old";
  n.MTU = 9000;
  n.IPAddresses.emplace_back().Address = "a";
  // The bytes set the name to "b", add an address "c" and set UseDHCP to false. They say nothing
  // of the MTU, which therefore keeps its 9000.
  ASSERT_FALSE(n.Unmarshal(Hex("0A 01 62 1A 03 0A 01 63 30 00")));
  EXPECT_EQ(n.GetName(), "b");
  EXPECT_EQ(n.GetMTU(), 9000u);
  ASSERT_EQ(n.IPAddresses.size(), 2u);
  EXPECT_EQ(n.IPAddresses[1].GetAddress(), "c");
  // The member itself is compared and not its getter: an unset optional does not equal false, so
  // this shows that the value was received.
  EXPECT_EQ(n.UseDHCP, false);

  ImageInfo i;
  i.ExecParams = std::make_unique<ImageExecParams>();
  i.ExecParams->Labels["k"] = "1";
  i.ExecParams->Cmd = {"x"};
  // The inner record holds the label k = "2" and one empty Cmd element. Merging replaces the value
  // under an existing key but appends to a list, hence {"x", ""} below.
  ASSERT_FALSE(i.Unmarshal(Hex("12 0A 42 06 0A 01 6B 12 01 32 2A 00")));
  EXPECT_EQ(i.ExecParams->Labels.at("k"), "2");
  EXPECT_EQ(i.ExecParams->Cmd, (std::vector<std::string>{"x", ""}));

  n.Reset();
  EXPECT_EQ(n.Size(), 0u);
  EXPECT_FALSE(n.Name.has_value());
  EXPECT_TRUE(n.IPAddresses.empty());
  // The cached size is part of the state Reset clears, along with the fields.
  EXPECT_EQ(n.XXX_sizecache, 0);
}

TEST(Codec, MapEntriesInHashOrderSameSize) {
  ImageExecParams p;
  // Forty entries per map make it unlikely that two maps hold them in the same order by chance.
  // For that reason the copy read back is compared by content, size and text below, but not by its
  // bytes.
  for (int i = 0; i < 40; ++i) {
    p.Labels["label-" + std::to_string(i)] = std::to_string(i);
    p.ExposedPorts[std::to_string(8000 + i) + "/tcp"] = i % 2 == 0;
  }
  auto [bytes, err] = p.Marshal();
  ASSERT_FALSE(err);
  ASSERT_EQ(bytes.size(), p.Size());
  ImageExecParams back;
  ASSERT_FALSE(back.Unmarshal(bytes));
  EXPECT_EQ(back.Labels, p.Labels);
  EXPECT_EQ(back.ExposedPorts, p.ExposedPorts);
  EXPECT_EQ(back.Size(), p.Size());
  EXPECT_EQ(back.String(), p.String());  // the text form prints entries by key
  // The deterministic flag changes nothing: the runtime's generic writer calls the same writer.
  auto [det, err2] = p.XXX_Marshal({}, true);
  ASSERT_FALSE(err2);
  // Equal bytes can be expected because p is not changed between the two writes, so its maps are
  // walked in the same order both times.
  EXPECT_EQ(det, bytes);
}

// A row gives bytes that must be refused and the full error text, which names the message or field
// where reading stopped.
struct Failure {
  const char* message;
  std::string input;
  std::string text;
};

TEST(Codec, ReaderErrors) {
  const std::string eof = "unexpected EOF";
  // Eight varint bytes with the continuation bit set, 56 bits of ones. The checks below the table
  // add bytes around them to get just under or just over what a varint may hold.
  const std::string ones8 = "FF FF FF FF FF FF FF FF";
  // The two wire type 6 rows differ by who refuses them. 0E is field 1, which StopPodRequest
  // names, so the field's own check answers; 16 is field 2, which it does not name, so the error
  // comes from skipping the field.
  const Failure cases[] = {
      {"RunPodResponse", "02", "proto: RunPodResponse: illegal tag 0 (wire type 2)"},
      {"RunPodResponse", "0C", "proto: RunPodResponse: wiretype end group for non-group"},
      {"StopPodRequest", "0C", "proto: StopPodRequest: wiretype end group for non-group"},
      {"SyncPodResponse", "00", "proto: SyncPodResponse: illegal tag 0 (wire type 0)"},
      {"GetPodStatsResponse", "04", "proto: GetPodStatsResponse: wiretype end group for non-group"},
      {"StopPodRequest", "0A 00", "proto: wrong wireType = 2 for field DeletionGpSecs"},
      {"StopPodRequest", "0E", "proto: wrong wireType = 6 for field DeletionGpSecs"},
      {"StopPodRequest", "16", "proto: illegal wireType 6"},
      {"FileContent", "10 00", "proto: wrong wireType = 0 for field Content"},
      {"Route", "22 00", "proto: wrong wireType = 2 for field Scope"},
      {"NetworkConfig", "21 00", "proto: wrong wireType = 1 for field MTU"},
      {"RunPodRequest", "40 01", "proto: wrong wireType = 0 for field Allocatable"},
      {"RunPodRequest", "38 01", "proto: wrong wireType = 0 for field PVs"},
      {"QueryPodHealthResponse", "18 00", "proto: wrong wireType = 0 for field UpdatedPVCs"},
      {"GetPodStatsResponse", "08 00", "proto: wrong wireType = 0 for field Stats"},
      {"ImageExecParams", "10 01", "proto: wrong wireType = 0 for field ExposedPorts"},
      // The key's five bytes run past the entry's end.
      {"RunPodRequest", "42 02 0A 05 61 61 61 61 61", eof},
      {"RunPodRequest", "42 05 0A 03", eof},
      {"ImageExecParams", "12 01 10", eof},
      // An end-group tag of another field inside an entry.
      {"RunPodRequest", "42 01 1C", "proto: unexpected end of group"},
      {"RunPodRequest", "42 01 1E", "proto: illegal wireType 6"},
      // Embedded readers' errors come back unchanged.
      {"NetworkConfig", "1A 01 00", "proto: IPAddress: illegal tag 0 (wire type 0)"},
      {"SetupPodNetworkRequest", "0A 01 00", "proto: Pod: illegal tag 0 (wire type 0)"},
      {"RunPodRequest", "1A 01 0C", "proto: ConfigMap: wiretype end group for non-group"},
      {"RunPodRequest", "42 03 12 01 00", "proto: Quantity: illegal tag 0 (wire type 0)"},
      {"ImageConfig", "0A 03 12 01 0C", "proto: ImageInfo: wiretype end group for non-group"},
      {"FileContent", "0A 05 61", eof},
      {"StopPodRequest", "08", eof},
      {"StopPodRequest", "1B 08 01", eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " from " + c.input);
    auto m = fresh(c.message);
    auto err = m->Unmarshal(Hex(c.input));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    // End of input is a shared error value that callers can compare with, so for these rows the
    // identity is checked as well as the text.
    if (c.text == eof) {
      EXPECT_EQ(err, errors::ErrUnexpectedEOF);
    }
  }

  // The three values are this module's own.
  EXPECT_EQ(StopPodRequest().Unmarshal(Hex("08 FF " + ones8 + " FF 01")), errIntegerOverflow);
  // The key's length has ten bytes with the continuation bit set and then an eleventh; a 64-bit
  // varint ends after ten at the latest. The entry length 0C counts the tag and those eleven
  // bytes.
  EXPECT_EQ(RunPodRequest().Unmarshal(Hex("42 0C 0A 80 80 80 80 80 80 80 80 80 80 01")), errIntegerOverflow);
  // Nine times 80 and then 01 put a single bit at position 63, the sign bit once the length is
  // taken as a signed number.
  EXPECT_EQ(FileContent().Unmarshal(Hex("0A 80 80 80 80 80 80 80 80 80 01")), errNegativeLength);
  // Here the length is 2^63 - 1, positive by itself, but added to the current position it no
  // longer fits a signed 64-bit number. Field 3 is not named by FileContent, so this is the path
  // that skips a field.
  EXPECT_EQ(FileContent().Unmarshal(Hex("1A " + ones8 + " 7F")), errNegativeLength);
  EXPECT_EQ(RunPodRequest().Unmarshal(Hex("42 0B 0A 80 80 80 80 80 80 80 80 80 01")), errNegativeLength);
  EXPECT_EQ(skipTessik(Hex("0C")).second, errUnexpectedGroupEnd);
  // Nested groups are followed by depth, not by number: 1B and 0B open groups 3 and 1, 2C carries
  // number 5 and still closes the inner one, and 1C closes the outer. The result is the number of
  // bytes skipped, all four.
  EXPECT_EQ(skipTessik(Hex("1B 0B 2C 1C")).first, 4);
  // Each schema module has its own error values, so a comparison tells which module's reader
  // refused the input.
  EXPECT_NE(errNegativeLength, wendle::errNegativeLength);
  EXPECT_EQ(errNegativeLength.Text(), "proto: negative length found during unmarshaling");
  EXPECT_EQ(errIntegerOverflow.Text(), "proto: integer overflow");
  EXPECT_EQ(errUnexpectedGroupEnd.Text(), "proto: unexpected end of group");
}

TEST(Codec, FailedReadKeepsWhatCameBefore) {
  // The list element whose reading failed stays, partly filled.
  NetworkConfig n;
  // The name is complete; the address element has length 4 and holds "b" followed by the illegal
  // tag 0. The error is raised only after the element was added and its address set.
  EXPECT_TRUE(n.Unmarshal(Hex("0A 01 61 1A 04 0A 01 62 00")));
  EXPECT_EQ(n.GetName(), "a");
  ASSERT_EQ(n.IPAddresses.size(), 1u);
  EXPECT_EQ(n.IPAddresses[0].GetAddress(), "b");
  // The map made for a failed entry stays, without that entry.
  ImageExecParams p;
  // The first entry is a key "a" without a value and is accepted. The second announces a key of
  // five bytes with none left, and fails before anything is inserted.
  EXPECT_TRUE(p.Unmarshal(Hex("42 03 0A 01 61 42 02 0A 05")));
  EXPECT_EQ(p.Labels.size(), 1u);
  EXPECT_EQ(p.Labels.count("a"), 1u);
  StopPodRequest s;
  // Field 1 is read, the unnamed field 2 (10 00) is retained, and the end-group tag 0C then fails.
  // Neither of the first two is rolled back.
  EXPECT_TRUE(s.Unmarshal(Hex("08 05 10 00 0C")));
  EXPECT_EQ(s.GetDeletionGpSecs(), 5);
  EXPECT_EQ(ToHex(s.XXX_unrecognized), "10 00");
}

TEST(Codec, GettersOnAbsentMembers) {
  StopPodRequest s;
  EXPECT_EQ(s.GetDeletionGpSecs(), 0);
  RunPodRequest r;
  EXPECT_EQ(r.GetEphemeralDiskUuid(), "");
  EXPECT_EQ(r.GetPod(), nullptr);
  EXPECT_TRUE(r.GetAllocatable().empty());
  EXPECT_TRUE(r.GetPVs().empty());
  FileContent f;
  // Unlike the string getters, which give "" for an absent member, this one returns the optional
  // itself, so callers can tell absent content from content of length 0.
  EXPECT_FALSE(f.GetContent().has_value());
  f.Content = protoruntime::Bytes{};
  EXPECT_TRUE(f.GetContent().has_value());
  NetworkConfig n;
  EXPECT_EQ(n.GetMTU(), 0u);
  EXPECT_FALSE(n.GetUseDHCP());
  Route route;
  route.Scope = 7;
  EXPECT_EQ(route.GetScope(), 7u);
  EXPECT_EQ(route.GetGatewayMAC(), "");
  QueryPodHealthResponse q;
  // Record members come back as pointers, null when absent, so callers test the result before
  // using it; the list getters give an empty list instead.
  EXPECT_EQ(q.GetPodstatus(), nullptr);
  EXPECT_TRUE(q.GetUpdatedPVCs().empty());
}

TEST(Codec, Bridges) {
  StopPodRequest s;
  ASSERT_FALSE(s.XXX_Unmarshal(Hex("08 1E 10 01")));
  // The size includes the retained bytes 10 01 as well as the named field's 08 1E.
  EXPECT_EQ(s.XXX_Size(), 4u);
  // The writer appends to the buffer it is given, so the FF already there stays in front of the
  // message.
  auto [appended, err] = s.XXX_Marshal(Hex("FF"), true);
  ASSERT_FALSE(err);
  EXPECT_EQ(ToHex(appended), "FF 08 1E 10 01");
  protoruntime::Bytes exact;
  // Capacity for exactly the message's size with nothing in it yet: the other buffer shape the
  // writer has to handle, next to the non-empty one above.
  exact.reserve(s.Size());
  EXPECT_EQ(ToHex(s.XXX_Marshal(std::move(exact), false).first), "08 1E 10 01");

  ImageInfo dst;
  ASSERT_FALSE(dst.Unmarshal(Hex("0A 01 61 12 03 0A 01 75")));
  ImageInfo src;
  // The source has exec_params with one empty Env element, no metadata path, and the unnamed field
  // 3 set to 1.
  ASSERT_FALSE(src.Unmarshal(Hex("12 02 1A 00 18 01")));
  // Merging follows the rules of reading: the path "a" and the user "u" survive because the source
  // does not set them, the Env element joins the existing exec_params, and the retained field is
  // carried over.
  ASSERT_FALSE(dst.XXX_Merge(src));
  EXPECT_EQ(dst.String(), R"(metadata_path:"a" exec_params:<User:"u" Env:"" > 3:1 )");

  auto [gz, index] = SyncPodResponse().Descriptor();
  // The data pointers are compared, not the contents: the message must hand out the module's one
  // compressed descriptor and no copy of it.
  EXPECT_EQ(gz.data(), FileDescriptorGz().data());
  // The index is the message's zero-based position in its .proto file, so moving a message there
  // changes these numbers. The last one checked, 22, agrees with the 23 messages counted in the
  // table test.
  EXPECT_EQ(index, std::vector<int>{13});
  EXPECT_EQ(SyncPodRequest().Descriptor().second, std::vector<int>{14});
  EXPECT_EQ(GetPodStatsResponse().Descriptor().second, std::vector<int>{22});
}

}  // namespace
}  // namespace tessik
