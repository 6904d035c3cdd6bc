// The pod statistics records' bytes and text forms, and how their reader places values and fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "pkg/protoruntime/generic.h"
#include "protocols/podstats/generated.pb.h"
#include "test/proto/oracle.h"

namespace podstats {
namespace {

using k8s::Time;
using prototest::Hex;
using prototest::ToHex;

// Runs every test in a fixed zone, so that times read from the wire (local) print the same.
class Zone : public ::testing::Environment {
 public:
  // A global environment's SetUp runs before the first test, not before each one, so a test that
  // changes TZ has to put UTC back itself, as WholeSecondsLocalZoneAndTheZeroTime does in its last
  // lines.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // setenv changes just the environment; tzset makes the C library take up the new zone.
    tzset();
  }
};
// The initializer does the work: it registers the environment before main starts the tests.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const zone = ::testing::AddGlobalTestEnvironment(new Zone);

// M has to be named by the caller, because the generic lambdas passed as fill give nothing to
// deduce it from. They see the concrete record, while the result is held through the common base
// so that rows of different types fit one table. An empty fill leaves the record as constructed.
template <class M>
std::unique_ptr<protoruntime::Message> make(std::function<void(M&)> fill = nullptr) {
  auto m = std::make_unique<M>();
  if (fill) fill(*m);
  return m;
}

// One row of the table below. build is called twice for a row, so it must return a new record on
// every call. hex is compared as a string and must keep the exact layout ToHex gives: upper-case
// pairs with single spaces.
struct Golden {
  const char* name;
  std::function<std::unique_ptr<protoruntime::Message>()> build;
  const char* hex;
  std::string text;  // empty: not checked
};

// Gives the concrete pointer type that a member such as ImageFs needs; make returns a pointer to
// the base, which could not be assigned there.
std::unique_ptr<FsStats> emptyFs() { return std::make_unique<FsStats>(); }

// The leading & belongs to a record printed on its own or through a pointer. An element of a list
// prints without it, so the Summary row takes this text from its second character.
const char* kEmptyPodText =
    "&PodStats{PodRef:PodReference{Name:,Namespace:,UID:,},StartTime:0001-01-01 00:00:00 +0000 UTC,"
    "Containers:[]ContainerStats{},CPU:nil,Memory:nil,Network:nil,VolumeStats:[]VolumeStats{},"
    "EphemeralStorage:nil,ProcessStats:nil,Swap:nil,}";
// Held without the & because Summary has its Node by value; the row for a lone NodeStats puts the
// & in front.
const char* kEmptyNodeText =
    "NodeStats{NodeName:,SystemContainers:[]ContainerStats{},StartTime:0001-01-01 00:00:00 +0000 UTC,CPU:nil,"
    "Memory:nil,Network:nil,Fs:nil,Runtime:nil,Rlimit:nil,Swap:nil,}";

// A tag byte is the field number times 8 plus the wire type. In the first row 0A is field 1,
// length-delimited, and its length 06 covers three empty strings (0A 00 12 00 1A 00); 12 00 is
// then field 2, a time with an empty body. The lambdas run inside the test, so no record is built
// while the table is initialized.
const Golden kGolden[] = {
    // Every member zero, null or empty: members held by value are written all the same.
    {"empty PodStats", [] { return make<PodStats>(); }, "0A 06 0A 00 12 00 1A 00 12 00", kEmptyPodText},
    {"empty ContainerStats", [] { return make<ContainerStats>(); }, "0A 00 12 00",
     "&ContainerStats{Name:,StartTime:0001-01-01 00:00:00 +0000 UTC,CPU:nil,Memory:nil,Accelerators:[]AcceleratorStats{},"
     "Rootfs:nil,Logs:nil,UserDefinedMetrics:[]UserDefinedMetric{},Swap:nil,}"},
    {"empty VolumeStats", [] { return make<VolumeStats>(); }, "0A 02 0A 00 12 00",
     "&VolumeStats{FsStats:FsStats{Time:0001-01-01 00:00:00 +0000 UTC,AvailableBytes:nil,CapacityBytes:nil,UsedBytes:nil,"
     "InodesFree:nil,Inodes:nil,InodesUsed:nil,},Name:,PVCRef:nil,VolumeHealthStats:nil,}"},
    {"empty PodReference", [] { return make<PodReference>(); }, "0A 00 12 00 1A 00", "&PodReference{Name:,Namespace:,UID:,}"},
    {"empty PVCReference", [] { return make<PVCReference>(); }, "0A 00 12 00", "&PVCReference{Name:,Namespace:,}"},
    {"VolumeHealthStats false", [] { return make<VolumeHealthStats>(); }, "08 00", "&VolumeHealthStats{Abnormal:false,}"},
    {"VolumeHealthStats true", [] { return make<VolumeHealthStats>([](auto& m) { m.Abnormal = true; }); }, "08 01",
     "&VolumeHealthStats{Abnormal:true,}"},
    {"empty CPUStats", [] { return make<CPUStats>(); }, "0A 00",
     "&CPUStats{Time:0001-01-01 00:00:00 +0000 UTC,UsageNanoCores:nil,UsageCoreNanoSeconds:nil,}"},
    {"empty MemoryStats", [] { return make<MemoryStats>(); }, "0A 00",
     "&MemoryStats{Time:0001-01-01 00:00:00 +0000 UTC,AvailableBytes:nil,UsageBytes:nil,WorkingSetBytes:nil,RSSBytes:nil,"
     "PageFaults:nil,MajorPageFaults:nil,}"},
    {"empty SwapStats", [] { return make<SwapStats>(); }, "0A 00",
     "&SwapStats{Time:0001-01-01 00:00:00 +0000 UTC,SwapAvailableBytes:nil,SwapUsageBytes:nil,}"},
    {"empty FsStats", [] { return make<FsStats>(); }, "0A 00", ""},
    {"empty ProcessStats", [] { return make<ProcessStats>(); }, "", "&ProcessStats{ProcessCount:nil,}"},
    {"empty InterfaceStats", [] { return make<InterfaceStats>(); }, "0A 00",
     "&InterfaceStats{Name:,RxBytes:nil,RxErrors:nil,TxBytes:nil,TxErrors:nil,}"},
    {"empty NetworkStats", [] { return make<NetworkStats>(); }, "0A 00 12 02 0A 00",
     "&NetworkStats{Time:0001-01-01 00:00:00 +0000 UTC,InterfaceStats:InterfaceStats{Name:,RxBytes:nil,RxErrors:nil,"
     "TxBytes:nil,TxErrors:nil,},Interfaces:[]InterfaceStats{},}"},
    {"empty AcceleratorStats", [] { return make<AcceleratorStats>(); }, "0A 00 12 00 1A 00 20 00 28 00 30 00",
     "&AcceleratorStats{Make:,Model:,ID:,MemoryTotal:0,MemoryUsed:0,DutyCycle:0,}"},
    {"empty UserDefinedMetric", [] { return make<UserDefinedMetric>(); },
     "0A 06 0A 00 12 00 1A 00 12 00 19 00 00 00 00 00 00 00 00",
     "&UserDefinedMetric{UserDefinedMetricDescriptor:UserDefinedMetricDescriptor{Name:,Type:,Units:,"
     "Labels:map[string]string{},},Time:0001-01-01 00:00:00 +0000 UTC,Value:0,}"},
    {"empty UserDefinedMetricDescriptor", [] { return make<UserDefinedMetricDescriptor>(); }, "0A 00 12 00 1A 00",
     "&UserDefinedMetricDescriptor{Name:,Type:,Units:,Labels:map[string]string{},}"},
    {"empty RlimitStats", [] { return make<RlimitStats>(); }, "0A 00",
     "&RlimitStats{Time:0001-01-01 00:00:00 +0000 UTC,MaxPID:nil,NumOfRunningProcesses:nil,}"},
    {"empty RuntimeStats", [] { return make<RuntimeStats>(); }, "", "&RuntimeStats{ImageFs:nil,ContainerFs:nil,}"},
    {"empty NodeStats", [] { return make<NodeStats>(); }, "0A 00 1A 00", std::string("&") + kEmptyNodeText},
    {"empty Summary", [] { return make<Summary>(); }, "0A 04 0A 00 1A 00", ""},

    // Optional members: absent writes nothing, present writes its tag also when zero or empty.
    {"PodStats with an empty ProcessStats", [] { return make<PodStats>([](auto& m) { m.ProcessStats = std::make_unique<ProcessStats>(); }); },
     "0A 06 0A 00 12 00 1A 00 12 00 4A 00", ""},
    {"PodStats with one container a", [] { return make<PodStats>([](auto& m) { m.Containers.emplace_back().Name = "a"; }); },
     "0A 06 0A 00 12 00 1A 00 12 00 1A 05 0A 01 61 12 00", ""},
    {"VolumeStats abnormal", [] {
       // The optional record adds 22 02 08 01: field 4, two bytes long, holding field 1 with the
       // value 1.
       return make<VolumeStats>([](auto& m) {
         m.VolumeHealthStats = std::make_unique<VolumeHealthStats>();
         m.VolumeHealthStats->Abnormal = true;
       });
     },
     "0A 02 0A 00 12 00 22 02 08 01", ""},
    {"CPUStats nano cores 0", [] { return make<CPUStats>([](auto& m) { m.UsageNanoCores = 0; }); }, "0A 00 10 00", ""},
    {"CPUStats core seconds 300", [] { return make<CPUStats>([](auto& m) { m.UsageCoreNanoSeconds = 300; }); }, "0A 00 18 AC 02",
     "&CPUStats{Time:0001-01-01 00:00:00 +0000 UTC,UsageNanoCores:nil,UsageCoreNanoSeconds:*300,}"},
    {"FsStats six zero counters set backwards", [] {
       return make<FsStats>([](auto& m) {
         // The order of assignment must not show in the output: the tags still come out ascending,
         // 10 18 20 28 30 38 for fields 2 to 7, and each zero is written because the member is
         // present.
         m.InodesUsed = 0, m.Inodes = 0, m.InodesFree = 0, m.UsedBytes = 0, m.CapacityBytes = 0, m.AvailableBytes = 0;
       });
     },
     "0A 00 10 00 18 00 20 00 28 00 30 00 38 00",
     "&FsStats{Time:0001-01-01 00:00:00 +0000 UTC,AvailableBytes:*0,CapacityBytes:*0,UsedBytes:*0,InodesFree:*0,Inodes:*0,"
     "InodesUsed:*0,}"},
    {"ProcessStats 7", [] { return make<ProcessStats>([](auto& m) { m.ProcessCount = 7; }); }, "08 07", "&ProcessStats{ProcessCount:*7,}"},
    {"ProcessStats largest", [] {
       // The largest value takes the full ten varint bytes: nine bytes of FF carry 63 bits and the
       // final 01 carries the top one.
       return make<ProcessStats>([](auto& m) { m.ProcessCount = std::numeric_limits<std::uint64_t>::max(); });
     },
     "08 FF FF FF FF FF FF FF FF FF 01", "&ProcessStats{ProcessCount:*18446744073709551615,}"},
    {"InterfaceStats eth0", [] { return make<InterfaceStats>([](auto& m) { m.Name = "eth0", m.RxBytes = 0; }); },
     "0A 04 65 74 68 30 10 00", "&InterfaceStats{Name:eth0,RxBytes:*0,RxErrors:nil,TxBytes:nil,TxErrors:nil,}"},
    {"NetworkStats with one interface", [] { return make<NetworkStats>([](auto& m) { m.Interfaces.emplace_back().Name = "eth0"; }); },
     "0A 00 12 02 0A 00 1A 06 0A 04 65 74 68 30", ""},
    {"UserDefinedMetric value 1", [] { return make<UserDefinedMetric>([](auto& m) { m.Value = 1.0; }); },
     "0A 06 0A 00 12 00 1A 00 12 00 19 00 00 00 00 00 00 F0 3F", ""},
    {"labels b then a", [] {
       return make<UserDefinedMetricDescriptor>([](auto& m) {
         // Inserted against key order on purpose. The map is sorted, so the entry for a (0A 01 61
         // 12 01 31) is written before the one for b, and equal maps give equal bytes.
         m.Labels["b"] = "2";
         m.Labels["a"] = "1";
       });
     },
     "0A 00 12 00 1A 00 22 06 0A 01 61 12 01 31 22 06 0A 01 62 12 01 32",
     "&UserDefinedMetricDescriptor{Name:,Type:,Units:,Labels:map[string]string{a: 1,b: 2,},}"},
    {"label with empty key and value", [] { return make<UserDefinedMetricDescriptor>([](auto& m) { m.Labels[""] = ""; }); },
     "0A 00 12 00 1A 00 22 04 0A 00 12 00", ""},
    {"RuntimeStats with an empty image fs", [] { return make<RuntimeStats>([](auto& m) { m.ImageFs = emptyFs(); }); }, "0A 02 0A 00",
     "&RuntimeStats{ImageFs:&FsStats{Time:0001-01-01 00:00:00 +0000 UTC,AvailableBytes:nil,CapacityBytes:nil,UsedBytes:nil,"
     "InodesFree:nil,Inodes:nil,InodesUsed:nil,},ContainerFs:nil,}"},
    {"NodeStats with an empty runtime", [] { return make<NodeStats>([](auto& m) { m.Runtime = std::make_unique<RuntimeStats>(); }); },
     "0A 00 1A 00 42 00", ""},
    {"RlimitStats maxpid and curproc", [] { return make<RlimitStats>([](auto& m) { m.MaxPID = 4194304, m.NumOfRunningProcesses = 12; }); },
     "0A 00 10 80 80 80 02 18 0C", ""},
    {"RlimitStats curproc -1", [] { return make<RlimitStats>([](auto& m) { m.NumOfRunningProcesses = -1; }); },
     "0A 00 18 FF FF FF FF FF FF FF FF FF 01",
     "&RlimitStats{Time:0001-01-01 00:00:00 +0000 UTC,MaxPID:nil,NumOfRunningProcesses:*-1,}"},
    {"RlimitStats maxpid 0", [] { return make<RlimitStats>([](auto& m) { m.MaxPID = 0; }); }, "0A 00 10 00", ""},
    {"RlimitStats maxpid 7", [] { return make<RlimitStats>([](auto& m) { m.MaxPID = 7; }); }, "0A 00 10 07",
     "&RlimitStats{Time:0001-01-01 00:00:00 +0000 UTC,MaxPID:*7,NumOfRunningProcesses:nil,}"},
    {"NodeStats named ab", [] { return make<NodeStats>([](auto& m) { m.NodeName = "ab"; }); }, "0A 02 61 62 1A 00", ""},
    {"NodeStats one second after the epoch", [] {
       // The time becomes 1A 04 08 01 10 00: a four-byte body with seconds 1 and nanoseconds 0,
       // the zero being written out. The zero time in the row above has an empty body instead.
       return make<NodeStats>([](auto& m) { m.NodeName = "ab", m.StartTime = Time::Unix(1); });
     },
     "0A 02 61 62 1A 04 08 01 10 00", ""},
    {"Summary with one empty pod", [] { return make<Summary>([](auto& m) { m.Pods.emplace_back(); }); },
     "0A 04 0A 00 1A 00 12 0A 0A 06 0A 00 12 00 1A 00 12 00",
     std::string("&Summary{Node:") + kEmptyNodeText + ",Pods:[]PodStats{" + std::string(kEmptyPodText).substr(1) + ",},}"},

    // Times: whole seconds only; the epoch is not the zero time.
    {"CPUStats at the epoch", [] { return make<CPUStats>([](auto& m) { m.Time = Time::Unix(0); }); }, "0A 04 08 00 10 00",
     "&CPUStats{Time:1970-01-01 00:00:00 +0000 UTC,UsageNanoCores:nil,UsageCoreNanoSeconds:nil,}"},
    {"CPUStats with a fraction", [] { return make<CPUStats>([](auto& m) { m.Time = Time::Unix(1700000000, 250000000); }); },
     "0A 08 08 80 E2 CF AA 06 10 00",
     "&CPUStats{Time:2023-11-14 22:13:20.25 +0000 UTC,UsageNanoCores:nil,UsageCoreNanoSeconds:nil,}"},
    {"PodStats named", [] {
       // The nested length is 11 hex, or 17: 7 bytes for the name, 6 for the namespace and 4 for
       // the UID, counting the tag and length byte of each.
       return make<PodStats>([](auto& m) {
         m.PodRef.Name = "web-0";
         m.PodRef.Namespace = "shop";
         m.PodRef.UID = "u1";
       });
     },
     "0A 11 0A 05 77 65 62 2D 30 12 04 73 68 6F 70 1A 02 75 31 12 00", ""},
};

// Takes each row through write, size, text and read, then writes once more. The final comparison
// is between bytes, not records, because a row with a fraction of a second loses it in the first
// write and would not compare equal as a record.
TEST(Codec, GoldenBytesAndTexts) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.name);
    auto m = g.build();
    protoruntime::Bytes bytes;
    // The returned error converts to true on failure, so ASSERT_FALSE means success here and in
    // the tests below.
    ASSERT_FALSE(protoruntime::Marshal(*m, bytes));
    EXPECT_EQ(ToHex(bytes), g.hex);
    // Size has to agree with the bytes really written, since callers reserve their buffers from
    // it, as BridgesAndBuffers does.
    EXPECT_EQ(m->Size(), bytes.size());
    if (!g.text.empty()) {
      EXPECT_EQ(m->String(), g.text);
    }
    // Read back into a fresh record, the bytes come out again (times have no fraction on the wire).
    auto back = g.build();
    // build is used here just to get the right concrete type behind the base pointer. Its content
    // must go first, because Unmarshal merges: without Reset the row with one container would read
    // back with two.
    back->Reset();
    ASSERT_FALSE(back->Unmarshal(bytes));
    protoruntime::Bytes again;
    ASSERT_FALSE(protoruntime::Marshal(*back, again));
    EXPECT_EQ(ToHex(again), g.hex);
  }
}

