// libprotobuf's dynamic messages over the same .proto files as the independent peer: a PodStats and
// a Summary with every field set, encoded by the peer and read by us, and the other way round.
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocols/podstats/generated.pb.h"
#include "test/proto/oracle.h"

namespace podstats {
namespace {

namespace pb = google::protobuf;
using prototest::ToHex;

class Peer {
 public:
  Peer() : importer_(&tree_, nullptr) {
    tree_.MapPath("", ".");
    tree_.MapPath("", "protocols/k8s");
    tree_.MapPath("", "/usr/include");
    file_ = importer_.Import("protocols/podstats/generated.proto");
  }
  std::unique_ptr<pb::Message> New(const std::string& type) {
    const pb::Descriptor* d = importer_.pool()->FindMessageTypeByName(type);
    return d ? std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New()) : nullptr;
  }
  const pb::FileDescriptor* file() const { return file_; }

 private:
  pb::compiler::DiskSourceTree tree_;
  pb::compiler::Importer importer_;
  pb::DynamicMessageFactory factory_;
  const pb::FileDescriptor* file_ = nullptr;
};

bool isTime(const pb::Descriptor* d) { return d->full_name() == "k8s.io.apimachinery.pkg.apis.meta.v1.Time"; }

// Sets every field of m, two elements in each list and three labels (not in key order); seed makes
// the values differ between records. Times get seconds and a fraction of a second.
void fillAll(pb::Message& m, int& seed) {
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  if (isTime(d)) {
    r->SetInt64(&m, d->FindFieldByName("seconds"), 1700000000 + ++seed);
    r->SetInt32(&m, d->FindFieldByName("nanos"), 1000 * ++seed + 7);
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    ++seed;
    if (f->is_map()) {
      for (const char* key : {"zone", "app", "tier"}) {
        pb::Message* e = r->AddMessage(&m, f);
        e->GetReflection()->SetString(e, f->message_type()->map_key(), key);
        e->GetReflection()->SetString(e, f->message_type()->map_value(), std::string(key) + "-" + std::to_string(seed));
      }
      continue;
    }
    if (f->is_repeated()) {
      for (int k = 0; k < 2; ++k) fillAll(*r->AddMessage(&m, f), seed);
      continue;
    }
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: r->SetString(&m, f, f->name() + "-\xc3\xa9-" + std::to_string(seed)); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, true); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, seed % 3 == 0 ? 0 : (1ull << (seed % 64)) + seed); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, seed % 2 ? -seed : 4194304); break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&m, f, 0.1 * seed); break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: fillAll(*r->MutableMessage(&m, f), seed); break;
      default: FAIL() << "unexpected field type of " << f->full_name();
    }
  }
}

// The nanoseconds of every time stamp set to 0 (kept present): what our writer sends.
void dropNanos(pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  if (isTime(d)) {
    r->SetInt32(&m, d->FindFieldByName("nanos"), 0);
    return;
  }
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(m, f); ++k) dropNanos(*r->MutableRepeatedMessage(&m, f, k));
    } else {
      dropNanos(*r->MutableMessage(&m, f));
    }
  }
}

// The peer's encoding, maps in key order.
protoruntime::Bytes encode(const pb::Message& m) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return protoruntime::Bytes(out.begin(), out.end());
}

template <class M>
void roundTrip(Peer& peer, const std::string& type) {
  auto full = peer.New(type);
  ASSERT_NE(full, nullptr);
  int seed = 0;
  fillAll(*full, seed);
  const protoruntime::Bytes theirs = encode(*full);

  // We read what the peer encodes, and write it back with the times' fractions dropped.
  M ours;
  ASSERT_FALSE(ours.Unmarshal(theirs));
  auto [written, err] = ours.Marshal();
  ASSERT_FALSE(err);
  dropNanos(*full);
  const protoruntime::Bytes expected = encode(*full);
  EXPECT_EQ(ToHex(written), ToHex(expected));
  EXPECT_EQ(ours.Size(), written.size());

  // The peer reads what we write into the same message and writes the same bytes again.
  auto back = peer.New(type);
  ASSERT_TRUE(back->ParseFromArray(written.data(), static_cast<int>(written.size())));
  EXPECT_TRUE(back->GetReflection()->GetUnknownFields(*back).empty());
  // Equal as messages (maps compared as sets of entries), and equal bytes once maps are in key order.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *full));
  EXPECT_EQ(ToHex(encode(*back)), ToHex(written));
}

TEST(Oracle, FullPodStatsBothWays) {
  Peer peer;
  ASSERT_NE(peer.file(), nullptr);
  roundTrip<PodStats>(peer, "podstats.PodStats");

  // Spot checks of where the peer's values landed.
  auto full = peer.New("podstats.PodStats");
  int seed = 0;
  fillAll(*full, seed);
  PodStats p;
  ASSERT_FALSE(p.Unmarshal(encode(*full)));
  ASSERT_EQ(p.Containers.size(), 2u);
  ASSERT_EQ(p.VolumeStats.size(), 2u);
  ASSERT_NE(p.ProcessStats, nullptr);
  ASSERT_TRUE(p.ProcessStats->ProcessCount.has_value());
  ASSERT_EQ(p.Containers[1].UserDefinedMetrics.size(), 2u);
  EXPECT_EQ(p.Containers[1].UserDefinedMetrics[0].UserDefinedMetricDescriptor.Labels.size(), 3u);
  EXPECT_EQ(p.PodRef.Name.rfind("name-\xc3\xa9-", 0), 0u);
  EXPECT_TRUE(p.StartTime.InLocalZone());
  EXPECT_EQ(p.StartTime.Nanoseconds(), 0);
  const pb::Message& start = full->GetReflection()->GetMessage(*full, full->GetDescriptor()->FindFieldByName("startTime"));
  EXPECT_EQ(p.StartTime.UnixSeconds(), start.GetReflection()->GetInt64(start, start.GetDescriptor()->FindFieldByName("seconds")));
}

TEST(Oracle, FullSummaryBothWays) {
  Peer peer;
  ASSERT_NE(peer.file(), nullptr);
  roundTrip<Summary>(peer, "podstats.Summary");
}

TEST(Oracle, EmptyRecordsAsThePeerReadsThem) {
  // Members held by value travel even when empty; the peer sees them as present.
  Peer peer;
  auto back = peer.New("podstats.PodStats");
  auto bytes = PodStats().Marshal().first;
  ASSERT_TRUE(back->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  std::string text;
  pb::TextFormat::PrintToString(*back, &text);
  EXPECT_EQ(text, "podRef {\n  name: \"\"\n  namespace: \"\"\n  uid: \"\"\n}\nstartTime {\n}\n");
}

}  // namespace
}  // namespace podstats