TEST(Codec, ReadsIntoPlaceAndDropsUnnamedFields) {
  PodStats p;
  // Field 1 twice merges; three containers append; field 11 and a group are dropped.
  ASSERT_FALSE(p.Unmarshal(Hex("0A 03 0A 01 61 0A 03 1A 01 75 1A 00 1A 03 0A 01 62 1A 00 58 01 5B 08 01 5C")));
  // The second field 1 carries nothing but a UID, so the name from the first one has to survive
  // it.
  EXPECT_EQ(p.PodRef.Name, "a");
  EXPECT_EQ(p.PodRef.UID, "u");
  ASSERT_EQ(p.Containers.size(), 3u);
  // List elements keep their wire order; the named container lies between two empty ones.
  EXPECT_EQ(p.Containers[1].Name, "b");
  // Written again, PodRef grows to 8 bytes because its empty namespace (12 00) is now spelled out,
  // and each container gets its name and time fields. Nothing of field 11 or the group comes back.
  EXPECT_EQ(ToHex(p.Marshal().first), "0A 08 0A 01 61 12 00 1A 01 75 12 00 1A 04 0A 00 12 00 1A 05 0A 01 62 12 00 1A 04 0A 00 12 00");

  // The empty record's ten bytes read back as the empty record.
  PodStats empty;
  ASSERT_FALSE(empty.Unmarshal(Hex("0A 06 0A 00 12 00 1A 00 12 00")));
  EXPECT_EQ(empty.String(), kEmptyPodText);
  // An empty time body reads as the zero time, not as the epoch.
  EXPECT_TRUE(empty.StartTime.IsZero());

  MemoryStats mem;
  // Field 2 occurs twice, with 5 and then 7; for a scalar the last value wins.
  ASSERT_FALSE(mem.Unmarshal(Hex("10 05 10 07")));
  EXPECT_EQ(mem.AvailableBytes, 7u);

  SwapStats swap;
  // 48 is field 9 as a varint, a number SwapStats does not have. Its value is read past and not
  // kept, so the record writes out as if it had not been there.
  ASSERT_FALSE(swap.Unmarshal(Hex("0A 00 48 01")));
  EXPECT_EQ(ToHex(swap.Marshal().first), "0A 00");

  NetworkStats net;
  // InterfaceStats is a single record held by value, so the second field 2 merges into it rather
  // than adding another. The repeated Interfaces list, field 3, is where elements would append.
  ASSERT_FALSE(net.Unmarshal(Hex("12 02 0A 00 12 02 10 05")));
  EXPECT_EQ(net.InterfaceStats.Name, "");
  EXPECT_EQ(net.InterfaceStats.RxBytes, 5u);

  AcceleratorStats acc;
  ASSERT_FALSE(acc.Unmarshal(Hex("0A 01 61 48 01")));
  EXPECT_EQ(ToHex(acc.Marshal().first), "0A 01 61 12 00 1A 00 20 00 28 00 30 00");

  Summary s;
  // The second Node field adds one unnamed container and leaves the name read from the first.
  ASSERT_FALSE(s.Unmarshal(Hex("0A 03 0A 01 61 0A 06 12 04 0A 00 12 00")));
  EXPECT_EQ(s.Node.NodeName, "a");
  EXPECT_EQ(s.Node.SystemContainers.size(), 1u);

  RlimitStats r;
  // Field 2 comes as 5 and then 7F, leaving 127; field 4 (tag 20) is unknown and dropped.
  ASSERT_FALSE(r.Unmarshal(Hex("10 05 10 7F 20 01")));
  EXPECT_EQ(r.MaxPID, 127);
  EXPECT_EQ(ToHex(r.Marshal().first), "0A 00 10 7F");

  // Two descriptor fields: the second's labels are added to the first's.
  UserDefinedMetric udm;
  ASSERT_FALSE(udm.Unmarshal(Hex("0A 08 22 06 0A 01 61 12 01 31 0A 08 22 06 0A 01 62 12 01 32")));
  EXPECT_EQ(udm.UserDefinedMetricDescriptor.Labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // The reader merges into what the record holds; Reset empties it.
  CPUStats cpu;
  // The input 18 01 sets field 3 alone, so this 9 must still be there after the read.
  cpu.UsageNanoCores = 9;
  ASSERT_FALSE(cpu.Unmarshal(Hex("18 01")));
  EXPECT_EQ(cpu.UsageNanoCores, 9u);
  cpu.Reset();
  // After Reset both optional counters are absent; what remains is the time, which is written even
  // when zero.
  EXPECT_EQ(ToHex(cpu.Marshal().first), "0A 00");
}

// Inside a map entry the reader goes by field number alone. In 22 03 08 01 6B the key's tag says
// varint, yet 01 is still taken as a length and 6B as the key k. Field 0 is passed over here too,
// while at the top level of a record the same zero tag is an error, as ReaderErrors shows.
TEST(Codec, LabelEntriesReadByFieldNumber) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    const char* input;
    Labels labels;
  };
  const Case cases[] = {
      {"22 03 12 01 78", {{"", "x"}}},                                   // no key: the empty key
      {"22 00", {{"", ""}}},                                             // empty entry
      {"22 03 0A 01 6B 22 05 0A 01 6B 12 00", {{"k", ""}}},              // a later equal key replaces
      {"22 06 0A 01 6B 12 01 31 22 06 0A 01 6B 12 01 32", {{"k", "2"}}},
      {"22 05 0A 01 6B 18 07", {{"k", ""}}},                             // field 3 passed over
      {"22 03 08 01 6B", {{"k", ""}}},                                   // key tag with wire type 0
      {"22 08 12 01 76 0A 01 6B 00 00", {{"k", "v"}}},                   // value first; field 0 skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A new record for every input, since labels from the previous one would otherwise stay and
    // merge.
    UserDefinedMetricDescriptor d;
    ASSERT_FALSE(d.Unmarshal(Hex(c.input)));
    EXPECT_EQ(d.Labels, c.labels);
  }
}

// Pins the exact message of each failure. A wrong wire type is reported with the member's name, so
// 38 00 (field 7 as a varint) names VolumeStats, and a fault inside a nested record names the
// nested member without the outer one.
TEST(Codec, ReaderErrors) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<protoruntime::Message>()> make;
    const char* input;
    const char* error;
  };
  // Two long varints fail differently. After 58 come eleven bytes, more than 64 bits can need,
  // which is an overflow. In the label row the length has ten bytes, which is legal, but its 64
  // bits are all ones: -1 as a signed length. Likewise an end-group tag is worded one way at the
  // top level (5C) and another inside a label entry (1C).
  const Case cases[] = {
      {"PodStats", [] { return make<PodStats>(); }, "38 00", "proto: wrong wireType = 0 for field VolumeStats"},
      {"PodStats", [] { return make<PodStats>(); }, "0C", "proto: PodStats: wiretype end group for non-group"},
      {"PodStats", [] { return make<PodStats>(); }, "00", "proto: PodStats: illegal tag 0 (wire type 0)"},
      {"PodStats nested", [] { return make<PodStats>(); }, "0A 02 08 00", "proto: wrong wireType = 0 for field Name"},
      {"PodStats time", [] { return make<PodStats>(); }, "12 02 08 80", "unexpected EOF"},
      {"PodStats time", [] { return make<PodStats>(); }, "12 02 0A 00", "proto: wrong wireType = 2 for field Seconds"},
      {"CPUStats", [] { return make<CPUStats>(); }, "08 01", "proto: wrong wireType = 0 for field Time"},
      {"CPUStats", [] { return make<CPUStats>(); }, "12 00", "proto: wrong wireType = 2 for field UsageNanoCores"},
      {"FsStats", [] { return make<FsStats>(); }, "00", "proto: FsStats: illegal tag 0 (wire type 0)"},
      {"FsStats", [] { return make<FsStats>(); }, "0C", "proto: FsStats: wiretype end group for non-group"},
      {"UserDefinedMetric", [] { return make<UserDefinedMetric>(); }, "19 00 00 00 00 00 00 00", "unexpected EOF"},
      {"UserDefinedMetric", [] { return make<UserDefinedMetric>(); }, "18 01", "proto: wrong wireType = 0 for field Value"},
      {"labels", [] { return make<UserDefinedMetricDescriptor>(); }, "22 02 0A 05 6B 6B 6B 6B 6B", "unexpected EOF"},
      {"labels", [] { return make<UserDefinedMetricDescriptor>(); }, "22 02 0A FF", "unexpected EOF"},
      {"labels", [] { return make<UserDefinedMetricDescriptor>(); }, "22 0B 0A FF FF FF FF FF FF FF FF FF 01",
       "proto: negative length found during unmarshaling"},
      {"RlimitStats", [] { return make<RlimitStats>(); }, "12 00", "proto: wrong wireType = 2 for field MaxPID"},
      {"Summary", [] { return make<Summary>(); }, "0A 05", "unexpected EOF"},
      {"NodeStats", [] { return make<NodeStats>(); }, "5B", "unexpected EOF"},
      {"VolumeStats", [] { return make<VolumeStats>(); }, "5C", "proto: VolumeStats: wiretype end group for non-group"},
      {"VolumeStats", [] { return make<VolumeStats>(); }, "58 FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"VolumeStats", [] { return make<VolumeStats>(); }, "5E", "proto: illegal wireType 6"},
      {"VolumeStats", [] { return make<VolumeStats>(); }, "64", "proto: VolumeStats: wiretype end group for non-group"},
      {"labels", [] { return make<UserDefinedMetricDescriptor>(); }, "22 01 1C", "proto: unexpected end of group"},
  };
  for (const auto& c : cases) {
    // The input is part of the trace because several rows share a name.
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    auto m = c.make();
    auto err = m->Unmarshal(Hex(c.input));
    // Ends the test at the first input that is accepted, before the text of an error that is not
    // there is compared.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
  }
  // The module's own error values, by identity.
  VolumeStats v;
  EXPECT_EQ(v.Unmarshal(Hex("58 FF FF FF FF FF FF FF FF FF FF 01")), errIntegerOverflow);
  // One record serves for both inputs, as just the returned errors are looked at.
  UserDefinedMetricDescriptor d;
  EXPECT_EQ(d.Unmarshal(Hex("22 01 1C")), errUnexpectedGroupEnd);
  EXPECT_EQ(d.Unmarshal(Hex("22 0B 0A FF FF FF FF FF FF FF FF FF 01")), errNegativeLength);

  // What was read before the failure stays; a cut varint leaves the member as it was.
  ProcessStats p;
  // Starts at 5 rather than 0 so that a member cleared by the failed read could be told from one
  // left alone. In 08 80 the high bit of 80 announces another byte that never comes.
  p.ProcessCount = 5;
  EXPECT_EQ(p.Unmarshal(Hex("08 80")), errors::ErrUnexpectedEOF);
  EXPECT_EQ(p.ProcessCount, 5u);
  NetworkStats n;
  EXPECT_TRUE(n.Unmarshal(Hex("1A 00 1A 02 0A 00 1A 03 0A 05 61")));
  // The third element's name claims 5 bytes and has one. The element is counted all the same, so
  // after an error a list can end in a partly read element.
  EXPECT_EQ(n.Interfaces.size(), 3u);
  UserDefinedMetricDescriptor cut;
  // Unlike a list element, a map entry is stored only once it has been read whole: the first entry
  // (key a, no value) is kept.
  EXPECT_TRUE(cut.Unmarshal(Hex("22 03 0A 01 61 22 03 0A 05 62")));
  EXPECT_EQ(cut.Labels, (std::map<std::string, std::string>{{"a", ""}}));  // the cut entry is not stored
}

TEST(Time, WholeSecondsLocalZoneAndTheZeroTime) {
  // A time read from the wire is the same instant in the local zone, without its fraction.
  CPUStats c;
  // The body is seconds 1700000000 (80 E2 CF AA 06) and nanoseconds 5; the 5 is dropped, so the
  // time equals the whole second.
  ASSERT_FALSE(c.Unmarshal(Hex("0A 08 08 80 E2 CF AA 06 10 05")));
  EXPECT_EQ(c.Time, Time::Unix(1700000000));
  EXPECT_TRUE(c.Time.InLocalZone());
  // An empty time message is the zero time; reading replaces, it does not merge.
  ASSERT_FALSE(c.Unmarshal(Hex("0A 00")));
  EXPECT_TRUE(c.Time.IsZero());
  EXPECT_FALSE(c.Time.InLocalZone());
  // A body that is not empty counts as a real time: seconds default to 0 and the 7 is dropped,
  // which gives the epoch and not the zero time.
  ASSERT_FALSE(c.Unmarshal(Hex("0A 02 10 07")));  // nanoseconds alone: the epoch
  EXPECT_EQ(c.Time, Time::Unix(0));
  EXPECT_FALSE(c.Time.IsZero());
  // Before the epoch: a ten-byte varint.
  c.Time = Time::Unix(-1);
  // The two's complement of -1 has all 64 bits set and needs ten bytes. With its tag and the two
  // bytes of the nanosecond field the body is 13 long, hence 0D.
  EXPECT_EQ(ToHex(c.Marshal().first), "0A 0D 08 FF FF FF FF FF FF FF FF FF 01 10 00");

  // The text form in a zone of the process, with its offset and abbreviation.
  setenv("TZ", "XST-5:30", 1);
  // A POSIX TZ string counts hours west of Greenwich as positive, so XST-5:30 is east and prints
  // as +0530, and YST+3 below prints as -0300.
  tzset();
  // 22:13:20 plus 5:30 passes midnight to 03:43:20 on the 15th. The 120000 nanoseconds print as
  // .00012, with the trailing zeros cut.
  EXPECT_EQ(Time::Unix(1700000000, 120000).String(), "2023-11-15 03:43:20.00012 +0530 XST");
  // A time made by UnixUTC keeps printing in UTC whatever TZ says.
  EXPECT_EQ(Time::UnixUTC(1700000000).String(), "2023-11-14 22:13:20 +0000 UTC");
  setenv("TZ", "YST+3", 1);
  tzset();
  EXPECT_EQ(Time::Unix(0).String(), "1969-12-31 21:00:00 -0300 YST");
  // The zero time prints in UTC too, though the process zone is still YST at this point; the
  // golden texts for empty records have the same form.
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  setenv("TZ", "UTC", 1);
  // Puts back the zone the environment set, which later tests count on.
  tzset();
}

TEST(Codec, BridgesAndBuffers) {
  UserDefinedMetricDescriptor d;
  // Keys out of order and one empty value, so that the comparisons below would notice a writer
  // that followed insertion order or left out empty values.
  d.Labels = {{"z", "1"}, {"a", "2"}, {"m", ""}};
  auto [plain, err] = d.Marshal();
  ASSERT_FALSE(err);
  // The deterministic flag changes nothing.
  for (bool deterministic : {false, true}) {
    // Made anew in each pass because the buffer is moved into the call. It has capacity but no
    // content, so the result can be compared with the plain encoding as a whole.
    protoruntime::Bytes b;
    b.reserve(d.Size());
    auto [out, err2] = d.XXX_Marshal(std::move(b), deterministic);
    ASSERT_FALSE(err2);
    EXPECT_EQ(out, plain);
  }
  // MarshalTo writes at the start of a larger buffer.
  protoruntime::Bytes big(plain.size() + 4, 0xEE);
  // The buffer is four bytes longer than needed and filled with EE, so the count returned must be
  // that of the bytes written, not of the buffer.
  auto [n, err3] = d.MarshalTo(big);
  ASSERT_FALSE(err3);
  EXPECT_EQ(n, plain.size());
  EXPECT_EQ(protoruntime::Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(n)), plain);
  // The filler in the last byte is intact, so the encoding was not placed against the end of the
  // buffer.
  EXPECT_EQ(big.back(), 0xEE);

  // The generic merge and drop: lists append, optional records merge, nothing retained.
  PodStats a, b;
  a.Containers.emplace_back().Name = "x";
  a.CPU = std::make_unique<CPUStats>();
  a.CPU->UsageNanoCores = 1;
  b.Containers.emplace_back().Name = "y";
  b.CPU = std::make_unique<CPUStats>();
  b.CPU->UsageCoreNanoSeconds = 2;
  b.PodRef.Name = "p";
  // Each side has a CPU record with a different counter set. Both counters must be there
  // afterwards: replacing the record would lose the 1, and skipping it because one exists would
  // lose the 2.
  ASSERT_FALSE(a.XXX_Merge(b));
  ASSERT_EQ(a.Containers.size(), 2u);
  EXPECT_EQ(a.CPU->UsageNanoCores, 1u);
  EXPECT_EQ(a.CPU->UsageCoreNanoSeconds, 2u);
  EXPECT_EQ(a.PodRef.Name, "p");
  auto before = a.Marshal().first;
  a.XXX_DiscardUnknown();
  // Unknown fields are dropped while reading, so there is nothing left to discard and the encoding
  // stays the same.
  EXPECT_EQ(a.Marshal().first, before);

  // The nil and *3 forms are those the golden texts show for absent and present optional numbers.
  EXPECT_EQ(valueToStringGenerated(std::optional<std::int64_t>()), "nil");
  EXPECT_EQ(valueToStringGenerated(std::optional<std::uint64_t>(3)), "*3");
  // The varint length function must give 1 for zero, since a zero still takes a byte, and 10 for a
  // value with all 64 bits set.
  EXPECT_EQ(sovGenerated(0), 1u);
  EXPECT_EQ(sovGenerated(~0ull), 10u);
}

}  // namespace
}  // namespace podstats
